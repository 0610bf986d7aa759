// Per-voxel solves of the SHORE solvers must not allocate once the caller's
// workspace and result record exist: this executable counts every allocation.
#include <random>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>

#include "allocation_counter.hpp"

#include "shore/basis.hpp"
#include "solver/fista.hpp"
#include "solver/icls.hpp"
#include "solver/tikhonov.hpp"
#include "solver/tikhonov_lanes.hpp"

namespace orvane {
namespace {

// This builds 90 random unit gradients with b-values cycling 0, 1000, 2000, 3000 by index. That
// gives 23 volumes each at 0 and 1000 and 22 each at 2000 and 3000, and the b = 0 rows still carry
// a direction.
GradientTable shells() {
  GradientTable t;
  std::mt19937 rng(4);
  std::normal_distribution<double> normal;
  for (int i = 0; i < 90; ++i) {
    Vec3 g{normal(rng), normal(rng), normal(rng)};
    const double len = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
    for (double& c : g) c /= len;
    t.bvals.push_back(1000.0 * (i % 4));
    t.bvecs.push_back(g);
  }
  t.big_delta = 0.03;
  t.small_delta = 0.01;
  return t;
}

// This returns count vectors of `rows` standard-normal entries; the fixed seed makes every call
// return the same vectors.
std::vector<std::vector<double>> signals(std::size_t rows, int count) {
  std::mt19937 rng(8);
  std::normal_distribution<double> normal;
  std::vector<std::vector<double>> out(static_cast<std::size_t>(count), std::vector<double>(rows));
  for (auto& y : out)
    for (double& v : y) v = normal(rng);
  return out;
}

TEST(ShoreSolverAllocation, ConstrainedSolveWithKeptWorkspace) {
  const ShoreBasis basis = shore_basis_new(4, 700.0);
  const Eigen::MatrixXd h = shore_design_matrix(basis, shells());
  // Non-negativity of the signal at the acquired points, as the SHORE fit asks.
  auto c = std::make_shared<const Eigen::MatrixXd>(h);
  const Icls solver = std::move(icls_from_design(h, c, {})).value();
  IclsWorkspace workspace(solver.coefficient_count(), solver.constraint_count());
  SolverVoxelFit fit;
  // This first solve runs before any count is read, so the record's buffers already have their
  // final size.
  icls_solve_with_residual(solver, signals(h.rows(), 1)[0], workspace, fit);  // grows the record
  std::size_t additions = 0;
  for (const auto& y : signals(static_cast<std::size_t>(h.rows()), 20)) {
    const std::size_t before = allocations.load();
    // Both entry points are measured: icls_solve_in leaves its answer in the workspace, and the
    // second call also fills the record.
    const IclsStatus status = icls_solve_in(solver, y, workspace);
    icls_solve_with_residual(solver, y, workspace, fit);
    EXPECT_EQ(allocations.load(), before) << "a solve allocated";
    additions += status.iterations;
  }
  EXPECT_GT(additions, 20u);  // the active set was exercised
}

TEST(ShoreSolverAllocation, RidgeSolveWithKeptRecord) {
  const ShoreBasis basis = shore_basis_new(4, 700.0);
  const Eigen::MatrixXd h = shore_design_matrix(basis, shells());
  const Tikhonov solver = std::move(tikhonov_new(h, shore_penalty_weights(basis), 1e-8, 1e-8)).value();
  SolverVoxelFit fit;
  const auto ys = signals(static_cast<std::size_t>(h.rows()), 10);
  // This first solve, outside the count, sizes fit for the solves that follow.
  tikhonov_solve_with_residual(solver, h, ys[0], fit);
  for (const auto& y : ys) {
    const std::size_t before = allocations.load();
    tikhonov_solve_with_residual(solver, h, y, fit);
    EXPECT_EQ(allocations.load(), before) << "a solve allocated";
  }
}

TEST(ShoreSolverAllocation, RidgeSolveInLanes) {
  const ShoreBasis basis = shore_basis_new(4, 700.0);
  const Eigen::MatrixXd h = shore_design_matrix(basis, shells());
  const Tikhonov solver = std::move(tikhonov_new(h, shore_penalty_weights(basis), 1e-8, 1e-8)).value();
  TikhonovLanes lanes(solver);
  for (const auto& y : signals(static_cast<std::size_t>(h.rows()), 3)) {
    // The lanes are interleaved, so entry i of lane 0 sits at i·kTikhonovLanes; only lane 0 is
    // filled, and the other lanes keep whatever the lanes object holds.
    for (std::size_t i = 0; i < y.size(); ++i) lanes.y[i * kTikhonovLanes] = y[i];
    const std::size_t before = allocations.load();
    tikhonov_solve_lanes(solver, lanes);
    EXPECT_EQ(allocations.load(), before) << "a solve allocated";
  }
}

TEST(ShoreSolverAllocation, LassoSolveWithKeptRecord) {
  const ShoreBasis basis = shore_basis_new(4, 700.0);
  const Eigen::MatrixXd h = shore_design_matrix(basis, shells());
  Fista solver = fista_new(h, 1e-3, 200, 1e-8, false);
  SolverVoxelFit fit;
  const auto ys = signals(static_cast<std::size_t>(h.rows()), 10);
  // The first solve has no starting point.
  fista_solve(solver, h, ys[0], std::nullopt, fit);  // sizes the scratch and the record
  for (const auto& y : ys) {
    const std::size_t before = allocations.load();
    // Each counted solve starts from the coefficients the previous solve left in the record.
    fista_solve(solver, h, y, std::span<const double>(fit.coefficients), fit);
    EXPECT_EQ(allocations.load(), before) << "a solve allocated";
  }
}

}  // namespace
}  // namespace orvane
