// The tournier07 series with its first and second angular derivatives, in
// closed form from the polar angle and azimuth. The square roots that
// depend only on the degree and order are taken once, into a table shared
// by every call; each product and sum is still formed in the order a direct
// evaluation forms it, so the values keep their bits. (The peak search
// climbs on the solid form of `tournier07_solid`, which needs no angle.)
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sh/sh_checks.hpp"
#include "sh/tournier07_factors.hpp"
#include "tul/internal_failure.hpp"
#include "tul/mrtrix_sh.hpp"

namespace tul {
namespace {

using namespace tournier07_detail;

// P(l, m)(x) for even l and m <= l into table[(l/2)^2 + m], from each
// order's start sqrt((2m+1) D(1 - x^2, 2m)) Y00 by the upward recurrence;
// `column` holds one order's odd and even degrees (lmax + 1 entries). The
// product D is carried from one order to the next, factor by factor, as a
// fresh product over k = 2, 4, ..., 2m would form it (scaled where it would
// leave the normal doubles: `OrderStart`).
void even_legendre_table(const DerivativeFactors& factors, std::uint64_t lmax, double x, double* table,
                         double* column) {
  const auto at = [&](std::uint64_t l, std::uint64_t m) -> double& {
    return table[static_cast<std::size_t>((l / 2) * (l / 2) + m)];
  };
  const bool off_pole = x * x < 1.0;
  const double a = 1.0 - x * x;
  OrderStart start;
  for (std::uint64_t m = 0; m <= lmax; ++m) {
    if (m != 0 && !off_pole) {
      // At the poles every order above 0 vanishes.
      for (std::uint64_t l = first_even_degree(m); l <= lmax; l += 2) at(l, m) = 0.0;
      continue;
    }
    if (m != 0) start.advance(m, a);
    double* p = column;
    legendre_column_from(p, m, lmax, x, m == 0 ? kY00 : start.start(m), start.scale / 2, factors.first_step[m],
                         [&](std::uint64_t l) { return factors.at(l, m).ladder; });
    for (std::uint64_t l = first_even_degree(m); l <= lmax; l += 2) at(l, m) = p[l];
  }
}

// P(l, m)(cos t) for even l and m <= l, at (l/2)^2 + m, with the factors
// of its degree: on the stack and from the shared table for the usual
// degrees. Every entry the evaluation reads is written.
class LegendreTable {
 public:
  LegendreTable(std::uint64_t lmax, double cos_t) {
    double* column = table_ + kStackTable;
    if (lmax > kTableDegree) {
      const std::size_t half = static_cast<std::size_t>(lmax / 2) + 1;
      const std::size_t table_size = checked_size(checked_mul(half, half));
      heap_.assign(checked_size(checked_add(table_size, checked_add(lmax, 1))), 0.0);
      table_ = heap_.data();
      column = table_ + table_size;
      own_factors_.emplace(lmax);
    }
    even_legendre_table(factors(), lmax, cos_t, table_, column);
  }
  LegendreTable(const LegendreTable&) = delete;
  LegendreTable& operator=(const LegendreTable&) = delete;

  const DerivativeFactors& factors() const { return own_factors_ ? *own_factors_ : shared_factors(); }
  double operator()(std::uint64_t l, std::uint64_t m) const {
    return table_[static_cast<std::size_t>((l / 2) * (l / 2) + m)];
  }

