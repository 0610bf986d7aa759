// The SHORE basis: index order, design matrix, harmonics and Γ against
// closed forms and the standard library's special functions.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/format.hpp"
#include "shore/basis.hpp"

namespace orvane {
namespace {

constexpr double kY00 = 0.28209479177387814;

// The defaults Δ = 0.03 and δ = 0.01 give a positive diffusion time, 0.03 − 0.01/3, so rows above
// the b = 50 threshold get a finite q unless a test overrides the timing.
GradientTable table_of(std::vector<double> bvals, std::vector<Vec3> bvecs, double big_delta = 0.03,
                       double small_delta = 0.01, double b0_threshold = 50.0) {
  GradientTable t;
  t.bvals = std::move(bvals);
  t.bvecs = std::move(bvecs);
  t.big_delta = big_delta;
  t.small_delta = small_delta;
  t.b0_threshold = b0_threshold;
  return t;
}

// L_k^(α)(0) = Γ(k + α + 1) / (Γ(k + 1) Γ(α + 1)).
double laguerre_at_zero(unsigned k, double alpha) {
  // Uses the closed form through std::tgamma. For k = 0 and α = 0.5 it gives Γ(1.5) / (Γ(1)
  // Γ(1.5)) = 1.
  return std::tgamma(k + alpha + 1.0) / (std::tgamma(k + 1.0) * std::tgamma(alpha + 1.0));
}

// The radial normalisation sqrt(2 Γ(n − l + 1) / (ζ^1.5 Γ(n + 1.5))). The tests here call it only
// with l = 0.
double kappa(unsigned n, unsigned l, double zeta) {
  return std::sqrt(2.0 * std::tgamma(n - l + 1.0) / (std::pow(zeta, 1.5) * std::tgamma(n + 1.5)));
}

// Counts follow Σ over n ≤ N of (⌊n/2⌋ + 1)(2⌊n/2⌋ + 1). For example, N = 2 adds 2·3 = 6 to the 2
// of N = 1, giving 8, and N = 3 adds another 6, giving 14.
TEST(ShoreBasis, CoefficientCountFollowsTheRadialOrder) {
  const std::vector<std::pair<unsigned, std::size_t>> table = {{0, 1},  {1, 2},  {2, 8},   {3, 14},  {4, 29},  {5, 44},
                                                               {6, 72}, {7, 100}, {8, 145}, {10, 256}, {12, 413}};
  // Each basis must also keep the order and ζ it was built with.
  for (const auto& [order, count] : table) {
    const ShoreBasis basis = shore_basis_new(order, 700.0);
    EXPECT_EQ(basis.size(), count) << "N = " << order;
    EXPECT_EQ(basis.radial_order, order);
    EXPECT_EQ(basis.zeta, 700.0);
  }
}

// Walks the enumeration, requiring n to rise by one, l to be even and at most n, and |m| to be at
// most l. It also requires each index to sit where the closed form puts it inside its n block.
TEST(ShoreBasis, PositionOfEveryIndexFollowsTheClosedForm) {
  const ShoreBasis basis = shore_basis_new(9, 500.0);
  // Position of the first index of the current n block.
  std::size_t before_n = 0;
  unsigned current_n = 0;
  for (std::size_t k = 0; k < basis.size(); ++k) {
    const ShoreIndex& i = basis.indices[k];
    // A change of n starts a new block, and it may only step by one so that no radial order is
    // skipped.
    if (i.n != current_n) {
      ASSERT_EQ(i.n, current_n + 1);
      before_n = k;
      current_n = i.n;
    }
    ASSERT_EQ(i.l % 2, 0u);
    ASSERT_LE(i.l, i.n);
    ASSERT_LE(std::abs(i.m), static_cast<int>(i.l));
    // l(l − 1)/2 counts the entries of the even degrees below l, so l = 4 gives 6 = 1 + 5.
    // Example: n = 2, l = 2, m = −2 sits at before_n + 1 + 0.
    EXPECT_EQ(k, before_n + i.l * (i.l - 1) / 2 + static_cast<std::size_t>(i.m + static_cast<int>(i.l)));
  }
  // The enumeration must end on the requested radial order.
  EXPECT_EQ(current_n, 9u);
}

// Order 2 has eight columns: the l = 0 entries of n = 0, 1 and 2, then the five m of n = 2, l = 2.
// The b = 0 row is therefore non-zero only in columns 0 to 2.
TEST(ShoreBasis, WorkedExampleRows) {
  const GradientTable t = table_of({0.0, 1000.0}, {Vec3{1, 0, 0}, Vec3{0.48, 0.36, 0.8}});
  const Eigen::MatrixXd h = shore_design_matrix(shore_basis_new(2, 700.0), t);
  const double expected[2][8] = {
      {0.003113967427, 0.003813815636, 0.004263975508, 0, 0, 0, 0, 0},
      {0.001579972662, 0.0001845016683, -0.0006885625529, 0.0002161143453, -0.001646585488, 0.001138807355,
       -0.001234939116, -0.0007409634696}};
  ASSERT_EQ(h.rows(), 2);
  ASSERT_EQ(h.cols(), 8);
  for (int i = 0; i < 2; ++i)
    for (int k = 0; k < 8; ++k) EXPECT_NEAR(h(i, k), expected[i][k], 1e-9 * std::abs(expected[i][k]) + 1e-15) << i << "," << k;
}

TEST(ShoreBasis, ZeroRadiusRowsHoldOnlyTheIsotropicColumns) {
  // b at the threshold, and a zero gradient above it, both sit at q = 0.
  const GradientTable t = table_of({50.0, 1000.0, 0.0}, {Vec3{0.6, 0.8, 0}, Vec3{0, 0, 0}, Vec3{0, 0, 1}});
  // Expected values are built from the same ζ, so the basis and kappa must share it.
  const double zeta = 650.0;
  const ShoreBasis basis = shore_basis_new(7, zeta);
  const Eigen::MatrixXd h = shore_design_matrix(basis, t);
  for (Eigen::Index row = 0; row < 3; ++row) {
    for (std::size_t k = 0; k < basis.size(); ++k) {
      const ShoreIndex& i = basis.indices[k];
      // At q = 0 only l = 0 columns survive, each equal to κ(n, 0, ζ) · L_n^(1/2)(0) · kY00. For n
      // = 0 that is κ(0, 0, ζ) · 1 · kY00.
      const double expected = i.l == 0 ? kappa(i.n, 0, zeta) * laguerre_at_zero(i.n, 0.5) * kY00 : 0.0;
      EXPECT_NEAR(h(row, static_cast<Eigen::Index>(k)), expected, 1e-12 * std::abs(expected) + 1e-18)
          << "row " << row << " n " << i.n << " l " << i.l;
    }
  }
}

TEST(ShoreBasis, GradientLengthScalesTheRadiusOnly) {
  // g of length 2 at b equals the unit direction at 4b: same angles, twice q.
  const Vec3 unit{0.48, 0.36, 0.8};
  // 2·√700 equals √2800, so equal rows require q to grow with |g| times √b while the angles use
  // only the direction.
  const GradientTable doubled = table_of({700.0}, {Vec3{2 * unit[0], 2 * unit[1], 2 * unit[2]}});
  const GradientTable quadrupled = table_of({2800.0}, {unit});
  const ShoreBasis basis = shore_basis_new(6, 700.0);
  const Eigen::MatrixXd a = shore_design_matrix(basis, doubled);
  const Eigen::MatrixXd b = shore_design_matrix(basis, quadrupled);
  // The relative tolerance also scales down for columns that are tiny at this q.
  for (Eigen::Index k = 0; k < a.cols(); ++k) EXPECT_NEAR(a(0, k), b(0, k), 1e-13 * std::abs(b(0, k)) + 1e-20) << k;
}

TEST(ShoreBasis, EmptyTableGivesNoRows) {
  const Eigen::MatrixXd h = shore_design_matrix(shore_basis_new(6, 700.0), table_of({}, {}));
  EXPECT_EQ(h.rows(), 0);
  EXPECT_EQ(h.cols(), 72);
}

TEST(ShoreBasis, NonFiniteInputsPropagate) {
  const ShoreBasis basis = shore_basis_new(4, 700.0);
  // A NaN b must reach every column rather than being treated as below the threshold.
  const Eigen::MatrixXd nan_b = shore_design_matrix(basis, table_of({std::nan("")}, {Vec3{0, 0, 1}}));
  for (Eigen::Index k = 0; k < nan_b.cols(); ++k) EXPECT_TRUE(std::isnan(nan_b(0, k))) << k;
  // Δ < δ/3 gives a negative diffusion time: q is NaN above the threshold.
  const Eigen::MatrixXd bad_tau =
      shore_design_matrix(basis, table_of({0.0, 1000.0}, {Vec3{0, 0, 1}, Vec3{0, 0, 1}}, 0.001, 0.01));
  // Row 0 has b = 0 and so sits at q = 0, which never uses the diffusion time.
  EXPECT_TRUE(std::isfinite(bad_tau(0, 0)));
  for (Eigen::Index k = 0; k < bad_tau.cols(); ++k) EXPECT_TRUE(std::isnan(bad_tau(1, k))) << k;
}

TEST(ShoreBasis, ClosedFormCountEqualsTheEnumeration) {
  for (std::uint32_t order = 0; order <= 40; ++order) {
    // Checks the closed-form count against the enumerated size for every order from 0 to 40.
    EXPECT_EQ(shore_coefficient_count(order), shore_basis_new(order, 700.0).size()) << order;
  }
  // The text form exists for orders whose count exceeds 64 bits, such as the 2³² − 1 case below.
  EXPECT_EQ(shore_coefficient_count_text(8), "145");
  // Σ over n ≤ N of (⌊n/2⌋ + 1)(2⌊n/2⌋ + 1) for N = 2³² − 1, by hand in
  // Python integers.
  EXPECT_EQ(shore_coefficient_count_text(4294967295u), "13204693756989075616635551744");
}

TEST(ShoreParameters, ZetaMustLieWhereTheResultsAreFinite) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(check_shore_zeta(700.0), std::nullopt);
  // Both ends of the range are accepted, so the range is closed.
  EXPECT_EQ(check_shore_zeta(kShoreZetaLow), std::nullopt);
  EXPECT_EQ(check_shore_zeta(kShoreZetaHigh), std::nullopt);
  // The neighbour just outside the range is refused even though its shown value rounds to the end
  // of the range.
  EXPECT_EQ(check_shore_zeta(std::nextafter(kShoreZetaLow, 0.0)), "zeta must lie in [100, 1e+20], got 100");
  EXPECT_EQ(check_shore_zeta(std::nextafter(kShoreZetaHigh, inf)), "zeta must lie in [100, 1e+20], got 1e+20");
  EXPECT_EQ(check_shore_zeta(1e-300), "zeta must lie in [100, 1e+20], got 1e-300");
  EXPECT_EQ(check_shore_zeta(1e308), "zeta must lie in [100, 1e+20], got 1e+308");
  EXPECT_EQ(check_shore_zeta(0.0), "zeta must lie in [100, 1e+20], got 0");
  EXPECT_EQ(check_shore_zeta(-700.0), "zeta must lie in [100, 1e+20], got -700");
  // NaN and infinities fail the range check too, and are shown as "NaN" and "inf".
  EXPECT_EQ(check_shore_zeta(std::nan("")), "zeta must lie in [100, 1e+20], got NaN");
  EXPECT_EQ(check_shore_zeta(inf), "zeta must lie in [100, 1e+20], got inf");
}

TEST(ShoreParameters, TheRefusalShowsTheEndsOfTheRange) {
  // The refusal is a template built from the formatted range ends, with {} where the offending
  // value goes.
  EXPECT_EQ(std::string(kShoreZetaRefusal), "zeta must lie in [" + format_message_number(kShoreZetaLow) + ", " +
                                                format_message_number(kShoreZetaHigh) + "], got {}");
}

// Within the range every power of ζ the functions take, ζ^(k/2) for
// k = 1..7 (the largest, ζ^(7/2), is the MSD's), and its reciprocal are
// normal doubles, while far beyond it the basis' own scale ζ^(3/2) over- or
// underflows, so every basis value is inf or 0 whatever the table.
TEST(ShoreParameters, EveryPowerOfZetaIsANormalDoubleAtTheEnds) {
  for (const double zeta : {kShoreZetaLow, kShoreZetaHigh}) {
    for (int k = 1; k <= 7; ++k) {
      const double power = std::pow(zeta, 0.5 * k);
      EXPECT_TRUE(std::isnormal(power)) << zeta << " " << k;
      EXPECT_TRUE(std::isnormal(1.0 / power)) << zeta << " " << k;
    }
    // At both ends a b = 0 row of an order-6 basis must be finite and have a non-zero first entry.
    const Eigen::MatrixXd design = shore_design_matrix(shore_basis_new(6, zeta), table_of({0.0}, {Vec3{0, 0, 0}}));
    EXPECT_TRUE(design.allFinite()) << zeta;
    EXPECT_NE(design(0, 0), 0.0) << zeta;
  }
  const GradientTable b0 = table_of({0.0}, {Vec3{0, 0, 0}});
  EXPECT_FALSE(shore_design_matrix(shore_basis_new(6, 1e-300), b0).allFinite());
  // isZero(0.0) allows no tolerance, so every entry must be exactly 0.
  EXPECT_TRUE(shore_design_matrix(shore_basis_new(6, 1e308), b0).isZero(0.0));
}

TEST(ShoreParameters, TimingMustGiveAPositiveDiffusionTime) {
  const double nan = std::nan("");
  // Δ must be finite, δ finite and ≥ 0, and τ = Δ − δ/3 > 0.
  EXPECT_EQ(check_shore_timing(table_of({}, {}, 0.03, 0.01)), std::nullopt);
  EXPECT_EQ(check_shore_timing(table_of({}, {}, 0.03, 0.0)), std::nullopt);  // a narrow pulse
  EXPECT_EQ(check_shore_timing(table_of({}, {}, nan, 0.01)), "big_delta must be a finite number, got NaN");
  EXPECT_EQ(check_shore_timing(table_of({}, {}, 0.03, nan)), "small_delta must be a finite number ≥ 0, got NaN");
  EXPECT_EQ(check_shore_timing(table_of({}, {}, 0.03, -0.01)),
            "small_delta must be a finite number ≥ 0, got -0.01");
  // Δ = 0.001 and δ = 0.01 give τ = 0.001 − 0.00333… < 0.
  const auto negative = check_shore_timing(table_of({}, {}, 0.001, 0.01));
  ASSERT_TRUE(negative);
  // Only the prefix and the trailing inputs are pinned, so the digits shown for τ may change
  // freely.
  EXPECT_EQ(negative->find("big_delta and small_delta give a diffusion time big_delta - small_delta/3 = "), 0u);
  EXPECT_NE(negative->find("must be > 0 (big_delta 0.001, small_delta 0.01)"), std::string::npos);
  // τ exactly 0, as the design matrix computes it.
  EXPECT_TRUE(check_shore_timing(table_of({}, {}, 0.01, 0.03)));
}

TEST(ShoreRealSh, DegreeTwoOnThePole) {
  // On the pole θ = 0, φ must have no effect on any entry.
  for (double phi : {0.0, 0.7, -2.5, 3.1}) {
    const std::vector<double> y = shore_real_sh(2, phi, 0.0);
    ASSERT_EQ(y.size(), 5u);
    // Entries sit at m + l, so only m = 0 (position 2) is non-zero on the pole.
    const double expected[5] = {0, 0, 0.6307831305050401, 0, 0};
    for (int k = 0; k < 5; ++k) EXPECT_NEAR(y[k], expected[k], 1e-16) << "phi " << phi << " k " << k;
  }
  EXPECT_EQ(shore_real_sh(0, 1.0, 2.0), std::vector<double>{kY00});
}

// Every order against the library's Legendre functions (no phase), with
// the sign convention of the positive orders alternating in m.
TEST(ShoreRealSh, MatchesLibraryLegendreWithAlternatingPositiveOrders) {
  const double theta = 1.1;
  const double phi = 0.4;
  for (unsigned l = 2; l <= 10; l += 2) {
    const std::vector<double> y = shore_real_sh(l, phi, theta);
    for (int m = -static_cast<int>(l); m <= static_cast<int>(l); ++m) {
      const unsigned am = static_cast<unsigned>(std::abs(m));
      // The orthonormalising factor sqrt((2l + 1)/(4π) · (l − m)!/(l + m)!), with the factorials
      // taken through tgamma.
      const double norm = std::sqrt((2.0 * l + 1.0) / (4.0 * M_PI) * std::tgamma(l - am + 1.0) / std::tgamma(l + am + 1.0));
      const double p = norm * std::assoc_legendre(l, am, std::cos(theta));  // no (−1)^m
      const double phase = am % 2 == 0 ? 1.0 : -1.0;
      double expected = p;
      // Negative m take √2 (−1)^m p cos(|m|φ).
      if (m < 0) expected = std::sqrt(2.0) * phase * p * std::cos(am * phi);
      // Positive m take −√2 p sin(|m|φ), with no (−1)^m factor.
      if (m > 0) expected = -std::sqrt(2.0) * p * std::sin(am * phi);
      EXPECT_NEAR(y[static_cast<std::size_t>(m + static_cast<int>(l))], expected, 1e-12) << "l " << l << " m " << m;
    }
  }
}

TEST(ShoreLegendre, MatchesLibraryWithPhase) {
  for (unsigned l : {0u, 1u, 3u, 8u, 14u}) {
    for (unsigned m = 0; m <= l; ++m) {
      for (double x : {-0.95, -0.3, 0.0, 0.45, 1.0}) {
        const double norm = std::sqrt((2.0 * l + 1.0) / (4.0 * M_PI) * std::tgamma(l - m + 1.0) / std::tgamma(l + m + 1.0));
        // Unlike shore_real_sh, shore_legendre_term must include the (−1)^m phase on top of the
        // library value.
        const double expected = (m % 2 == 0 ? 1.0 : -1.0) * norm * std::assoc_legendre(l, m, x);
        EXPECT_NEAR(shore_legendre_term(l, m, x), expected, 1e-11 * (1.0 + std::abs(expected)))
            << l << " " << m << " " << x;
      }
    }
  }
  // Outside [−1, 1] the sine factor is taken as 0.
  EXPECT_EQ(shore_legendre_term(3, 2, 1.5), 0.0);
}

TEST(ShoreGamma, ClosedFormsAndLibrary) {
  EXPECT_DOUBLE_EQ(gamma(0.5), 1.7724538509055159);
  EXPECT_NEAR(gamma(1.0), 1.0, 2.3e-16);
  // Includes negative non-integer arguments and values on both sides of 0.5.
  for (double x : {-2.5, -0.5, 0.1, 0.49, 0.51, 1.5, 3.0, 7.25, 12.5, 21.0, 30.5})
    EXPECT_NEAR(gamma(x), std::tgamma(x), 1e-13 * std::abs(std::tgamma(x))) << x;
}

TEST(ShoreFactorial, TableThenGamma) {
  double f = 1.0;
  for (unsigned k = 0; k <= 20; ++k) {
    if (k > 0) f *= k;
    // Up to 20 the result must equal the running double product bit for bit.
    EXPECT_EQ(shore_factorial(k), f) << k;  // exact
  }
  // From 21 on, only a relative 1e-12 match is required.
  EXPECT_NEAR(shore_factorial(21), 51090942171709440000.0, 1e-12 * 51090942171709440000.0);
}

TEST(ShorePenalty, WeightsOfEachIndex) {
  // Radial weights must be n²(n + 1)² and angular weights l²(l + 1)², so n = 2 gives 36 and the n
  // = 0, l = 0 entry gives 0.
  const ShoreBasis basis = shore_basis_new(5, 700.0);
  const ShorePenaltyWeights w = shore_penalty_weights(basis);
  ASSERT_EQ(w.radial.size(), basis.size());
  ASSERT_EQ(w.angular.size(), basis.size());
  EXPECT_EQ(w.radial[0], 0.0);
  EXPECT_EQ(w.angular[0], 0.0);
  for (std::size_t k = 0; k < basis.size(); ++k) {
    const double n = basis.indices[k].n;
    const double l = basis.indices[k].l;
    EXPECT_EQ(w.radial[k], n * (n + 1) * n * (n + 1));
    EXPECT_EQ(w.angular[k], l * (l + 1) * l * (l + 1));
  }
}

}  // namespace
}  // namespace orvane
