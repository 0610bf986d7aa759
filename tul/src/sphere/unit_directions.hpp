#pragma once
// Unit directions in double precision, and the series at one from its
// angles, as the climbs and the ring judge take them.
#include <array>
#include <cmath>
#include <cstddef>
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

// An orthonormal basis of the tangent plane at unit d, from the coordinate
// axis least aligned with d: no direction is singular.
struct TangentBasis {
  std::array<double, 3> e1, e2;
};
inline TangentBasis tangent_basis(const std::array<double, 3>& d) {
  std::size_t axis = 0;
  for (std::size_t c = 1; c < 3; ++c) {
    if (std::fabs(d[c]) < std::fabs(d[axis])) axis = c;
  }
  std::array<double, 3> e1 = {0.0, 0.0, 0.0};
  e1[axis] = 1.0;
  const double along = d[axis];
  for (std::size_t c = 0; c < 3; ++c) e1[c] -= along * d[c];
  normalise(e1);
  const std::array<double, 3> e2 = {d[1] * e1[2] - d[2] * e1[1], d[2] * e1[0] - d[0] * e1[2],
                                    d[0] * e1[1] - d[1] * e1[0]};
  return {e1, e2};
}

// The series at unit d, evaluated from its polar angle and azimuth.
inline double series_value(const std::array<double, 3>& d, std::span<const float> coefficients,
                           const ShBasisSpec& spec) {
  const double theta = std::atan2(std::sqrt(d[0] * d[0] + d[1] * d[1]), d[2]);
  const double phi = std::atan2(d[1], d[0]);
  return sh_value_and_gradient(spec, coefficients, theta, phi).value;
}

}  // namespace tul::sphere_detail
