// The ridge solver against independently solved normal equations.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "shore/basis.hpp"
#include "solver/tikhonov.hpp"
#include "solver/tikhonov_lanes.hpp"

namespace orvane {
namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

// Eight shells and b=0: enough distinct radii for the unpenalised fit.
GradientTable multi_shell_table(int volumes = 128) {
  // The fixed seed makes the table the same on every run. Normalised Gaussian triples are spread
  // uniformly over the sphere.
  GradientTable t;
  std::mt19937 rng(7);
  std::normal_distribution<double> normal;
  for (int i = 0; i < volumes; ++i) {
    Vec3 g{normal(rng), normal(rng), normal(rng)};
    const double len = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
    for (double& c : g) c /= len;
    // i % 9 cycles b through 0, 500, …, 4000: a b=0 value and eight shells.
    t.bvals.push_back(500.0 * (i % 9));
    t.bvecs.push_back(g);
  }
  t.big_delta = 0.03;
  t.small_delta = 0.01;
  return t;
}

// Only h's row count is used. The values lie in [0.1, 1) and come from their own seed, independent
// of the table's.
VectorXd signal_of(const MatrixXd& h) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> u(0.1, 1.0);
  VectorXd y(h.rows());
  for (Eigen::Index i = 0; i < y.size(); ++i) y[i] = u(rng);
  return y;
}

// Σ residual² from the independent solve, for the residual check.
double residual_norm(const MatrixXd& h, const VectorXd& x, const VectorXd& y) { return (y - h * x).norm(); }

// The expected answer is built independently: HᵀH plus the diagonal λn·radial + λl·angular, solved
// by column-pivoted QR. The coefficients must match to 1e-7 relative, and the residual must match
// too.
TEST(Tikhonov, MatchesTheRegularisedNormalEquations) {
  const ShoreBasis basis = shore_basis_new(6, 700.0);
  const MatrixXd h = shore_design_matrix(basis, multi_shell_table());
  const ShorePenaltyWeights w = shore_penalty_weights(basis);
  const VectorXd y = signal_of(h);
  struct Case {
    double lambda_n, lambda_l;
  };
  // The cases: both penalties tiny, only the radial one, only the angular one, and both large.
  for (const Case c : {Case{1e-8, 1e-8}, Case{1e-3, 0.0}, Case{0.0, 1e-2}, Case{0.5, 2.0}}) {
    CoreResult<Tikhonov> solver = tikhonov_new(h, w, c.lambda_n, c.lambda_l);
    ASSERT_TRUE(solver.has_value());
    MatrixXd g = h.transpose() * h;
    for (Eigen::Index i = 0; i < g.rows(); ++i) g(i, i) += c.lambda_n * w.radial[i] + c.lambda_l * w.angular[i];
    const VectorXd expected = g.colPivHouseholderQr().solve(h.transpose() * y);
    const SolverVoxelFit fit = tikhonov_solve_with_residual(*solver, h, std::vector<double>(y.data(), y.data() + y.size()));
    ASSERT_EQ(fit.coefficients.size(), basis.size());
    const Eigen::Map<const VectorXd> x(fit.coefficients.data(), static_cast<Eigen::Index>(fit.coefficients.size()));
    EXPECT_LT((x - expected).norm(), 1e-7 * expected.norm()) << c.lambda_n << " " << c.lambda_l;
    EXPECT_NEAR(fit.residual_l2, residual_norm(h, expected, y), 1e-8);
    // A direct solve is expected to report one iteration, convergence, kind 2 and alpha 0.
    EXPECT_EQ(fit.iterations, 1u);
    EXPECT_EQ(fit.regularization_kind, 2);
    EXPECT_EQ(fit.alpha, 0.0);
    EXPECT_TRUE(fit.converged);
    EXPECT_EQ(solver->lambda_n, c.lambda_n);
    EXPECT_EQ(solver->lambda_l, c.lambda_l);
  }
}

