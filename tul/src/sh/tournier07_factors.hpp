#pragma once
// The constants of the tournier07 series that depend only on the degree and
// the order, shared by the evaluation at one point and at several points
// side by side: both must form every product from the same factors.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tul::tournier07_detail {

// 1/sqrt(4 pi) to 15 digits: P(0,0) and the base of every order's start.
constexpr double kY00 = 0.282094791773878;
constexpr double kSqrt2 = 1.4142135623730951;

// Degrees up to this one take their constants from the shared table and
// their scratch from the stack.
constexpr std::uint64_t kTableDegree = 20;
constexpr std::size_t kStackTable = (kTableDegree / 2 + 1) * (kTableDegree / 2 + 1);
constexpr std::size_t kStackColumn = kTableDegree + 1;

// The factor of the upward recurrence of P(l, m) in l at fixed m
// (l >= m + 2): P(l) = (x P(l - 1) - P(l - 2) / f(l - 1)) f(l), with
// f(m + 1) = sqrt(2m + 3).
inline double ladder_factor(std::uint64_t l, std::uint64_t m) {
  const double ld = static_cast<double>(l);
  const double md = static_cast<double>(m);
  return std::sqrt((4.0 * ld * ld - 1.0) / (ld * ld - md * md));
}

// The product D(1 - x^2, 2m) = prod over k = 1..m of (2k - 1)(1 - x^2) / 2k
// of the order-m start sqrt((2m + 1) D) Y00. It is about sin^2m t, which
// leaves the doubles' normal range at high orders (past order 350 at
// sin t = 0.35) while the order's terms of a high degree are still far from
// negligible: so it is carried as d 2^-scale, d kept normal. A power of two
// changes no rounding of a normal number: while `scale` is 0 (every order
// whose start is normal) d is the plain product, bit for bit.
struct OrderStart {
  static constexpr int kStep = 600;  // even: the start's square root halves it
  double d = 1.0;
  int scale = 0;

  // From order m - 1's product to order m's (m >= 1), a = 1 - x^2 > 0.
  void advance(std::uint64_t m, double a) {
    const double kd = 2.0 * static_cast<double>(m);
    d = d * (((kd - 1.0) * a) / kd);
    // Each factor is at least a / 2 >= 2^-54 (x^2 < 1 in doubles), so d
    // stays normal: at least 2^-654 after a step, in [2^-54, 1) once scaled.
    if (d < 0x1p-600) {
      d = std::ldexp(d, kStep);
      scale += kStep;
    }
  }
  // The order's start, sqrt((2m + 1) D) Y00 with the sign (-1)^m, times
  // 2^(scale / 2).
  double start(std::uint64_t m) const {
    const double s = std::sqrt((2.0 * static_cast<double>(m) + 1.0) * d) * kY00;
    return m % 2 == 1 ? -s : s;
  }
};

// P(l, m)(x) for l = m..last into p[m..last] by the upward recurrence from
// the order's start as OrderStart gives it (2^half_scale times the value),
// `first` the step f(m + 1) and `ladder(l)` f(l). The scaled values run the
// recurrence, a power of two taken out whenever they have grown past it, so
// each value is the true one rounded; at half_scale 0 every product and sum
// is the plain recurrence's.
template <class Ladder>
inline void legendre_column_from(double* p, std::uint64_t m, std::uint64_t last, double x, double start,
                                 int half_scale, double first, Ladder&& ladder) {
  const auto value = [&](double q) { return half_scale == 0 ? q : std::ldexp(q, -half_scale); };
  double before = start;
  p[m] = value(before);
  if (last == m) return;
  double f = first;
  double q = (x * f) * before;
  p[m + 1] = value(q);
  for (std::uint64_t l = m + 2; l <= last; ++l) {
    const double g = ladder(l);
    double next = (x * q - before / f) * g;
    if (half_scale != 0 && std::fabs(next) > 0x1p300) {
      // Both terms the next step reads are scaled down together.
      next = std::ldexp(next, -300);
      q = std::ldexp(q, -300);
      half_scale -= 300;
    }
    p[l] = value(next);
    before = q;
    q = next;
    f = g;
  }
}

// The factors of degree l and order m (m <= l) that do not depend on the
// direction.
struct OrderFactors {
  double ladder = 0.0;       // upward recurrence in l at fixed m (l >= m + 2)
  double dp_lower = 0.0;     // sqrt((l + m)(l - m + 1)): dP/dt's term in P(l, m - 1)
  double dp_upper = 0.0;     // sqrt((l + m + 1)(l - m)): dP/dt's term in P(l, m + 1)
  double d2p_centre = 0.0;   // -((l + m + 1)(l - m) + (l + m)(l - m + 1))
  double d2p_lower = 0.0;    // d2P/dt2's term in P(l, m - 2) (m >= 2), or -l(l + 1) (m = 1)
  double d2p_upper = 0.0;    // d2P/dt2's term in P(l, m + 2)
};

