#pragma once
// Unit directions in double precision, and the series at one from its
// angles, as the climbs and the ring judge take them.
#include <array>
#include <cmath>
#include <span>

#include "tul/mrtrix_sh.hpp"
#include "tul/sh_basis.hpp"

namespace tul::sphere_detail {

// Scales v to unit length; the zero vector stays as it is.
inline void normalise(std::array<double, 3>& v) {
  const double squared = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
  if (squared > 0.0) {
    const double length = std::sqrt(squared);
    for (double& c : v) c /= length;
  }
}

// The series at unit d, evaluated from its polar angle and azimuth.
inline double series_value(const std::array<double, 3>& d, std::span<const float> coefficients,
                           const ShBasisSpec& spec) {
  const double theta = std::atan2(std::sqrt(d[0] * d[0] + d[1] * d[1]), d[2]);
  const double phi = std::atan2(d[1], d[0]);
  return sh_value_and_gradient(spec, coefficients, theta, phi).value;
}

}  // namespace tul::sphere_detail