// memcmp demands identical bits. That also covers NaN lanes, which EXPECT_EQ could never match,
// and it shows that a bad value in one lane does not leak into its neighbours.
TEST(Tikhonov, LanesHaveTheBitsOfLoneSolves) {
  // Each lane of a side-by-side solve against the lone solve of its signal,
  // next to lanes holding a NaN, an infinity, zeros, huge and tiny values,
  // with every lane filled and with lanes left as the buffers came.
  const ShoreBasis basis = shore_basis_new(6, 700.0);
  const MatrixXd h = shore_design_matrix(basis, multi_shell_table());
  const std::size_t m = static_cast<std::size_t>(h.rows());
  std::mt19937 rng(11);
  std::normal_distribution<double> normal;
  std::vector<std::vector<double>> signals;
  // There are ten signals; index 8 has scale 0, so it is an all-zero signal.
  for (double scale : {1.0, 1e-300, 1e150, 1.0, 1.0, 1.0, 1e3, 1.0, 0.0, 1.0}) {
    std::vector<double> y(m);
    for (double& v : y) v = scale * normal(rng);
    signals.push_back(y);
  }
  // Signals 3, 4 and 5 get a NaN, +∞ and −∞ at the middle, first and last rows.
  signals[3][17] = std::nan("");
  signals[4][0] = std::numeric_limits<double>::infinity();
  signals[5][m - 1] = -std::numeric_limits<double>::infinity();
  struct Case {
    double lambda_n, lambda_l;
    std::size_t first, count;  // the signals put in lanes 0 .. count − 1
  };
  // The cases fill lanes from signals 0..7, 2..9, 7..9 and 9 alone. first + count must stay within
  // the ten signals.
  for (const Case c : {Case{1e-8, 1e-8, 0, 8}, Case{0.5, 2.0, 2, 8}, Case{1e-8, 1e-8, 7, 3}, Case{1e-3, 0.0, 9, 1}}) {
    const Tikhonov solver = std::move(tikhonov_new(h, shore_penalty_weights(basis), c.lambda_n, c.lambda_l)).value();
    TikhonovLanes lanes(solver);
    for (std::size_t v = 0; v < c.count; ++v)
      for (std::size_t i = 0; i < m; ++i) lanes.y[i * kTikhonovLanes + v] = signals[c.first + v][i];
    tikhonov_solve_lanes(solver, lanes);
    for (std::size_t v = 0; v < kTikhonovLanes; ++v) {
      // Lanes past count are compared with the lone solve of an all-zero signal, so the test
      // expects the lane buffers to start at zero.
      const std::vector<double> y = v < c.count ? signals[c.first + v] : std::vector<double>(m, 0.0);
      const SolverVoxelFit alone = tikhonov_solve_with_residual(solver, h, y);
      for (std::size_t j = 0; j < basis.size(); ++j) {
        const double lane = lanes.coefficients[j * kTikhonovLanes + v];
        ASSERT_EQ(std::memcmp(&lane, &alone.coefficients[j], sizeof lane), 0)
            << "lambda " << c.lambda_n << " lane " << v << " coefficient " << j;
      }
      ASSERT_EQ(std::memcmp(&lanes.residual_l2[v], &alone.residual_l2, sizeof(double)), 0) << "lane " << v;
    }
  }
}

// With both λ at zero the normal equations become plain least squares. The reference is QR on h
// itself, checked to a looser 1e-6.
TEST(Tikhonov, NoPenaltyGivesOrdinaryLeastSquares) {
  const ShoreBasis basis = shore_basis_new(4, 700.0);
  const MatrixXd h = shore_design_matrix(basis, multi_shell_table());
  const VectorXd y = signal_of(h);
  CoreResult<Tikhonov> solver = tikhonov_new(h, shore_penalty_weights(basis), 0.0, 0.0);
  ASSERT_TRUE(solver.has_value());
  const VectorXd expected = h.colPivHouseholderQr().solve(y);
  const SolverVoxelFit fit = tikhonov_solve_with_residual(*solver, h, std::vector<double>(y.data(), y.data() + y.size()));
  const Eigen::Map<const VectorXd> x(fit.coefficients.data(), static_cast<Eigen::Index>(fit.coefficients.size()));
  EXPECT_LT((x - expected).norm(), 1e-6 * expected.norm());
}

