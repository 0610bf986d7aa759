#pragma once
// The tournier07 series as a polynomial in x, y, z (its solid form): the
// terms of order m are a polynomial in z times Re or Im of (x + iy)^m, so
// the value and its derivatives at a unit vector take no trigonometric
// function, and the constants of the recurrences, which depend only on the
// degree, are taken once. The peak search climbs with it; every other
// evaluation of a series (basis matrices, sampled ODFs) is the closed form
// of `mrtrix_sh.hpp`, whose bits it does not have: the two agree but for
// rounding (near a pole this one is the closer, having no 1 - cos^2 t).
#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "tul/mrtrix_sh.hpp"

namespace tul {

namespace tournier07_detail {
struct SolidFactors;
}

// Past this degree the solid form's polynomials in z grow out of the
// doubles' reach at the poles (their largest value there is about
// 10^(0.21 l), their second derivative l^4 times that: below 1e230 at
// degree 1000). `tournier07_value_at_unit` evaluates a series of a higher
// degree from its angles; the peak search climbs on it as on a
// descoteaux07 series.
constexpr std::uint64_t kSolidDegree = 1000;

// The series' polynomial at a point: its value, gradient and Hessian
// (xx, xy, xz, yy, yz, zz) in x, y, z. On the unit sphere the derivatives
// along it are those of the series.
struct CartesianDerivatives {
  double value = 0.0;
  std::array<double, 3> gradient{};
  std::array<double, 6> hessian{};

  // The gradient's component along u.
  double slope(const std::array<double, 3>& u) const {
    return gradient[0] * u[0] + gradient[1] * u[1] + gradient[2] * u[2];
  }
  // u^T H v. On the sphere, the second derivative along the great circle
  // through unit p with unit tangent u is curvature(u, u) - slope(p).
  double curvature(const std::array<double, 3>& u, const std::array<double, 3>& v) const {
    const std::array<double, 6>& h = hessian;
    const double hu0 = h[0] * u[0] + h[1] * u[1] + h[2] * u[2];
    const double hu1 = h[1] * u[0] + h[3] * u[1] + h[4] * u[2];
    const double hu2 = h[2] * u[0] + h[4] * u[1] + h[5] * u[2];
    return hu0 * v[0] + hu1 * v[1] + hu2 * v[2];
  }
};

// One tournier07 series of degree `lmax` (an odd lmax is its even degrees
// below it; at most kSolidDegree), from coefficients that must outlive it.
class Tournier07Solid {
 public:
  Tournier07Solid(std::span<const float> coefficients, std::uint64_t lmax);
  ~Tournier07Solid();
  Tournier07Solid(const Tournier07Solid&) = delete;
  Tournier07Solid& operator=(const Tournier07Solid&) = delete;

  // The series at unit `d`: the bits of `tournier07_value_at_unit`.
  double value(const std::array<double, 3>& d) const;

  // The value (with the bits of `value`) and the derivatives at `d`.
  CartesianDerivatives derivatives(const std::array<double, 3>& d) const;

  // The derivatives of `tournier07_value_derivatives` at unit `d`, from
  // those above: the same quantities but for rounding, the same pole rule
  // (sin t below 1e-4: d_phi its limit, with the sign of the south pole,
  // the other phi terms 0). `trigonometry` receives the point's sines and
  // cosines, as x, y, z give them: sin t = sqrt(x^2 + y^2), cos t = z,
  // and the azimuth's x / sin t, y / sin t, or at the z axis those of
  // atan2(y, x), as the closed form takes them. The zero vector, whose
  // angles are 0, is the north pole.
  ShSeriesDerivatives angular(const std::array<double, 3>& d, PointTrigonometry& trigonometry) const;

 private:
  std::span<const float> coefficients_;
  std::uint64_t degree_;  // the even degree
  std::unique_ptr<const tournier07_detail::SolidFactors> own_;
  const tournier07_detail::SolidFactors* factors_;
};

}  // namespace tul
