// Constrained least squares: edge cases of the active-set solve, closed-form
// optima and a brute-force check of the KKT optimum.
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "solver/icls.hpp"

namespace orvane {
namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

// Builds the solver around a shared copy of c and records a test failure when construction is
// rejected.
Icls build(const MatrixXd& h, const MatrixXd& c, IclsConfig config = {}) {
  CoreResult<Icls> solver = icls_from_design(h, std::make_shared<const MatrixXd>(c), config);
  EXPECT_TRUE(solver.has_value());
  return std::move(solver).value();
}

std::vector<double> to_vector(const VectorXd& v) { return {v.data(), v.data() + v.size()}; }

// The unconstrained reference: solves (HᵀH + εI)x = Hᵀy by LDLT, which is the answer whenever no
// constraint binds.
VectorXd ridge_least_squares(const MatrixXd& h, const VectorXd& y, double epsilon) {
  MatrixXd g = h.transpose() * h;
  g.diagonal().array() += epsilon;
  return g.ldlt().solve(h.transpose() * y);
}

// Fills column by column, so draws land in a different order than a row-wise fill would use.
MatrixXd random_matrix(std::mt19937& rng, int rows, int cols) {
  std::normal_distribution<double> normal;
  MatrixXd m(rows, cols);
  for (int j = 0; j < cols; ++j)
    for (int i = 0; i < rows; ++i) m(i, j) = normal(rng);
  return m;
}

// The exact optimum of min ‖Hx − y‖² + ε‖x‖² s.t. Cx ≥ 0, by trying every
// active set: the one whose equality-constrained optimum is feasible with
// non-negative multipliers.
VectorXd brute_force_optimum(const MatrixXd& h, const MatrixXd& c, const VectorXd& y, double epsilon) {
  const int n = static_cast<int>(h.cols());
  const int count = static_cast<int>(c.rows());
  MatrixXd g = h.transpose() * h;
  g.diagonal().array() += epsilon;
  const VectorXd a = h.transpose() * y;
  // Tries all 2^count active sets, at most 512 for the nine rows used below, and returns the first
  // whose KKT point passes both checks.
  for (unsigned mask = 0; mask < (1u << count); ++mask) {
    std::vector<int> rows;
    for (int i = 0; i < count; ++i)
      if (mask & (1u << i)) rows.push_back(i);
    const int q = static_cast<int>(rows.size());
    // With more active rows than unknowns the rows of C are dependent and the KKT matrix is
    // singular, so such sets are skipped.
    if (q > n) continue;
    // The system is [G −C_Aᵀ; C_A 0][x; λ] = [Hᵀy; 0]: stationarity with multipliers λ, and
    // equality on the active rows.
    MatrixXd kkt = MatrixXd::Zero(n + q, n + q);
    kkt.topLeftCorner(n, n) = g;
    for (int k = 0; k < q; ++k) {
      kkt.block(0, n + k, n, 1) = -c.row(rows[k]).transpose();
      kkt.block(n + k, 0, 1, n) = c.row(rows[k]);
    }
    VectorXd rhs = VectorXd::Zero(n + q);
    rhs.head(n) = a;
    const VectorXd sol = kkt.fullPivLu().solve(rhs);
    const VectorXd x = sol.head(n);
    // A set is optimal when x meets every constraint and every multiplier is non-negative, both to
    // within 1e-9.
    if ((c * x).minCoeff() < -1e-9 || (q > 0 && sol.tail(q).minCoeff() < -1e-9)) continue;
    return x;
  }
  ADD_FAILURE() << "no active set is optimal";
  return VectorXd::Zero(n);
}

// Here HᵀH = 3I and Hᵀy = (3, 6), so the unconstrained x = (1, 2) already meets x ≥ 0 and no
// constraint is ever added.
TEST(Icls, FeasibleUnconstrainedSolutionIsReturnedUnchanged) {
  const MatrixXd h = (MatrixXd(4, 2) << 1, 0, 0, 1, 1, 1, 1, -1).finished();
  const MatrixXd c = MatrixXd::Identity(2, 2);
  const VectorXd y = (VectorXd(4) << 1, 2, 3, -1).finished();
  const Icls solver = build(h, c);
  IclsWorkspace ws(2, 2);
  const IclsSolution s = icls_solve(solver, to_vector(y), ws);
  const VectorXd expected = ridge_least_squares(h, y, 1e-10);
  EXPECT_EQ(s.iterations, 0u);
  EXPECT_TRUE(s.converged);
  for (int j = 0; j < 2; ++j) EXPECT_NEAR(s.x[j], expected[j], 1e-13);
}

TEST(Icls, NoConstraintsGivesTheUnconstrainedSolution) {
  std::mt19937 rng(3);
  const MatrixXd h = random_matrix(rng, 12, 5);
  const VectorXd y = random_matrix(rng, 12, 1);
  const Icls solver = build(h, MatrixXd(0, 5));
  // A workspace for five unknowns and no constraint rows matches the empty constraint matrix.
  IclsWorkspace ws(5, 0);
  const IclsSolution s = icls_solve(solver, to_vector(y), ws);
  const VectorXd expected = ridge_least_squares(h, y, 1e-10);
  EXPECT_EQ(s.iterations, 0u);
  EXPECT_TRUE(s.converged);
  for (int j = 0; j < 5; ++j) EXPECT_NEAR(s.x[j], expected[j], 1e-12);
}

TEST(Icls, MaxIterZeroReturnsTheUnconstrainedSolutionUnchecked) {
  const MatrixXd h = MatrixXd::Identity(2, 2);
  const IclsConfig config{0, 1e-9, 0.0};
  // With an iteration limit of 0, even the infeasible y = (−1, 2) comes back as it is, and the
  // feasible y = (1, 2) is still not reported as converged.
  for (const std::vector<double>& y : {std::vector<double>{1, 2}, std::vector<double>{-1, 2}}) {
    const Icls solver = build(h, MatrixXd::Identity(2, 2), config);
    IclsWorkspace ws(2, 2);
    const IclsSolution s = icls_solve(solver, y, ws);
    EXPECT_EQ(s.x, y);
    EXPECT_EQ(s.iterations, 0u);
    EXPECT_FALSE(s.converged);
  }
}

TEST(Icls, NonNegativeLeastSquaresOnTheIdentity) {
  // The optimum clips the negative entries to 0: two additions.
  const Icls solver = build(MatrixXd::Identity(3, 3), MatrixXd::Identity(3, 3), {200, 1e-9, 0.0});
  IclsWorkspace ws(3, 3);
  const IclsSolution s = icls_solve(solver, std::vector<double>{-1, 2, -3}, ws);
  EXPECT_TRUE(s.converged);
  // iterations counts constraint additions: rows 0 and 2 are each added once.
  EXPECT_EQ(s.iterations, 2u);
  EXPECT_NEAR(s.x[0], 0.0, 1e-15);
  EXPECT_NEAR(s.x[1], 2.0, 1e-15);
  EXPECT_NEAR(s.x[2], 0.0, 1e-15);
}

TEST(Icls, EqualViolationsAddTheLowerRowFirstAndIterationLimitCounts) {
  const MatrixXd h = MatrixXd::Identity(2, 2);
  // With y = (−1, −1) both rows are violated by the same amount; the tie goes to row 0, and with a
  // limit of 1 the solve stops right after adding it.
  const std::vector<double> y{-1, -1};
  {
    const Icls solver = build(h, MatrixXd::Identity(2, 2), {1, 1e-9, 0.0});
    IclsWorkspace ws(2, 2);
    const IclsSolution s = icls_solve(solver, y, ws);
    EXPECT_EQ(s.iterations, 1u);
    EXPECT_FALSE(s.converged);
    EXPECT_EQ(s.x[0], 0.0);  // row 0 was added
    EXPECT_EQ(s.x[1], -1.0);
  }
  {
    // Exactly max_iter additions needed: the final check is not made.
    const Icls solver = build(h, MatrixXd::Identity(2, 2), {2, 1e-9, 0.0});
    IclsWorkspace ws(2, 2);
    const IclsSolution s = icls_solve(solver, y, ws);
    EXPECT_EQ(s.iterations, 2u);
    EXPECT_FALSE(s.converged);
    EXPECT_EQ(s.x, (std::vector<double>{0.0, 0.0}));
  }
}

TEST(Icls, NoFiniteStepStopsAtOnce) {
  // The violated row is so short that z·n⁺ falls below tol, with nothing active.
  const MatrixXd c = (MatrixXd(1, 2) << 1e-5, 0).finished();
  const Icls solver = build(MatrixXd::Identity(2, 2), c, {200, 1e-4, 0.0});
  IclsWorkspace ws(2, 1);
  const IclsSolution s = icls_solve(solver, std::vector<double>{-1000, 3}, ws);
  EXPECT_EQ(s.iterations, 0u);
  EXPECT_FALSE(s.converged);
  // The unconstrained x is returned as it is, with no iteration and no convergence.
  EXPECT_EQ(s.x, (std::vector<double>{-1000, 3}));
}

TEST(Icls, NanSignalIsNeverViolated) {
  const Icls solver = build(MatrixXd::Identity(2, 2), MatrixXd::Identity(2, 2));
  IclsWorkspace ws(2, 2);
  // With one NaN entry the solve makes no addition at all and reports convergence, even though the
  // other entry of y is −1; the NaN passes through to x.
  const IclsSolution s = icls_solve(solver, std::vector<double>{std::nan(""), -1.0}, ws);
  EXPECT_EQ(s.iterations, 0u);
  EXPECT_TRUE(s.converged);
  EXPECT_TRUE(std::isnan(s.x[0]));
}

// Random problems whose optimum needs drops as well as additions, some of
// them while a constraint is pending: its multiplier must take the lengths
// of those partial steps too, or a later drop leaves a feasible but worse x.
TEST(Icls, MatchesTheBruteForceOptimum) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 40; ++trial) {
    const int n = 4 + trial % 3;
    const int count = 6 + trial % 4;
    const MatrixXd h = random_matrix(rng, 15, n);
    const MatrixXd c = random_matrix(rng, count, n);
    const VectorXd y = random_matrix(rng, 15, 1) * 3.0;
    // Sizes vary with the trial (4–6 unknowns, 6–9 constraint rows), and the brute force uses the
    // same ε = 1e-10 as the solver's config.
    const Icls solver = build(h, c, {200, 1e-12, 1e-10});
    IclsWorkspace ws(n, count);
    const IclsSolution s = icls_solve(solver, to_vector(y), ws);
    ASSERT_TRUE(s.converged) << trial;
    const VectorXd expected = brute_force_optimum(h, c, y, 1e-10);
    for (int j = 0; j < n; ++j) EXPECT_NEAR(s.x[j], expected[j], 1e-9) << "trial " << trial << " j " << j;
  }
}

