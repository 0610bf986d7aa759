#pragma once
// The gradient and Hessian of an SH series on the tangent plane of a point,
// from its values along three great circles through the point. Along a
// great circle an SH series of degree L is a trigonometric polynomial of the
// arc length of degree L, and with only even degrees (the symmetric basis)
// one of period pi: a polynomial of degree L / 2 in twice the arc length.
// Its values at N = 2 D + 1 equally spaced points of the period (D its
// degree) give its Fourier coefficients, and so its derivatives at the
// point, exactly but for rounding; no point of the sphere, a pole included,
// is singular. The circles run along the tangent basis' e1, e2 and their
// bisector, whose second derivatives give the Hessian's three entries.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tul/numbers.hpp"
#include "unit_directions.hpp"

namespace tul::sphere_detail {

// The circles of one series: the polynomial's degree D along them and their
// period (pi for the symmetric basis, 2 pi for the full one).
struct GreatCircles {
  std::uint64_t degree = 0;
  double period = kPi;

  // The points taken on each circle, the point itself first.
  std::size_t points() const { return static_cast<std::size_t>(2 * degree + 1); }
};

// The circles' directions at p: e1, e2 and their bisector.
inline std::array<std::array<double, 3>, 3> circle_directions(const TangentBasis& basis) {
  std::array<double, 3> bisector = {basis.e1[0] + basis.e2[0], basis.e1[1] + basis.e2[1], basis.e1[2] + basis.e2[2]};
  normalise(bisector);
  return {basis.e1, basis.e2, bisector};
}

// Point j of the circle from unit p along the unit tangent `along`: the arc
// length period j / N from p.
inline std::array<double, 3> circle_point(const GreatCircles& circles, const std::array<double, 3>& p,
                                          const std::array<double, 3>& along, std::size_t j) {
  const double s = circles.period * static_cast<double>(j) / static_cast<double>(circles.points());
  const double cs = std::cos(s), sn = std::sin(s);
  std::array<double, 3> q;
  for (std::size_t i = 0; i < 3; ++i) q[i] = cs * p[i] + sn * along[i];
  return q;
}

// The cosines and sines of the N angles 2 pi k / N, k < N (both spans N
// long), which the Fourier sums below read.
inline void circle_harmonics(std::span<double> cosines, std::span<double> sines) {
  const std::size_t n = cosines.size();
  for (std::size_t k = 0; k < n; ++k) {
    const double angle = 2.0 * kPi * static_cast<double>(k) / static_cast<double>(n);
    cosines[k] = std::cos(angle);
    sines[k] = std::sin(angle);
  }
}

// The gradient (g1, g2) and Hessian [[h11, h12], [h12, h22]] on the basis
// (e1, e2), the second derivatives those along great circles by arc length.
struct TangentJet {
  double g1 = 0.0, g2 = 0.0, h11 = 0.0, h12 = 0.0, h22 = 0.0;
};

// The jet from the values along the circles: `value_at(c, j)` is the
// series at point j of circle c (0: e1, 1: e2, 2: the bisector), j < N, the
// same at j = 0 (the point itself) for every circle; `cosines` and `sines`
// from `circle_harmonics`. A degree of 0 (a constant) has a zero jet.
template <typename ValueAt>
TangentJet jet_from_circles(const GreatCircles& circles, std::span<const double> cosines,
                            std::span<const double> sines, ValueAt&& value_at) {
  TangentJet out;
  const std::uint64_t degree = circles.degree;
  if (degree == 0) return out;
  const std::size_t n = circles.points();
  // d/ds = (2 pi / period) d/dt on the circle's variable t.
  const double scale = 2.0 * kPi / circles.period;
  const double norm = 2.0 / static_cast<double>(n);
  std::array<double, 3> first{}, second{};
  for (std::size_t c = 0; c < 3; ++c) {
    double slope = 0.0, curvature = 0.0;
    const double at_point = value_at(c, std::size_t{0});
    for (std::uint64_t m = 1; m <= degree; ++m) {
      double a = at_point, b = 0.0;
      for (std::size_t j = 1; j < n; ++j) {
        const std::size_t k = static_cast<std::size_t>((m * j) % n);
        const double y = value_at(c, j);
        a += y * cosines[k];
        b += y * sines[k];
      }
      const double md = static_cast<double>(m);
      slope += md * b;
      curvature -= md * md * a;
    }
    first[c] = scale * norm * slope;
    second[c] = scale * scale * norm * curvature;
  }
  out.g1 = first[0];
  out.g2 = first[1];
  out.h11 = second[0];
  out.h22 = second[1];
  out.h12 = second[2] - 0.5 * (second[0] + second[1]);
  return out;
}

}  // namespace tul::sphere_detail
