/*
 * Ridge-regularised least squares for SHORE coefficients. tikhonov_new forms HᵀH, adds the
 * λ_n-scaled radial and λ_l-scaled angular weights to its diagonal, Cholesky-factorises it once
 * and keeps L alongside H and Hᵀ. Each voxel solve then forms Hᵀy, substitutes forward through L
 * and backward through Lᵀ, and reports the residual norm. The lane solver repeats these loops bit
 * for bit, so their summation order must stay as it is.
 */
#include "solver/tikhonov.hpp"

#include <cmath>

#include <Eigen/Cholesky>

#include "core/cholesky.hpp"
#include "core/internal_failure.hpp"
#include "tul/eigen_blocking.hpp"

namespace orvane {

CoreResult<Tikhonov> tikhonov_new(Eigen::MatrixXd design, const ShorePenaltyWeights& weights, double lambda_n,
                                  double lambda_l) {
  const Eigen::Index n = design.cols();
  // Shorter lists would leave coefficients without a weight; longer ones
  // belong to another basis.
  require(weights.radial.size() == static_cast<std::size_t>(n) && weights.angular.size() == static_cast<std::size_t>(n),
          "penalty weights must hold one value per coefficient");
  Tikhonov solver;
  solver.design_t = design.transpose();
  tul::fix_eigen_blocking();
  Eigen::MatrixXd g = solver.design_t * design;
  for (Eigen::Index i = 0; i < n; ++i) {
    const std::size_t k = static_cast<std::size_t>(i);
    // The radial term is added before the angular one. For example, a diagonal of 5 with radial
    // weight 2, λ_n 0.1, angular weight 3 and λ_l 0.01 becomes 5.2, then 5.23.
    g(i, i) = weights.radial[k] * lambda_n + g(i, i);
    g(i, i) = weights.angular[k] * lambda_l + g(i, i);
  }
  Eigen::LLT<Eigen::MatrixXd> llt(g);
  // L is copied before the check; on failure the partly built solver is simply discarded.
  solver.factor = llt.matrixL();
  if (!factored(llt, true)) return unexpected(CoreError::other("normal-equations matrix should be PD"));
  // Moved only after the transpose and HᵀH have both been taken from it.
  solver.design = std::move(design);
  solver.lambda_n = lambda_n;
  solver.lambda_l = lambda_l;
  return solver;
}

SolverVoxelFit tikhonov_solve_with_residual(const Tikhonov& solver, const Eigen::MatrixXd& design,
                                            std::span<const double> y) {
  SolverVoxelFit fit;
  tikhonov_solve_with_residual(solver, design, y, fit);
  return fit;
}

void tikhonov_solve_with_residual(const Tikhonov& solver, const Eigen::MatrixXd& design, std::span<const double> y,
                                  SolverVoxelFit& fit) {
  const Eigen::MatrixXd& h = solver.design;
  const Eigen::MatrixXd& ht = solver.design_t;
  const Eigen::MatrixXd& l = solver.factor;
  require(design.rows() == h.rows() && design.cols() == h.cols(), "design must be the solver's own");
  require(y.size() == static_cast<std::size_t>(h.rows()), "signal length must equal the design's row count");
  const Eigen::Index n = h.cols();

  std::vector<double>& x = fit.coefficients;
  x.assign(static_cast<std::size_t>(n), 0.0);
  // a = Hᵀy, then L·w = a and Lᵀ·x = w, all in place.
  for (Eigen::Index i = 0; i < ht.cols(); ++i) {
    const double yi = y[static_cast<std::size_t>(i)];
    // Hᵀ is column-major, so its column i is row i of H, stored as n contiguous values.
    const double* col = ht.data() + i * ht.rows();
    for (Eigen::Index j = 0; j < n; ++j) x[static_cast<std::size_t>(j)] += col[j] * yi;
  }
  for (Eigen::Index i = 0; i < n; ++i) {
    double s = x[static_cast<std::size_t>(i)];
    for (Eigen::Index k = 0; k < i; ++k) s -= l(i, k) * x[static_cast<std::size_t>(k)];
    x[static_cast<std::size_t>(i)] = s / l(i, i);
  }
  for (Eigen::Index i = n - 1; i >= 0; --i) {
    double s = x[static_cast<std::size_t>(i)];
    // L(k, i) is Lᵀ(i, k), so the back substitution needs no transposed copy.
    for (Eigen::Index k = i + 1; k < n; ++k) s -= l(k, i) * x[static_cast<std::size_t>(k)];
    x[static_cast<std::size_t>(i)] = s / l(i, i);
  }

  double sum = 0.0;
  for (Eigen::Index i = 0; i < h.rows(); ++i) {
    double fitted = 0.0;
    for (Eigen::Index j = 0; j < n; ++j) fitted += h(i, j) * x[static_cast<std::size_t>(j)];
    const double residual = y[static_cast<std::size_t>(i)] - fitted;
    sum += residual * residual;
  }
  fit.residual_l2 = std::sqrt(sum);
  // A direct solve has no step size or iterations to report, so these fields are fixed.
  fit.alpha = 0.0;
  fit.iterations = 1;
  fit.regularization_kind = kRegularizationTikhonov;
  fit.converged = true;
}

}  // namespace orvane