TEST(Icls, KeptWorkspaceForgetsEarlierSolves) {
  std::mt19937 rng(5);
  const MatrixXd h = random_matrix(rng, 30, 8);
  const MatrixXd c = random_matrix(rng, 20, 8);
  const Icls solver = build(h, c);
  IclsWorkspace kept(8, 20);
  std::size_t additions = 0;
  for (int v = 0; v < 10; ++v) {
    const std::vector<double> y = to_vector(random_matrix(rng, 30, 1));
    // Solving many signals with one workspace must give exactly the x of a fresh workspace, so no
    // state may carry over between solves.
    const IclsSolution again = icls_solve(solver, y, kept);
    additions += again.iterations;
    IclsWorkspace fresh(8, 20);
    EXPECT_EQ(icls_solve(solver, y, fresh).x, again.x) << v;
  }
  EXPECT_GT(additions, 10u);  // the solves did exercise the active set
}

TEST(Icls, ResidualIsTheNormOfTheMisfit) {
  const MatrixXd h = (MatrixXd(3, 2) << 1, 0, 0, 1, 0, 0).finished();
  const Icls solver = build(h, MatrixXd::Identity(2, 2), {200, 1e-9, 0.0});
  IclsWorkspace ws(2, 2);
  // With H = [1 0; 0 1; 0 0], y = (1, 2, 0) is fitted exactly, giving residual 0.
  const SolverVoxelFit perfect = icls_solve_with_residual(solver, std::vector<double>{1, 2, 0}, ws);
  EXPECT_EQ(perfect.residual_l2, 0.0);
  // x clips to (0, 0): residual (3, 4, 0) has norm 5, not 25.
  const SolverVoxelFit clipped = icls_solve_with_residual(solver, std::vector<double>{-3, 4, 0}, ws);
  EXPECT_NEAR(clipped.coefficients[0], 0.0, 1e-15);
  EXPECT_NEAR(clipped.coefficients[1], 4.0, 1e-15);
  // The misfit is Hx − y = (0, 4, 0) − (−3, 4, 0) = (3, 0, 0), so its norm is 3.
  EXPECT_NEAR(clipped.residual_l2, 3.0, 1e-15);
  // This solver reports regularisation kind 3 with weight 0, and the clipping took one addition.
  EXPECT_EQ(clipped.regularization_kind, 3);
  EXPECT_EQ(clipped.alpha, 0.0);
  EXPECT_EQ(clipped.iterations, 1u);
  EXPECT_TRUE(clipped.converged);
}

