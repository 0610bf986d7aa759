// The lasso solver against an independent coordinate-descent solution, and
// the weight strategies on the cases whose answers are known exactly.
#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <Eigen/QR>
#include <gtest/gtest.h>

#include "solver/alpha.hpp"
#include "solver/fista.hpp"

namespace orvane {
namespace {

// Fills the matrix row by row with standard normal draws from a Mersenne Twister seeded by seed,
// so a seed always gives the same design; the tests give the signal a different seed.
Eigen::MatrixXd random_design(int rows, int cols, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  Eigen::MatrixXd h(rows, cols);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) h(i, j) = normal(rng);
  return h;
}

// Each entry is three times a standard normal draw from its own seeded generator.
std::vector<double> random_signal(int rows, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  std::vector<double> y(static_cast<std::size_t>(rows));
  for (double& v : y) v = 3.0 * normal(rng);
  return y;
}

// Cyclic coordinate descent on (1/(2m))‖Hx − y‖² + α‖x‖₁, run to a fixed
// point: every coordinate is the exact minimiser given the others.
std::vector<double> coordinate_descent(const Eigen::MatrixXd& h, const std::vector<double>& y, double alpha,
                                       bool non_negative) {
  const Eigen::Index m = h.rows();
  const Eigen::Index n = h.cols();
  Eigen::VectorXd x = Eigen::VectorXd::Zero(n);
  // The residual y − Hx starts as y because x starts at zero; the update below keeps it current
  // instead of recomputing it for each coordinate.
  Eigen::VectorXd r = Eigen::Map<const Eigen::VectorXd>(y.data(), m);
  // Sweeps stop once no coordinate moves by 1e-15 or more; the 100000 cap bounds the loop if that
  // never happens.
  for (int sweep = 0; sweep < 100000; ++sweep) {
    double largest_change = 0.0;
    for (Eigen::Index j = 0; j < n; ++j) {
      const double norm2 = h.col(j).squaredNorm();
      // rho is column j's correlation with the residual that leaves out x[j]'s own part, hⱼᵀ(y −
      // Hx + hⱼxⱼ).
      const double rho = h.col(j).dot(r) + norm2 * x[j];
      // Multiplying α by m removes the objective's 1/(2m) factor, so the threshold applies to
      // unscaled correlations.
      const double bound = alpha * static_cast<double>(m);
      // Soft thresholding: with rho = 5, bound = 2 and norm2 = 4 the coordinate becomes (5 − 2)/4
      // = 0.75, while any |rho| ≤ bound gives exactly 0.
      double next = rho > bound ? (rho - bound) / norm2 : (rho < -bound ? (rho + bound) / norm2 : 0.0);
      // The one-dimensional problem is convex, so clipping its minimiser at 0 gives the
      // non-negative minimiser.
      if (non_negative) next = std::max(next, 0.0);
      // r is updated while x[j] still holds the old value, so the difference is right and r stays
      // equal to y − Hx for the next coordinate.
      r -= h.col(j) * (next - x[j]);
      largest_change = std::max(largest_change, std::abs(next - x[j]));
      x[j] = next;
    }
    if (largest_change < 1e-15) break;
  }
  return {x.data(), x.data() + n};
}

double residual_norm(const Eigen::MatrixXd& h, const std::vector<double>& x, const std::vector<double>& y) {
  const Eigen::VectorXd r = h * Eigen::Map<const Eigen::VectorXd>(x.data(), h.cols()) -
                            Eigen::Map<const Eigen::VectorXd>(y.data(), h.rows());
  return r.norm();
}

// One random lasso problem: its size, the weight as a fraction of alpha_max, the sign constraint
// and the design's seed (the signal uses seed + 1000).
struct LassoCase {
  int rows, cols;
  double alpha_fraction;  // of alpha_max
  bool non_negative;
  unsigned seed;
};

class FistaAgainstCoordinateDescent : public ::testing::TestWithParam<LassoCase> {};

TEST_P(FistaAgainstCoordinateDescent, SameMinimiser) {
  const LassoCase c = GetParam();
  const Eigen::MatrixXd h = random_design(c.rows, c.cols, c.seed);
  const std::vector<double> y = random_signal(c.rows, c.seed + 1000);
  // A fraction below 1 keeps the weight under alpha_max; just above it the answer is all zeros, as
  // a later test shows.
  const double weight = c.alpha_fraction * alpha_max(h, y);
  // The weight given here is replaced by the assignment to solver.alpha; the tight 1e-14 tolerance
  // and the large iteration limit let the result match coordinate descent within 1e-7.
  Fista solver = fista_new(h, 1.0, 200000, 1e-14, c.non_negative);
  solver.alpha = weight;
  const SolverVoxelFit fit = fista_solve(solver, h, y);
  const std::vector<double> expected = coordinate_descent(h, y, weight, c.non_negative);

  ASSERT_TRUE(fit.converged);
  EXPECT_EQ(fit.alpha, weight);
  EXPECT_EQ(fit.regularization_kind, kRegularizationL1);
  ASSERT_EQ(fit.coefficients.size(), static_cast<std::size_t>(c.cols));
  for (int j = 0; j < c.cols; ++j) EXPECT_NEAR(fit.coefficients[static_cast<std::size_t>(j)], expected[j], 1e-7) << j;
  // The reported residual must match a direct recomputation from the returned coefficients, to
  // within a tolerance relative to its size.
  EXPECT_NEAR(fit.residual_l2, residual_norm(h, fit.coefficients, y), 1e-12 * (1.0 + fit.residual_l2));
  if (c.non_negative) {
    for (double v : fit.coefficients) EXPECT_GE(v, 0.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Lasso, FistaAgainstCoordinateDescent,
                         ::testing::Values(LassoCase{30, 8, 0.1, false, 1}, LassoCase{30, 8, 0.5, false, 2},
                                           LassoCase{12, 20, 0.2, false, 3},  // more unknowns than rows
                                           LassoCase{40, 10, 0.05, true, 4}, LassoCase{25, 6, 0.3, true, 5},
                                           LassoCase{50, 5, 0.01, false, 6}));

// The diagonal 4×3 design has singular values 5, 3 and 2, so the constant is 5²/4 = 6.25 for 4
// rows; scale is 1/rows = 0.25, and the transpose is kept as design_t.
TEST(Fista, LipschitzConstantIsLargestSquaredSingularValueOverRows) {
  Eigen::MatrixXd h = Eigen::MatrixXd::Zero(4, 3);
  h(0, 0) = 3.0;
  h(1, 1) = -5.0;
  h(2, 2) = 2.0;
  const Fista solver = fista_new(h, 1.0, 10, 1e-6, false);
  EXPECT_DOUBLE_EQ(solver.lipschitz, 25.0 / 4.0);
  EXPECT_EQ(solver.scale, 0.25);
  EXPECT_EQ(solver.design_t, h.transpose());
}

TEST(Fista, AllZeroDesignTakesTheFloor) {
  // An all-zero design has largest squared singular value 0; the constant is floored at the double
  // machine epsilon instead of staying at 0.
  const Fista solver = fista_new(Eigen::MatrixXd::Zero(5, 3), 1.0, 10, 1e-6, false);
  EXPECT_EQ(solver.lipschitz, 2.220446049250313e-16);
}

// With an iteration limit of 0 the start comes back untouched and not converged, but its residual
// is still computed; with no warm start the start is the zero vector.
TEST(Fista, NoIterationsReturnsTheStart) {
  const Eigen::MatrixXd h = random_design(10, 4, 7);
  const std::vector<double> y = random_signal(10, 8);
  Fista solver = fista_new(h, 0.01, 0, 1e-6, false);
  const std::vector<double> start{1.0, -2.0, 0.5, 0.0};
  const SolverVoxelFit warm = fista_solve(solver, h, y, std::span<const double>(start));
  EXPECT_EQ(warm.coefficients, start);
  EXPECT_EQ(warm.iterations, 0u);
  EXPECT_FALSE(warm.converged);
  EXPECT_NEAR(warm.residual_l2, residual_norm(h, start, y), 1e-12);
  const SolverVoxelFit cold = fista_solve(solver, h, y);
  EXPECT_EQ(cold.coefficients, std::vector<double>(4, 0.0));
  EXPECT_FALSE(cold.converged);
}

TEST(Fista, WarmStartOfWrongLengthIsIgnored) {
  const Eigen::MatrixXd h = random_design(15, 5, 9);
  const std::vector<double> y = random_signal(15, 10);
  Fista solver = fista_new(h, 0.05, 50, 1e-6, false);
  // Three values for a five-column design: the warm start is dropped, and the solve matches a cold
  // start exactly, iteration count included.
  const std::vector<double> wrong{1.0, 2.0, 3.0};
  const SolverVoxelFit a = fista_solve(solver, h, y, std::span<const double>(wrong));
  const SolverVoxelFit b = fista_solve(solver, h, y);
  EXPECT_EQ(a.coefficients, b.coefficients);
  EXPECT_EQ(a.iterations, b.iterations);
}

TEST(Fista, WeightAboveAlphaMaxConvergesToZeroInOneIteration) {
  const Eigen::MatrixXd h = random_design(20, 6, 11);
  const std::vector<double> y = random_signal(20, 12);
  Fista solver = fista_new(h, 1.0, 100, 1e-6, false);
  // Just above alpha_max the minimiser is zero, and the solver finds it after one iteration and
  // reports convergence.
  solver.alpha = alpha_max(h, y) * 1.0001;
  const SolverVoxelFit fit = fista_solve(solver, h, y);
  EXPECT_EQ(fit.coefficients, std::vector<double>(6, 0.0));
  EXPECT_EQ(fit.iterations, 1u);
  EXPECT_TRUE(fit.converged);
}

TEST(Fista, NanSignalGivesZerosAfterOneIteration) {
  const Eigen::MatrixXd h = random_design(10, 4, 13);
  std::vector<double> y = random_signal(10, 14);
  y[3] = std::nan("");
  Fista solver = fista_new(h, 0.1, 100, 1e-6, false);
  // With a fixed weight the NaN signal gives zero coefficients after one iteration, marked
  // converged, while the residual comes out NaN.
  const L1VoxelFit fixed = resolve({AlphaStrategy::Fixed{0.1}}, solver, h, y);
  EXPECT_EQ(fixed.coefficients, std::vector<double>(4, 0.0));
  EXPECT_EQ(fixed.iterations, 1u);
  EXPECT_TRUE(fixed.converged);
  EXPECT_TRUE(std::isnan(fixed.residual_l2));
  // alpha_max reports 0 for this signal, and the ratio strategy then returns without iterating and
  // with a zero residual, as it does for an all-zero signal.
  EXPECT_EQ(alpha_max(h, y), 0.0);
  const L1VoxelFit ratio = resolve({AlphaStrategy::AlphaMaxRatio{0.1}}, solver, h, y);
  EXPECT_EQ(ratio.iterations, 0u);
  EXPECT_EQ(ratio.residual_l2, 0.0);
}

TEST(Fista, PathWarmStartsFromThePreviousWeight) {
  const Eigen::MatrixXd h = random_design(25, 7, 15);
  const std::vector<double> y = random_signal(25, 16);
  Fista solver = fista_new(h, 1.0, 1000, 1e-8, false);
  // Four weights falling geometrically from alpha_max to 0.01·alpha_max.
  const std::vector<double> weights = log_path(alpha_max(h, y), 4, 0.01);
  // The path must equal solving each weight in turn, cold for the first and warm-started from the
  // previous point's coefficients after that; exact equality means the same steps in the same
  // order.
  const std::vector<SolverVoxelFit> path = fista_path(solver, h, y, weights);
  ASSERT_EQ(path.size(), 4u);
  Fista again = fista_new(h, 1.0, 1000, 1e-8, false);
  for (std::size_t i = 0; i < weights.size(); ++i) {
    again.alpha = weights[i];
    std::optional<std::span<const double>> warm;
    if (i > 0) warm = std::span<const double>(path[i - 1].coefficients);
    const SolverVoxelFit one = fista_solve(again, h, y, warm);
    EXPECT_EQ(path[i].alpha, weights[i]);
    EXPECT_EQ(path[i].coefficients, one.coefficients);
    EXPECT_EQ(path[i].iterations, one.iterations);
  }
}

// alpha_max is the largest |Hᵀy| entry divided by the row count; a design with no rows must give
// 0.
TEST(AlphaMax, IsTheLargestCorrelationOverRows) {
  Eigen::MatrixXd h(3, 2);
  h << 1.0, 0.0, 0.0, -2.0, 1.0, 1.0;
  const std::vector<double> y{1.0, 3.0, 2.0};
  // Hᵀy = (3, −4): the largest magnitude is 4, over 3 rows.
  EXPECT_DOUBLE_EQ(alpha_max(h, y), 4.0 / 3.0);
  EXPECT_EQ(alpha_max(Eigen::MatrixXd(0, 2), {}), 0.0);
}

// Weights run from the top value down to eps times it, each one the previous times eps^(1/(n −
// 1)): for n = 3 and eps = 0.01 the ratio is 0.1, giving 1, 0.1, 0.01.
TEST(LogPath, GeometricFromTheTop) {
  const std::vector<double> w = log_path(1.0, 3, 0.01);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_DOUBLE_EQ(w[0], 1.0);
  EXPECT_NEAR(w[1], 0.1, 1e-15);
  EXPECT_NEAR(w[2], 0.01, 1e-16);
  const std::vector<double> v = log_path(7.5, 20, 1e-4);
  for (std::size_t i = 1; i < v.size(); ++i) EXPECT_NEAR(v[i] / v[i - 1], std::pow(1e-4, 1.0 / 19.0), 1e-12);
}

// Each row breaks one precondition and must raise InternalFailure with exactly that message; a NaN
// top weight or NaN eps must be rejected too.
TEST(LogPath, PreconditionsAreInvariants) {
  const struct {
    double a;
    std::size_t n;
    double eps;
    const char* message;
  } cases[] = {
      {1.0, 1, 0.5, "log_path requires n ≥ 2"},
      {0.0, 1, 0.5, "log_path requires n ≥ 2"},  // n is tested first
      {0.0, 3, 0.5, "log_path requires positive alpha_max"},
      {std::nan(""), 3, 0.5, "log_path requires positive alpha_max"},
      {1.0, 3, 1.0, "log_path requires 0 < eps < 1"},
      {1.0, 3, 0.0, "log_path requires 0 < eps < 1"},
      {1.0, 3, std::nan(""), "log_path requires 0 < eps < 1"},
  };
  for (const auto& c : cases) {
    try {
      (void)log_path(c.a, c.n, c.eps);
      ADD_FAILURE() << "no failure for " << c.message;
    } catch (const InternalFailure& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// An all-zero signal gives the all-zero result for both the ratio and the BIC-path strategy:
// weight, residual, criterion and iteration count are all 0, and the fit is reported as converged.
TEST(Resolve, ZeroSignalGivesTheZeroResult) {
  const Eigen::MatrixXd h = random_design(12, 5, 17);
  const std::vector<double> y(12, 0.0);
  Fista solver = fista_new(h, 1.0, 100, 1e-6, false);
  for (const AlphaStrategy& s : {AlphaStrategy{AlphaStrategy::AlphaMaxRatio{0.01}},
                                 AlphaStrategy{AlphaStrategy::PathBic{AlphaPath{10, 0.001}}}}) {
    const L1VoxelFit fit = resolve(s, solver, h, y);
    EXPECT_EQ(fit.coefficients, std::vector<double>(5, 0.0));
    EXPECT_EQ(fit.alpha, 0.0);
    EXPECT_EQ(fit.residual_l2, 0.0);
    EXPECT_EQ(fit.bic, 0.0);
    EXPECT_EQ(fit.iterations, 0u);
    EXPECT_TRUE(fit.converged);
  }
}

TEST(Resolve, FixedUsesTheWeightUnchanged) {
  const Eigen::MatrixXd h = random_design(30, 4, 19);
  const std::vector<double> y = random_signal(30, 20);
  Fista solver = fista_new(h, 1.0, 100000, 1e-14, false);
  // Weight 0 is least squares: no floor is applied.
  const L1VoxelFit fit = resolve({AlphaStrategy::Fixed{0.0}}, solver, h, y);
  EXPECT_EQ(fit.alpha, 0.0);
  // A column-pivoted QR solve of the same system is the independent least-squares reference.
  const Eigen::VectorXd ls = h.colPivHouseholderQr().solve(Eigen::Map<const Eigen::VectorXd>(y.data(), 30));
  for (int j = 0; j < 4; ++j) EXPECT_NEAR(fit.coefficients[static_cast<std::size_t>(j)], ls[j], 1e-8);
  // The criterion is k·ln(m) + m·ln(‖r‖²/m), with m = 30 rows and k = 4 nonzero coefficients.
  EXPECT_DOUBLE_EQ(fit.bic, 4.0 * std::log(30.0) + 30.0 * std::log(fit.residual_l2 * fit.residual_l2 / 30.0));
}

TEST(Resolve, AlphaMaxRatioScalesTheVoxelsAlphaMax) {
  const Eigen::MatrixXd h = random_design(30, 6, 21);
  const std::vector<double> y = random_signal(30, 22);
  Fista solver = fista_new(h, 1.0, 5000, 1e-10, false);
  const L1VoxelFit fit = resolve({AlphaStrategy::AlphaMaxRatio{0.25}}, solver, h, y);
  EXPECT_EQ(fit.alpha, 0.25 * alpha_max(h, y));
  // Coordinate descent at the same weight is the reference; the 1e-6 tolerance is looser than in
  // the parameterised test because the solver stops at 1e-10 here.
  const std::vector<double> expected = coordinate_descent(h, y, fit.alpha, false);
  for (int j = 0; j < 6; ++j) EXPECT_NEAR(fit.coefficients[static_cast<std::size_t>(j)], expected[j], 1e-6);
}

TEST(Resolve, PathBicPicksTheSmallestBicOfThePath) {
  const Eigen::MatrixXd h = random_design(40, 10, 23);
  Eigen::VectorXd truth = Eigen::VectorXd::Zero(10);
  truth[2] = 4.0;
  truth[7] = -3.0;
  // Only coefficients 2 and 7 are nonzero in the truth, and noise with standard deviation 0.1 is
  // added to the signal.
  Eigen::VectorXd signal = h * truth;
  std::mt19937 rng(24);
  std::normal_distribution<double> noise(0.0, 0.1);
  for (Eigen::Index i = 0; i < signal.size(); ++i) signal[i] += noise(rng);
  const std::vector<double> y(signal.data(), signal.data() + signal.size());

  const AlphaPath path{12, 0.001};
  Fista solver = fista_new(h, 1.0, 2000, 1e-9, false);
  const L1VoxelFit fit = resolve({AlphaStrategy::PathBic{path}}, solver, h, y);
  Fista other = fista_new(h, 1.0, 2000, 1e-9, false);
  const std::vector<double> weights = log_path(alpha_max(h, y), path.n, path.eps);
  // A fresh solver recomputes the path, and the criterion is taken point by point to check
  // resolve's choice on its own.
  const std::vector<SolverVoxelFit> fits = fista_path(other, h, y, weights);
  double best = INFINITY;
  std::size_t chosen = 0;
  for (std::size_t i = 0; i < fits.size(); ++i) {
    const double bic = lasso_bic(fits[i].coefficients, fits[i].residual_l2, y.size());
    // The strict comparison keeps the earliest point, which has the largest weight, when criteria
    // tie.
    if (bic < best) {
      best = bic;
      chosen = i;
    }
  }
  EXPECT_EQ(fit.alpha, weights[chosen]);
  EXPECT_EQ(fit.bic, best);
  EXPECT_EQ(fit.coefficients, fits[chosen].coefficients);
  // The chosen point recovers the two true terms; the rest stay small.
  for (std::size_t j = 0; j < 10; ++j) {
    if (j == 2 || j == 7) {
      EXPECT_NEAR(fit.coefficients[j], truth[static_cast<Eigen::Index>(j)], 0.3) << j;
    } else {
      EXPECT_LT(std::abs(fit.coefficients[j]), 0.1) << j;
    }
  }
}

TEST(Resolve, PathBicKeepsTheEarlierOfEqualCriteria) {
  // Without iterations every path point is the zero start, so all criteria
  // are equal and the largest weight is kept.
  const Eigen::MatrixXd h = random_design(20, 5, 25);
  const std::vector<double> y = random_signal(20, 26);
  Fista solver = fista_new(h, 1.0, 0, 1e-6, false);
  const L1VoxelFit fit = resolve({AlphaStrategy::PathBic{AlphaPath{5, 0.01}}}, solver, h, y);
  EXPECT_EQ(fit.alpha, log_path(alpha_max(h, y), 5, 0.01)[0]);
  // No path point iterated, so the chosen fit is reported as not converged.
  EXPECT_FALSE(fit.converged);
}

TEST(Resolve, AnchoredPathNeedsTheReference) {
  const Eigen::MatrixXd h = random_design(10, 3, 27);
  const std::vector<double> y = random_signal(10, 28);
  Fista solver = fista_new(h, 1.0, 10, 1e-6, false);
  try {
    (void)resolve({AlphaStrategy::PathL2Anchored{AlphaPath{5, 0.01}, 0.05}}, solver, h, y);
    ADD_FAILURE() << "resolved without a reference";
  } catch (const InternalFailure& e) {
    EXPECT_STREQ(e.what(),
                 "AlphaStrategy::PathL2Anchored requires a Tikhonov reference; call resolve_with_l2_ref(..) instead "
                 "of resolve(..)");
  }
}

TEST(LassoBic, CountsNanAsNonZeroAndFloorsTheResidual) {
  const std::vector<double> x{0.0, std::nan(""), 1.0, -0.0};
  // NaN and 1.0 count as nonzero while −0.0 compares equal to 0, so k = 2 with m = 8; a zero
  // residual is replaced by the smallest normal double so the logarithm is finite, and a NaN
  // residual gets that same value.
  EXPECT_DOUBLE_EQ(lasso_bic(x, 0.0, 8), 2.0 * std::log(8.0) + 8.0 * std::log(2.2250738585072014e-308 / 8.0));
  EXPECT_EQ(lasso_bic(x, std::nan(""), 8), lasso_bic(x, 0.0, 8));
}

}  // namespace
}  // namespace orvane
