#pragma once
// Synthetic ODFs for the peak and lobe tests: sums of axially symmetric lobes
// a (u . d)^(2k), whose maxima over any direction set sit at the directions
// nearest their axes.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tul/formats/dsistudio_odf8.hpp"
#include "tul/mrtrix_sh.hpp"
#include "tul/numbers.hpp"

namespace tul::testing {

using Axis = std::array<double, 3>;

inline Axis axis_at(double theta_deg, double phi_deg) {
  const double t = theta_deg * kPi / 180.0, p = phi_deg * kPi / 180.0;
  return {std::sin(t) * std::cos(p), std::sin(t) * std::sin(p), std::cos(t)};
}

inline double dot(const Axis& a, const std::array<float, 3>& u) { return a[0] * u[0] + a[1] * u[1] + a[2] * u[2]; }

inline double angle_between_axes(const Axis& a, const std::array<float, 3>& u) {
  const double n = std::sqrt(double(u[0]) * u[0] + double(u[1]) * u[1] + double(u[2]) * u[2]);
  return std::acos(std::min(1.0, std::fabs(dot(a, u)) / n));
}

struct Lobe {
  double amplitude;
  Axis axis;
  int power;  // even
};

inline std::vector<float> sample_lobes(std::span<const std::array<float, 3>> directions, std::span<const Lobe> lobes) {
  std::vector<float> odf(directions.size());
  for (std::size_t i = 0; i < directions.size(); ++i) {
    double v = 0.0;
    for (const Lobe& l : lobes) v += l.amplitude * std::pow(dot(l.axis, directions[i]), l.power);
    odf[i] = static_cast<float>(v);
  }
  return odf;
}

// The direction nearest an axis (a direction and its opposite are one axis).
inline std::size_t nearest_direction(std::span<const std::array<float, 3>> directions, const Axis& a) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < directions.size(); ++i) {
    if (std::fabs(dot(a, directions[i])) > std::fabs(dot(a, directions[best]))) best = i;
  }
  return best;
}

// A small reproducible generator: uniform numbers in [0, 1), normal ones,
// and directions uniform on the sphere.
struct Rng {
  std::uint32_t state;
  double uniform() {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) * (1.0 / 16777216.0);
  }
  double normal() {
    const double u = std::max(uniform(), 1e-12), v = uniform();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * kPi * v);
  }
  Axis axis() {
    const double z = 2.0 * uniform() - 1.0, phi = 2.0 * kPi * uniform(), r = std::sqrt(1.0 - z * z);
    return {r * std::cos(phi), r * std::sin(phi), z};
  }
};

// The tournier07 coefficients of an axially symmetric series about `axis`:
// sum over even l of weights[l / 2] (2l + 1) / (4 pi) P_l(axis . d), whose
// coefficients are the weight times the basis at the axis (taken in single
// precision).
inline std::vector<float> zonal_coefficients(const Axis& axis, std::uint64_t lmax, std::span<const double> weights) {
  const std::array<Direction, 1> at = {Direction{static_cast<float>(axis[0]), static_cast<float>(axis[1]),
                                                 static_cast<float>(axis[2])}};
  std::vector<float> basis(tournier07_coefficient_count(lmax));
  tournier07_basis_matrix_into(at, lmax, basis);
  std::vector<float> c(basis.size());
  for (std::uint64_t l = 0; l <= lmax; l += 2) {
    for (std::size_t k = l * (l - 1) / 2; k < (l + 1) * (l + 2) / 2; ++k) {
      c[k] = static_cast<float>(weights[l / 2] * basis[k]);
    }
  }
  return c;
}

inline std::span<const SphereVertex> hemisphere() {
  return builtin_odf8_vertices().first(kOdf8HemisphereVertexCount);
}

}  // namespace tul::testing