// The factors of every order up to one degree, and of each degree's m = 0 terms.
struct DerivativeFactors {
  explicit DerivativeFactors(std::uint64_t degree) : lmax(degree) {
    const std::size_t side = static_cast<std::size_t>(degree) + 1;
    orders.resize(side * (side + 1) / 2);
    first_step.resize(side);
    zonal_d1.resize(side);
    zonal_d2.resize(side);
    zonal_centre.resize(side);
    for (std::uint64_t m = 0; m <= degree; ++m) first_step[m] = std::sqrt(2.0 * static_cast<double>(m) + 3.0);
    for (std::uint64_t l = 0; l <= degree; ++l) {
      const double ld = static_cast<double>(l);
      zonal_d1[l] = std::sqrt(ld * (ld + 1.0));
      zonal_d2[l] = std::sqrt((ld - 1.0) * ld * (ld + 1.0) * (ld + 2.0));
      zonal_centre[l] = ld * (ld + 1.0);
      for (std::uint64_t m = 0; m <= l; ++m) {
        const double md = static_cast<double>(m);
        OrderFactors& f = orders[index(l, m)];
        if (l >= m + 2) f.ladder = ladder_factor(l, m);
        f.dp_lower = std::sqrt((ld + md) * (ld - md + 1.0));
        f.dp_upper = std::sqrt((ld + md + 1.0) * (ld - md));
        f.d2p_centre = -((ld + md + 1.0) * (ld - md) + (ld + md) * (ld - md + 1.0));
        f.d2p_lower = m == 1 ? -ld * (ld + 1.0)
                             : std::sqrt((ld - md + 2.0) * (ld + md - 1.0) * (ld + md) * (ld - md + 1.0));
        f.d2p_upper = std::sqrt((ld + md + 2.0) * (ld - md - 1.0) * (ld + md + 1.0) * (ld - md));
      }
    }
  }

  static std::size_t index(std::uint64_t l, std::uint64_t m) { return static_cast<std::size_t>(l * (l + 1) / 2 + m); }
  const OrderFactors& at(std::uint64_t l, std::uint64_t m) const { return orders[index(l, m)]; }

  std::uint64_t lmax;
  std::vector<OrderFactors> orders;
  std::vector<double> first_step;    // sqrt(2m + 3)
  std::vector<double> zonal_d1;      // sqrt(l(l + 1))
  std::vector<double> zonal_d2;      // sqrt((l - 1) l (l + 1)(l + 2))
  std::vector<double> zonal_centre;  // l(l + 1)
};

inline const DerivativeFactors& shared_factors() {
  static const DerivativeFactors factors(kTableDegree);
  return factors;
}

// Below this sine of the polar angle the series' phi derivatives are taken
// at the pole: (1/sin t) df/dp by its limit, the other two as 0.
constexpr double kPoleSine = 1e-4;

// The constants of the series' solid form. With Q(l, m)(z) = P(l, m)(cos t)
// / sin^m t, a polynomial in z = cos t, the terms of order m are
// Q(l, m)(z) times Re and Im of (x + iy)^m = sin^m t (cos mp + i sin mp):
// the series is a polynomial in x, y, z, evaluated with no trigonometric
// function, square root or division. Q(l, m) follows from Q(m - 1, m) = 0
// and Q(m, m) = `start[m]` by Q(l) = (z step) Q(l - 1) - ratio Q(l - 2),
// the recurrence of P(l, m) in l, whose chain of dependent operations is
// then a product and a difference; sqrt(2) is folded into the starts of
// m > 0.
struct SolidFactors {
  struct Step {
    double step = 0.0;   // sqrt(2m + 3) at l = m + 1, the ladder factor above
    double ratio = 0.0;  // this step over the one before (0 at l = m + 1)
  };

  explicit SolidFactors(std::uint64_t degree_) : degree(degree_) {
    start.resize(static_cast<std::size_t>(degree) + 1);
    steps.resize(static_cast<std::size_t>(degree * (degree + 1) / 2));
    double product = 1.0;  // prod over k = 1..m of (2k - 1) / 2k
    for (std::uint64_t m = 0; m <= degree; ++m) {
      const double md = static_cast<double>(m);
      if (m != 0) product *= (2.0 * md - 1.0) / (2.0 * md);
      const double magnitude = std::sqrt((2.0 * md + 1.0) * product) * kY00;
      start[m] = m == 0 ? kY00 : (m % 2 == 1 ? -kSqrt2 : kSqrt2) * magnitude;
      Step* column = steps.data() + first_step(m);
      for (std::uint64_t l = m + 1; l <= degree; ++l) {
        Step& s = column[l - m - 1];
        s.step = l == m + 1 ? std::sqrt(2.0 * md + 3.0) : ladder_factor(l, m);
        s.ratio = l == m + 1 ? 0.0 : s.step / column[l - m - 2].step;
      }
    }
  }

  // The steps of order m, for l = m + 1..degree, start here.
  std::size_t first_step(std::uint64_t m) const { return static_cast<std::size_t>(m * degree - m * (m - 1) / 2); }
  const Step* column(std::uint64_t m) const { return steps.data() + first_step(m); }

  std::uint64_t degree;
  std::vector<double> start;
  std::vector<Step> steps;
};

inline const SolidFactors& shared_solid_factors() {
  static const SolidFactors factors(kTableDegree);
  return factors;
}

// Index l(l+1)/2 of the order-0 coefficient of degree l.
inline std::size_t degree_centre(std::uint64_t l) { return static_cast<std::size_t>(l * (l + 1) / 2); }

// First degree of order m present in the symmetric layout (even, >= m).
inline std::uint64_t first_even_degree(std::uint64_t m) { return m + (m & 1u); }

}  // namespace tul::tournier07_detail