TEST(Icls, ConstructionFailures) {
  // Fewer rows than columns with no epsilon: not positive definite.
  const MatrixXd wide = MatrixXd::Ones(2, 3);
  // The 2×3 all-ones design has HᵀH of rank 1, so an ε of 0, −1 or NaN cannot make HᵀH + εI
  // positive definite, and construction returns an error value instead of throwing.
  for (double epsilon : {0.0, -1.0, std::nan("")}) {
    const CoreResult<Icls> r =
        icls_from_design(wide, std::make_shared<const MatrixXd>(MatrixXd::Identity(3, 3)), {200, 1e-9, epsilon});
    ASSERT_FALSE(r.has_value()) << epsilon;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Other);
    EXPECT_EQ(r.error().display(), "HᵀH + εI must be positive definite");
  }
  // A ridge makes the same design solvable.
  EXPECT_TRUE(icls_from_design(wide, std::make_shared<const MatrixXd>(MatrixXd::Identity(3, 3)), {200, 1e-9, 0.0},
                               std::vector<double>{1, 1, 1})
                  .has_value());
  // Shape mismatches are broken invariants: they throw InternalFailure instead of returning an
  // error.
  try {
    (void)icls_from_design(MatrixXd::Identity(3, 3), std::make_shared<const MatrixXd>(MatrixXd::Identity(2, 2)), {});
    FAIL() << "mismatched widths accepted";
  } catch (const InternalFailure& e) {
    EXPECT_STREQ(e.what(), "design (n=3) and constraint (n=2) must share parameter count");
  }
  try {
    (void)icls_from_design(MatrixXd::Identity(2, 2), std::make_shared<const MatrixXd>(MatrixXd::Identity(2, 2)), {},
                           std::vector<double>{1});
    FAIL() << "short ridge accepted";
  } catch (const InternalFailure& e) {
    EXPECT_STREQ(e.what(), "ridge length must equal n_coeffs");
  }
  const Icls solver = build(MatrixXd::Identity(2, 2), MatrixXd::Identity(2, 2));
  IclsWorkspace wrong(2, 3);
  // A workspace sized for three constraint rows does not fit this two-row solver, so the call
  // throws.
  EXPECT_THROW((void)icls_solve(solver, std::vector<double>{1, 2}, wrong), InternalFailure);
  IclsWorkspace right(2, 2);
  // A three-entry signal for a two-row design also throws.
  EXPECT_THROW((void)icls_solve(solver, std::vector<double>{1, 2, 3}, right), InternalFailure);
}

TEST(Icls, CopiesShareOneConstraintMatrix) {
  const auto c = std::make_shared<const MatrixXd>(MatrixXd::Identity(2, 2));
  const Icls solver = std::move(icls_from_design(MatrixXd::Identity(2, 2), c, {})).value();
  const Icls copy = solver;
  EXPECT_EQ(&copy.constraints(), c.get());
  // Three owners: c itself, the solver and its copy, and both solvers point at the same matrix.
  EXPECT_EQ(c.use_count(), 3);
}

}  // namespace
}  // namespace orvane
