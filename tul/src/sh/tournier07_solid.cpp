#include "tul/tournier07_solid.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>

#include "sh/sh_checks.hpp"
#include "sh/tournier07_factors.hpp"
#include "sh/tournier07_solid_sum.hpp"
#include "tul/internal_failure.hpp"

namespace tul {
namespace {

using namespace tournier07_detail;

std::uint64_t even_degree(std::uint64_t lmax) { return lmax - (lmax & 1u); }

void require_coefficients(std::span<const float> coefficients, std::uint64_t lmax) {
  require(coefficients.size() >= tournier07_coefficient_count(even_degree(lmax)),
          "coefficient slice too short for the SH degree");
}

}  // namespace

Tournier07Solid::Tournier07Solid(std::span<const float> coefficients, std::uint64_t lmax)
    : coefficients_(coefficients), degree_(even_degree(lmax)) {
  require(lmax <= kSolidDegree, "SH degree beyond the solid form's reach");
  require_coefficients(coefficients, lmax);
  if (degree_ > kTableDegree) {
    own_ = std::make_unique<const SolidFactors>(degree_);
    factors_ = own_.get();
  } else {
    factors_ = &shared_solid_factors();
  }
}

Tournier07Solid::~Tournier07Solid() = default;

double Tournier07Solid::value(const std::array<double, 3>& d) const {
  return solid_value<double>(coefficients_.data(), degree_, *factors_, d[0], d[1], d[2]);
}

CartesianDerivatives Tournier07Solid::derivatives(const std::array<double, 3>& d) const {
  const float* c = coefficients_.data();
  const double x = d[0], y = d[1], z = d[2];
  // Each order's terms a Re (x + iy)^m + b Im (x + iy)^m, with a and b
  // polynomials in z; the derivatives of (x + iy)^m in x and y are m and
  // i m times (x + iy)^(m - 1). Re and Im are harmonic in (x, y), so the
  // yy entry is minus the xx one.
  OrderSums s = order_sums_with_derivatives(c, degree_, 0, *factors_, z);
  double value = s.value[0];
  double gx = 0.0, gy = 0.0, gz = s.d1[0];
  double hxx = 0.0, hxy = 0.0, hxz = 0.0, hyz = 0.0, hzz = s.d2[0];
  double re = 1.0, im = 0.0;          // (x + iy)^(m - 1)
  double re_two = 0.0, im_two = 0.0;  // (x + iy)^(m - 2)
  for (std::uint64_t m = 1; m <= degree_; ++m) {
    const double re_m = re * x - im * y;
    const double im_m = im * x + re * y;
    s = order_sums_with_derivatives(c, degree_, m, *factors_, z);
    const double a = s.value[0], b = s.value[1];
    const double a1 = s.d1[0], b1 = s.d1[1];
    const double md = static_cast<double>(m);
    value += a * re_m + b * im_m;
    gx += md * (a * re + b * im);
    gy += md * (b * re - a * im);
    gz += a1 * re_m + b1 * im_m;
    if (m >= 2) {
      const double twice = md * (md - 1.0);
      hxx += twice * (a * re_two + b * im_two);
      hxy += twice * (b * re_two - a * im_two);
    }
    hxz += md * (a1 * re + b1 * im);
    hyz += md * (b1 * re - a1 * im);
    hzz += s.d2[0] * re_m + s.d2[1] * im_m;
    re_two = re;
    im_two = im;
    re = re_m;
    im = im_m;
  }
  CartesianDerivatives out;
  out.value = value;
  out.gradient = {gx, gy, gz};
  out.hessian = {hxx, hxy, hxz, -hxx, hyz, hzz};
  return out;
}

ShSeriesDerivatives Tournier07Solid::angular(const std::array<double, 3>& given,
                                             PointTrigonometry& trigonometry) const {
  const bool zero = given[0] == 0.0 && given[1] == 0.0 && given[2] == 0.0;
  const std::array<double, 3> d = zero ? std::array<double, 3>{0.0, 0.0, 1.0} : given;
  const CartesianDerivatives c = derivatives(d);
  const double st = std::sqrt(d[0] * d[0] + d[1] * d[1]), ct = d[2];
  double cp = 1.0, sp = 0.0;
  if (st > 0.0) {
    cp = d[0] / st;
    sp = d[1] / st;
  } else {
    const double phi = std::atan2(d[1], d[0]);
    cp = std::cos(phi);
    sp = std::sin(phi);
  }
  trigonometry = {st, ct, sp, cp};
  // Along the coordinate lines: d/dt of the point is e_t, d/dp is sin t
  // e_p, and the second derivatives of the point are -d (in t), cos t e_p
  // (in t and p) and -sin t (sin t d + cos t e_t) (in p).
  const std::array<double, 3> e_t = {ct * cp, ct * sp, -st}, e_p = {-sp, cp, 0.0};
  const double g_t = c.slope(e_t), g_p = c.slope(e_p), g_r = c.slope(d);
  ShSeriesDerivatives r;
  r.value = c.value;
  r.d_theta = g_t;
  // (1/sin t) df/dp, and at the pole its limit: the slope along e_p, which
  // changes sign with e_t's at the south pole as the closed form's does.
  r.d_phi = g_p;
  r.d_theta_theta = c.curvature(e_t, e_t) - g_r;
  if (!(st < kPoleSine)) {
    const double cot = ct / st;
    r.d_theta_phi = c.curvature(e_t, e_p) + cot * g_p;
    r.d_phi_phi = c.curvature(e_p, e_p) - g_r - cot * g_t;
  }
  return r;
}

double tournier07_value_at_unit(std::span<const float> coefficients, std::uint64_t lmax,
                                const std::array<double, 3>& d) {
  require_coefficients(coefficients, lmax);
  if (lmax > kSolidDegree) {
    const double theta = std::atan2(std::sqrt(d[0] * d[0] + d[1] * d[1]), d[2]);
    return tournier07_value_derivatives(coefficients, lmax, theta, std::atan2(d[1], d[0])).value;
  }
  const std::uint64_t degree = even_degree(lmax);
  if (degree > kTableDegree) {
    const SolidFactors own(degree);
    return solid_value<double>(coefficients.data(), degree, own, d[0], d[1], d[2]);
  }
  return solid_value<double>(coefficients.data(), degree, shared_solid_factors(), d[0], d[1], d[2]);
}

}  // namespace tul
