#pragma once
// The ridge solver of the SHORE fit: minimises ‖Hx − y‖² + λ_n·Σ w_n,i·x_i²
// + λ_l·Σ w_l,i·x_i² by factorising the regularised normal matrix once and
// solving the normal equations voxel by voxel.
#include <span>

#include <Eigen/Core>

#include "shore/basis.hpp"
#include "core/core_error.hpp"
#include "solver/icls.hpp"

namespace orvane {

// Immutable once built; any number of voxel tasks solve with it at once.
struct Tikhonov {
  Eigen::MatrixXd factor;    // lower Cholesky factor L of the regularised normal matrix
  Eigen::MatrixXd design_t;  // Hᵀ
  Eigen::MatrixXd design;    // H
  double lambda_n = 0.0;
  double lambda_l = 0.0;
};

// Takes over H. The weights hold one radial and one angular value per
// column of H. Fails (kind `Other`) when the regularised normal matrix is
// not positive definite.
CoreResult<Tikhonov> tikhonov_new(Eigen::MatrixXd design, const ShorePenaltyWeights& weights, double lambda_n,
                                  double lambda_l);

// One voxel: y has one value per row of the design. `design` is the matrix
// the solver was built from; the solve uses the solver's own copies.
SolverVoxelFit tikhonov_solve_with_residual(const Tikhonov& solver, const Eigen::MatrixXd& design,
                                            std::span<const double> y);
// The same into a kept record, whose coefficient storage is reused: once it
// has grown, a solve allocates nothing.
void tikhonov_solve_with_residual(const Tikhonov& solver, const Eigen::MatrixXd& design, std::span<const double> y,
                                  SolverVoxelFit& fit);

}  // namespace orvane