TEST(Tikhonov, ZeroSignalAndNanSignal) {
  const ShoreBasis basis = shore_basis_new(4, 700.0);
  const MatrixXd h = shore_design_matrix(basis, multi_shell_table());
  CoreResult<Tikhonov> solver = tikhonov_new(h, shore_penalty_weights(basis), 1e-8, 1e-8);
  ASSERT_TRUE(solver.has_value());
  // 128 matches the default volume count of multi_shell_table. A zero signal must give exactly
  // zero coefficients and residual.
  const SolverVoxelFit zero = tikhonov_solve_with_residual(*solver, h, std::vector<double>(128, 0.0));
  for (double v : zero.coefficients) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(zero.residual_l2, 0.0);
  EXPECT_EQ(zero.iterations, 1u);
  EXPECT_TRUE(zero.converged);
  std::vector<double> y(128, 1.0);
  // A single NaN reaches every coefficient through Hᵀy. Coefficient 0 and the residual are
  // checked.
  y[10] = std::nan("");
  const SolverVoxelFit nan = tikhonov_solve_with_residual(*solver, h, y);
  EXPECT_TRUE(std::isnan(nan.coefficients[0]));
  EXPECT_TRUE(std::isnan(nan.residual_l2));
}

TEST(Tikhonov, ResidualIsTheNormNotItsSquare) {
  // One coefficient, unpenalised: x = mean(y), residual ‖y − mean‖.
  const MatrixXd h = MatrixXd::Ones(4, 1);
  // Zero penalty weights make both λ values irrelevant, so the fit is the plain mean.
  CoreResult<Tikhonov> solver = tikhonov_new(h, ShorePenaltyWeights{{0.0}, {0.0}}, 1.0, 1.0);
  ASSERT_TRUE(solver.has_value());
  const SolverVoxelFit fit = tikhonov_solve_with_residual(*solver, h, std::vector<double>{1, 3, 1, 3});
  EXPECT_DOUBLE_EQ(fit.coefficients[0], 2.0);
  // y − 2 = (−1, 1, −1, 1), whose norm is 2; the squared norm would be 4.
  EXPECT_DOUBLE_EQ(fit.residual_l2, 2.0);
}

TEST(Tikhonov, SingularNormalMatrixIsAnError) {
  const ShoreBasis basis = shore_basis_new(6, 700.0);
  // With 20 rows against 72 columns, HᵀH has rank at most 20. A zero, negative or NaN λ leaves it
  // not positive definite, so construction fails.
  const MatrixXd h = shore_design_matrix(basis, multi_shell_table(20));  // 20 rows, 72 columns
  for (double lambda : {0.0, -1.0, std::nan("")}) {
    const CoreResult<Tikhonov> solver = tikhonov_new(h, shore_penalty_weights(basis), lambda, lambda);
    ASSERT_FALSE(solver.has_value()) << lambda;
    EXPECT_EQ(solver.error().kind(), CoreError::Kind::Other);
    EXPECT_EQ(solver.error().display(), "normal-equations matrix should be PD");
  }
  // The default penalties make the same design solvable.
  EXPECT_TRUE(tikhonov_new(h, shore_penalty_weights(basis), 1e-8, 1e-8).has_value());
}

TEST(Tikhonov, WeightsOfAnotherBasisAreRefused) {
  const ShoreBasis basis = shore_basis_new(4, 700.0);
  const MatrixXd h = shore_design_matrix(basis, multi_shell_table());
  // Order-2 and order-6 weights do not fit the order-4 design. A mismatch throws InternalFailure
  // instead of returning an error.
  for (std::uint32_t other : {2u, 6u})
    EXPECT_THROW((void)tikhonov_new(h, shore_penalty_weights(shore_basis_new(other, 700.0)), 1e-8, 1e-8), InternalFailure)
        << other;
}

}  // namespace
}  // namespace orvane
