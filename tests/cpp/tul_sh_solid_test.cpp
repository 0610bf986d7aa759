// The solid form of the tournier07 series, on which the peak search climbs,
// against the closed form from the angles, which every other evaluation of
// a series uses: value, first and second derivatives and the point's frame,
// at random points and at points on and near both poles, at every degree
// the peak finder is tested at and past the shared constants' table.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "synthetic_odf.hpp"
#include "tul/mrtrix_sh.hpp"
#include "tul/tournier07_solid.hpp"

namespace tul {
namespace {

using testing::Rng;
using Point = std::array<double, 3>;

constexpr double kEps = std::numeric_limits<double>::epsilon();

std::vector<float> random_series(Rng& rng, std::uint64_t lmax) {
  std::vector<float> c(tournier07_coefficient_count(lmax - (lmax & 1u)));
  for (float& x : c) x = static_cast<float>(rng.normal());
  return c;
}

// The sum over the series' terms of |c| times a bound of the basis
// function's k-th derivatives: sqrt(2 (2l + 1) / 4 pi) (l + 1)^k.
double term_bound(const std::vector<float>& c, std::uint64_t lmax, int k) {
  double bound = 0.0;
  for (std::uint64_t l = 0; l <= lmax - (lmax & 1u); l += 2) {
    const std::size_t centre = static_cast<std::size_t>(l * (l + 1) / 2);
    double sum = 0.0;
    for (std::size_t m = 0; m <= l; ++m) sum += std::fabs(c[centre + m]) + (m > 0 ? std::fabs(c[centre - m]) : 0.0);
    bound += std::sqrt(2.0 * (2.0 * static_cast<double>(l) + 1.0) / (4.0 * kPi)) * sum *
             std::pow(static_cast<double>(l + 1), k);
  }
  return bound;
}

// Random unit points, and points at sin t = 1e-1 .. 3e-7 from both poles
// (inside and outside the pole band of 1e-4) and on the poles themselves,
// with every sign of their zero x and y. (Closer to a pole than about
// 1.5e-8, cos t rounds to +-1 and the closed form's 1 - cos^2 t to 0: it
// has no digit of sin t left to be compared with.)
std::vector<Point> test_points(Rng& rng, std::size_t random_count) {
  std::vector<Point> points;
  for (std::size_t k = 0; k < random_count; ++k) points.push_back(rng.axis());
  for (const double z_sign : {1.0, -1.0}) {
    for (int e = 1; e <= 7; ++e) {
      for (const double s : {std::pow(10.0, -e), 3.0 * std::pow(10.0, -e)}) {
        const double phi = 2.0 * kPi * rng.uniform();
        points.push_back({s * std::cos(phi), s * std::sin(phi), z_sign * std::sqrt(1.0 - s * s)});
      }
    }
    for (const double x : {0.0, -0.0}) {
      for (const double y : {0.0, -0.0}) points.push_back({x, y, z_sign});
    }
  }
  return points;
}

struct Quantity {
  const char* name;
  double ShSeriesDerivatives::*field;
  int order;       // of the derivative
  int pole_power;  // the power of 1 / sin t the quantity's rounding takes
};

constexpr Quantity kQuantities[] = {
    {"value", &ShSeriesDerivatives::value, 0, 0},
    {"d_theta", &ShSeriesDerivatives::d_theta, 1, 0},
    {"d_phi", &ShSeriesDerivatives::d_phi, 1, 0},
    {"d_theta_theta", &ShSeriesDerivatives::d_theta_theta, 2, 0},
    {"d_theta_phi", &ShSeriesDerivatives::d_theta_phi, 2, 1},
    {"d_phi_phi", &ShSeriesDerivatives::d_phi_phi, 2, 2},
};

// How far the two evaluations may differ. Each rounds every term by some
// units of eps of its bound (term_bound). Near a pole the closed form takes
// sin^2 t as 1 - cos^2 t, whose absolute rounding of eps is a relative one
// of eps / sin^2 t, which the starts of the orders raise to powers up to
// L / 2: a factor 1 + L / sin^2 t (the solid form has no such term; on
// the pole itself cos^2 t is 1 exactly, and so is the factor). The
// closed form divides d_theta_phi and d_phi_phi by sin t and sin^2 t, the
// solid form forms them with cot t times the gradient: their rounding grows
// as much. Within the pole band d_phi is the closed form's limit, which
// differs from the exact (1/sin t) df/dp, the solid form's, by a share
// sin^2 t of the second derivatives' bound. Over the cases below the
// largest difference measured 0.27 of this; a derivative off by any term,
// a sign or a frame shows as a difference of the order of the bound (a
// south pole's d_phi of the wrong sign, a cot t term left out of d_phi_phi
// or a sign in one Hessian entry fails hundreds of the comparisons).
double tolerance(const Quantity& q, const std::vector<float>& c, std::uint64_t lmax, double sin_t) {
  const double s = sin_t;
  const double near_pole = s > 0.0 ? (1.0 + static_cast<double>(lmax) / (s * s)) / std::pow(s, q.pole_power) : 1.0;
  const double rounding = kEps * term_bound(c, lmax, q.order) * near_pole;
  const double limit = q.field == &ShSeriesDerivatives::d_phi && s < 1e-4 ? s * s * term_bound(c, lmax, 2) : 0.0;
  return rounding + limit;
}

TEST(Tournier07Solid, DerivativesAreTheClosedFormsButForRounding) {
  Rng rng{571};
  std::vector<std::uint64_t> degrees;
  for (std::uint64_t lmax = 0; lmax <= 16; ++lmax) degrees.push_back(lmax);
  // Past the shared table (20), and the solid form's largest degree.
  for (const std::uint64_t lmax : {20u, 24u, 40u, static_cast<unsigned>(kSolidDegree)}) degrees.push_back(lmax);
  std::size_t compared = 0;
  double worst = 0.0;
  for (const std::uint64_t lmax : degrees) {
    const std::vector<float> c = random_series(rng, lmax);
    const Tournier07Solid solid(c, lmax);
    for (const Point& p : test_points(rng, lmax >= 100 ? 10 : 300)) {
      const double theta = std::atan2(std::sqrt(p[0] * p[0] + p[1] * p[1]), p[2]), phi = std::atan2(p[1], p[0]);
      PointTrigonometry angles_trig, solid_trig;
      const ShSeriesDerivatives expected = tournier07_value_derivatives(c, lmax, theta, phi, &angles_trig);
      const ShSeriesDerivatives got = solid.angular(p, solid_trig);
      const double sin_t = std::sqrt(p[0] * p[0] + p[1] * p[1]);
      SCOPED_TRACE("lmax " + std::to_string(lmax) + " at " + std::to_string(p[0]) + " " + std::to_string(p[1]) + " " +
                   std::to_string(p[2]));
      for (const Quantity& q : kQuantities) {
        const double difference = std::fabs(got.*q.field - expected.*q.field);
        const double allowed = tolerance(q, c, lmax, sin_t);
        EXPECT_LE(difference, allowed) << q.name << " " << got.*q.field << " against " << expected.*q.field;
        worst = std::max(worst, difference / allowed);
        ++compared;
      }
      if (sin_t < 1e-4) {
        // The pole rule of the closed form.
        EXPECT_EQ(got.d_theta_phi, 0.0);
        EXPECT_EQ(got.d_phi_phi, 0.0);
      }
      // The frame, as the point gives it, is the angles' but for rounding.
      EXPECT_NEAR(solid_trig.sin_theta, angles_trig.sin_theta, 4 * kEps);
      EXPECT_NEAR(solid_trig.cos_theta, angles_trig.cos_theta, 4 * kEps);
      EXPECT_NEAR(solid_trig.sin_phi, angles_trig.sin_phi, 4 * kEps);
      EXPECT_NEAR(solid_trig.cos_phi, angles_trig.cos_phi, 4 * kEps);
    }
  }
  EXPECT_GT(compared, 30000u);
  EXPECT_LT(worst, 1.0);
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

Point unit_point(const Point& d) {
  const double n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  return {d[0] / n, d[1] / n, d[2] / n};
}

// The normalised P(l, m)(z), l = 0..lmax, in long double, whose range
// (to 1e-4951) holds sin^m t at every order here: P(m, m) = (-1)^m
// sqrt((2m + 1)/4 pi prod (2k - 1)/2k) sin^m t, then the three-term
// recurrence in its textbook form.
std::vector<long double> long_double_legendre(std::uint64_t lmax, std::uint64_t m, long double z) {
  std::vector<long double> p(lmax + 1, 0.0L);
  const long double sin_t = std::sqrt(std::max(0.0L, 1.0L - z * z));
  long double start = 1.0L / (4.0L * 3.14159265358979323846264338327950288L);
  for (std::uint64_t k = 1; k <= m; ++k) start *= (2.0L * k - 1.0L) / (2.0L * k) * sin_t * sin_t;
  p[m] = std::sqrt((2.0L * m + 1.0L) * start) * (m % 2 == 1 ? -1.0L : 1.0L);
  if (m == lmax) return p;
  p[m + 1] = z * std::sqrt(2.0L * m + 3.0L) * p[m];
  for (std::uint64_t l = m + 2; l <= lmax; ++l) {
    const long double ll = l, mm = m, lo = l - 1;
    const long double a = std::sqrt((4.0L * ll * ll - 1.0L) / (ll * ll - mm * mm));
    const long double b = std::sqrt((lo * lo - mm * mm) / (4.0L * lo * lo - 1.0L));
    p[l] = a * (z * p[l - 1] - b * p[l - 2]);
  }
  return p;
}

// The tournier07 series (even degrees up to lmax) at unit d in long double:
// c(l, 0) P(l, 0), and sqrt(2) P(l, m) times c(l, m) cos m phi and
// c(l, -m) sin m phi.
long double long_double_series(const std::vector<float>& c, std::uint64_t lmax, const Point& d) {
  const long double z = d[2];
  const long double phi = std::atan2(static_cast<long double>(d[1]), static_cast<long double>(d[0]));
  const std::uint64_t even = lmax - (lmax & 1u);
  long double sum = 0.0L;
  for (std::uint64_t m = 0; m <= even; ++m) {
    const std::vector<long double> p = long_double_legendre(even, m, z);
    const long double cos_m = std::cos(m * phi), sin_m = std::sin(m * phi);
    for (std::uint64_t l = m + (m & 1u); l <= even; l += 2) {
      const std::size_t centre = static_cast<std::size_t>(l * (l + 1) / 2);
      if (m == 0) {
        sum += c[centre] * p[l];
      } else {
        sum += std::sqrt(2.0L) * p[l] * (c[centre + m] * cos_m + c[centre - m] * sin_m);
      }
    }
  }
  return sum;
}

TEST(Tournier07Solid, OneValueWhateverIsAskedOfIt) {
  // The climbs compare values from the derivatives with the ascent's and
  // the ring judge's values: the value alone, with the derivatives, at a
  // unit vector and side by side must be one number.
  Rng rng{572};
  for (const std::uint64_t lmax : {0u, 1u, 2u, 7u, 8u, 16u, 21u, 24u, static_cast<unsigned>(kSolidDegree)}) {
    const std::vector<float> c = random_series(rng, lmax);
    const Tournier07Solid solid(c, lmax);
    const std::vector<Point> points = test_points(rng, lmax >= 100 ? 8 : 200);
    std::vector<double> together(points.size());
    tournier07_values_at_units(c, lmax, points, together);
    std::size_t differing = 0;
    for (std::size_t k = 0; k < points.size(); ++k) {
      const double alone = solid.value(points[k]);
      differing += !same_bits(alone, solid.derivatives(points[k]).value);
      differing += !same_bits(alone, tournier07_value_at_unit(c, lmax, points[k]));
      differing += !same_bits(alone, together[k]);
    }
    EXPECT_EQ(differing, 0u) << "lmax " << lmax;
  }
}

TEST(Tournier07Solid, TheZeroVectorIsTheNorthPoleAndPastTheSolidDegreeTheValueIsTheSeries) {
  Rng rng{573};
  const std::vector<float> c = random_series(rng, 8);
  const Tournier07Solid solid(c, 8);
  PointTrigonometry zero_trig, pole_trig;
  const ShSeriesDerivatives at_zero = solid.angular({0.0, 0.0, 0.0}, zero_trig);
  const ShSeriesDerivatives at_pole = solid.angular({0.0, 0.0, 1.0}, pole_trig);
  EXPECT_EQ(std::memcmp(&at_zero, &at_pole, sizeof at_zero), 0);
  EXPECT_EQ(std::memcmp(&zero_trig, &pole_trig, sizeof zero_trig), 0);
  // The closed form from the zero vector's angles (0, 0) is that pole's.
  EXPECT_NEAR(at_zero.value, tournier07_value_derivatives(c, 8, 0.0, 0.0).value, 1e-14 * term_bound(c, 8, 0));

  // Past the solid form's degree the value at a unit vector is the closed
  // form's at its angles, one point or several with the same bits; it is
  // the series, as a long double evaluation (which no start underflows)
  // gives it, at every polar angle: the orders' starts (1 - z^2)^m lie
  // below the normal doubles at sin t 0.2 to 0.5, where the high orders'
  // terms are far from negligible.
  const std::uint64_t beyond = kSolidDegree + 2;
  const std::vector<float> wide = random_series(rng, beyond);
  std::vector<Point> points = {rng.axis(), rng.axis(), {0.0, 0.0, -1.0}};
  for (const double s : {0.05, 0.2, 0.3, 0.35, 0.38, 0.4, 0.45, 0.5, 0.7, 0.999}) {
    const double phi = 2.0 * kPi * rng.uniform();
    points.push_back({s * std::cos(phi), s * std::sin(phi), (s < 0.5 ? -1.0 : 1.0) * std::sqrt(1.0 - s * s)});
  }
  std::vector<double> together(points.size());
  tournier07_values_at_units(wide, beyond, points, together);
  for (std::size_t k = 0; k < points.size(); ++k) {
    const Point& p = points[k];
    const double alone = tournier07_value_at_unit(wide, beyond, p);
    EXPECT_TRUE(same_bits(together[k], alone));
    const double expected = static_cast<double>(long_double_series(wide, beyond, p));
    EXPECT_NEAR(alone, expected, 1e-12 * term_bound(wide, beyond, 0)) << "at sin t " << std::hypot(p[0], p[1]);
  }
}

// The closed form's basis matrix and Legendre column where the starts leave
// the normal doubles: the long double evaluation's values. (Near a pole the
// closed form's 1 - z^2 rounds by eps / sin^2 t of itself, which the long
// double's does not: the points lie away from the poles.)
TEST(Tournier07Solid, TheClosedFormHoldsWhereItsStartsLeaveTheNormalDoubles) {
  Rng rng{574};
  const std::uint64_t lmax = 1000;
  for (const double s : {0.2, 0.37, 0.5}) {
    const double phi = 2.0 * kPi * rng.uniform();
    const Point p = {s * std::cos(phi), s * std::sin(phi), std::sqrt(1.0 - s * s)};
    const std::array<float, 3> direction = {static_cast<float>(p[0]), static_cast<float>(p[1]),
                                            static_cast<float>(p[2])};
    const Point d = {direction[0], direction[1], direction[2]};
    const ShMatrix row = tournier07_basis_matrix(std::span<const std::array<float, 3>>(&direction, 1), lmax);
    const std::vector<float> c = random_series(rng, lmax);
    double from_row = 0.0;
    for (std::size_t k = 0; k < c.size(); ++k) from_row += static_cast<double>(row.data()[k]) * c[k];
    // Each basis value rounds to float: 2^-24 of each term.
    EXPECT_NEAR(from_row, static_cast<double>(long_double_series(c, lmax, unit_point(d))), 1e-7 * term_bound(c, lmax, 0))
        << "at sin t " << s;
    const double z = d[2] / std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    for (const std::uint64_t m : {1u, 300u, 350u, 400u, 700u}) {
      const std::vector<double> column = normalized_legendre_column(lmax, m, z);
      const std::vector<long double> truth = long_double_legendre(lmax, m, z);
      for (std::uint64_t l = m; l <= lmax; ++l) {
        ASSERT_NEAR(column[l], static_cast<double>(truth[l]), 1e-11) << "P(" << l << ", " << m << ") at sin t " << s;
      }
    }
  }
}

}  // namespace
}  // namespace tul
