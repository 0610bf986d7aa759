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
        if (l >= m + 2) f.ladder = std::sqrt((4.0 * ld * ld - 1.0) / (ld * ld - md * md));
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
        const double ld = static_cast<double>(l);
        Step& s = column[l - m - 1];
        s.step = l == m + 1 ? std::sqrt(2.0 * md + 3.0) : std::sqrt((4.0 * ld * ld - 1.0) / (ld * ld - md * md));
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