 private:
  std::array<double, kStackTable + kStackColumn> stack_;
  std::vector<double> heap_;
  double* table_ = stack_.data();
  std::optional<DerivativeFactors> own_factors_;
};

// The series and its derivatives at polar angle t (its cosine and sine)
// and at the azimuth whose multiples' cosines and sines are cos_m[m] and
// sin_m[m] (m = 1..lmax).
ShSeriesDerivatives derivatives_at(std::span<const float> coefficients, std::uint64_t lmax, double cos_t,
                                   double sin_t, const double* cos_m, const double* sin_m) {
  const std::uint64_t even_lmax = lmax - (lmax & 1u);
  require(coefficients.size() >= tournier07_coefficient_count(even_lmax),
          "coefficient slice too short for the SH degree");

  const LegendreTable at(lmax, cos_t);
  const DerivativeFactors& factors = at.factors();
  const bool pole = sin_t < kPoleSine;

  ShSeriesDerivatives r;
  r.value = static_cast<double>(coefficients[0]) * at(0, 0);
  for (std::uint64_t l = 2; l <= lmax; l += 2) {
    const double w = coefficients[degree_centre(l)];
    r.value += w * at(l, 0);
    r.d_theta += w * factors.zonal_d1[l] * at(l, 1);
    r.d_theta_theta += w * 0.5 * (factors.zonal_d2[l] * at(l, 2) - factors.zonal_centre[l] * at(l, 0));
  }
  for (std::uint64_t m = 1; m <= lmax; ++m) {
    const double md = static_cast<double>(m);
    const double cos_mp = cos_m[m];
    const double sin_mp = sin_m[m];
    for (std::uint64_t l = first_even_degree(m); l <= lmax; l += 2) {
      const OrderFactors& f = factors.at(l, m);
      const double c_plus = coefficients[degree_centre(l) + m];
      const double c_minus = coefficients[degree_centre(l) - m];
      const double a = kSqrt2 * (c_minus * sin_mp + c_plus * cos_mp);
      const double b = kSqrt2 * (c_minus * cos_mp - c_plus * sin_mp);
      const double p = at(l, m);
      double dp_upper = 0.0;
      if (m < l) dp_upper = f.dp_upper * at(l, m + 1);
      const double dp = -0.5 * (f.dp_lower * at(l, m - 1) - dp_upper);
      const double s_minus = m == 1 ? f.d2p_lower * at(l, 1) : f.d2p_lower * at(l, m - 2);
      const double s_plus = m + 2 <= l ? f.d2p_upper * at(l, m + 2) : 0.0;
      const double d2p = 0.25 * (f.d2p_centre * p + s_minus + s_plus);
      r.value += a * p;
      r.d_theta += a * dp;
      r.d_theta_theta += a * d2p;
      if (!pole) {
        r.d_phi += md * b * p;
        r.d_theta_phi += md * b * dp;
        r.d_phi_phi -= md * md * a * p;
      } else {
        r.d_phi += b * dp;
      }
    }
  }
  if (!pole) {
    r.d_phi /= sin_t;
    r.d_theta_phi /= sin_t;
    r.d_phi_phi /= sin_t * sin_t;
  } else if (cos_t < 0.0) {
    // The limit of (1/sin t) df/dp is d2f/dtdp / cos t: at the south pole
    // the sum changes sign, or the gradient points downhill.
    r.d_phi = -r.d_phi;
  }
  return r;
}

// Cosines and sines of the azimuth's multiples up to lmax, on the stack for
// the usual degrees.
struct AzimuthTable {
  explicit AzimuthTable(std::uint64_t lmax) {
    if (lmax > kTableDegree) {
      heap.assign(checked_size(checked_mul(checked_add(lmax, 1), 2)), 0.0);
      cos_m = heap.data();
      sin_m = cos_m + lmax + 1;
    }
  }
  std::array<double, 2 * (kTableDegree + 1)> stack;
  std::vector<double> heap;
  double* cos_m = stack.data();
  double* sin_m = stack.data() + kTableDegree + 1;
};

}  // namespace

ShSeriesDerivatives tournier07_value_derivatives(std::span<const float> coefficients, std::uint64_t lmax,
                                                 double theta, double phi, PointTrigonometry* trigonometry) {
  const double sin_t = std::sin(theta);
  const double cos_t = std::cos(theta);
  AzimuthTable azimuth(lmax);
  for (std::uint64_t m = 1; m <= lmax; ++m) {
    const double md = static_cast<double>(m);
    azimuth.cos_m[m] = std::cos(md * phi);
    azimuth.sin_m[m] = std::sin(md * phi);
  }
  if (trigonometry != nullptr) {
    // 1 * phi is phi exactly: the first multiple's cosine and sine are the
    // azimuth's own.
    *trigonometry = {sin_t, cos_t, lmax >= 1 ? azimuth.sin_m[1] : std::sin(phi),
                     lmax >= 1 ? azimuth.cos_m[1] : std::cos(phi)};
  }
  return derivatives_at(coefficients, lmax, cos_t, sin_t, azimuth.cos_m, azimuth.sin_m);
}

}  // namespace tul
