/*
 * Builds the Icls solver and runs its solves. Construction adds the ridge and epsilon to the Gram
 * diagonal, factors the result by Cholesky and inverts the factor's transpose, so that each solve
 * starts from a copy of L⁻ᵀ; it also lays the constraints out as panels. A solve runs
 * IclsSolve::run, picked at run time from an AVX2-compiled copy or a portable one that inline the
 * same steps. The result helpers copy x out of the workspace, and the residual form also
 * recomputes ‖Hx − y‖ row by row from H.
 */
#include "solver/icls.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <Eigen/Cholesky>

#include "core/format.hpp"
#include "core/cholesky.hpp"
#include "core/internal_failure.hpp"
#include "solver/icls_steps.hpp"
#include "tul/eigen_blocking.hpp"

namespace orvane {

CoreResult<Icls> icls_from_design(Eigen::MatrixXd design, ConstraintMatrix constraints, const IclsConfig& config,
                                  const std::optional<std::vector<double>>& ridge) {
  Eigen::MatrixXd design_t = design.transpose();
  tul::fix_eigen_blocking();
  const Eigen::MatrixXd gram = design_t * design;
  return icls_new(std::move(design), std::move(design_t), gram, std::move(constraints), config, ridge);
}

CoreResult<Icls> icls_new(Eigen::MatrixXd design, Eigen::MatrixXd design_t, const Eigen::MatrixXd& gram,
                          ConstraintMatrix constraints, const IclsConfig& config,
                          const std::optional<std::vector<double>>& ridge) {
  require(constraints != nullptr, "constraint matrix must be given");
  const Eigen::Index n = design.cols();
  // A shape mismatch is a programming error, so it throws rather than returning a CoreResult
  // error.
  if (constraints->cols() != n) {
    throw InternalFailure(format_message("design (n={}) and constraint (n={}) must share parameter count",
                                         {std::to_string(n), std::to_string(constraints->cols())}));
  }
  if (ridge && ridge->size() != static_cast<std::size_t>(n)) throw InternalFailure("ridge length must equal n_coeffs");
  require(design_t.rows() == n && design_t.cols() == design.rows() && gram.rows() == n && gram.cols() == n,
          "transpose and Gram matrix match the design");

  Eigen::MatrixXd g = gram;
  // Each diagonal entry gets its ridge value (0 without a ridge) plus epsilon; for example, a
  // ridge of 0.5 with epsilon 1e-10 adds 0.5000000001.
  for (Eigen::Index i = 0; i < n; ++i) g(i, i) += (ridge ? (*ridge)[static_cast<std::size_t>(i)] : 0.0) + config.epsilon;
  tul::fix_eigen_blocking();
  Eigen::LLT<Eigen::MatrixXd> llt(g);
  Eigen::MatrixXd l = llt.matrixL();
  // A matrix that is not positive definite is reported as a returned error, not thrown; L is used
  // only once this check passes.
  if (!factored(llt, true)) return unexpected(CoreError::other("HᵀH + εI must be positive definite"));

  Eigen::MatrixXd inverse = Eigen::MatrixXd::Zero(n, n);
  // Column e solves Lᵀ·v = e_e by back substitution from v = n − 1 down, giving L⁻ᵀ, with zeros
  // below the diagonal. For example, L = [[2,0],[1,4]] gives column 0 = (1/2, 0) and column 1 =
  // (−1/8, 1/4).
  for (Eigen::Index e = 0; e < n; ++e) {
    for (Eigen::Index v = n - 1; v >= 0; --v) {
      double s = v == e ? 1.0 : 0.0;
      for (Eigen::Index i = v + 1; i < n; ++i) s -= l(i, v) * inverse(i, e);
      inverse(v, e) = s / l(v, v);
    }
  }

  Icls solver;
  solver.design_ = std::move(design);
  solver.design_t_ = std::move(design_t);
  solver.factor_ = std::move(l);
  solver.inverse_factor_ = std::move(inverse);
  // The panels are built from *constraints before the pointer is moved out on the next line.
  solver.panels_ = ConstraintPanels(*constraints);
  solver.constraints_ = std::move(constraints);
  solver.config_ = config;
  return solver;
}

IclsWorkspace::IclsWorkspace(std::size_t coefficients, std::size_t constraints)
    : n_(coefficients), constraints_(constraints) {
  // At most min(n, N) constraints can be active at once, so R, step_r and the reserved lists are
  // sized for that and never reallocate during a solve.
  const std::size_t q_max = std::min(coefficients, constraints);
  const Eigen::Index n = static_cast<Eigen::Index>(coefficients);
  const Eigen::Index q = static_cast<Eigen::Index>(q_max);
  j_ = Eigen::MatrixXd::Zero(n, n);
  r_ = Eigen::MatrixXd::Zero(q, q);
  d_ = Eigen::VectorXd::Zero(n);
  z_ = Eigen::VectorXd::Zero(n);
  step_r_ = Eigen::VectorXd::Zero(q);
  active_.reserve(q_max);
  u_.reserve(q_max);
  x_ = Eigen::VectorXd::Zero(n);
  a_ = Eigen::VectorXd::Zero(n);
  normal_ = Eigen::VectorXd::Zero(n);
  const std::size_t panel = ConstraintPanels::kPanelRows;
  // Rounds N up to a whole number of panels; with 8-row panels, for example, 10 constraints pad to
  // 16.
  const std::size_t padded = (constraints + panel - 1) / panel * panel;
  values_.assign(padded, 0.0);
  // The padding rows are never eligible.
  eligible_.assign(padded, 0);
}

namespace {

IclsStatus solve_portable(const Icls& solver, std::span<const double> y, IclsWorkspace& workspace) {
  return IclsSolve{solver, workspace}.run(y);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

// Compiled for AVX2, so the IclsSolve steps inlined here are vectorised for it.
__attribute__((target("avx2"))) IclsStatus solve_wide(const Icls& solver, std::span<const double> y,
                                                      IclsWorkspace& workspace) {
  return IclsSolve{solver, workspace}.run(y);
}

bool wide_available() {
  // Checked once and cached in a function-local static.
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}

#else

IclsStatus solve_wide(const Icls& solver, std::span<const double> y, IclsWorkspace& workspace) {
  return solve_portable(solver, y, workspace);
}

bool wide_available() { return false; }

#endif

}  // namespace

IclsStatus icls_solve_in(const Icls& solver, std::span<const double> y, IclsWorkspace& workspace) {
  // Both branches run the same IclsSolve steps; only the instruction set differs.
  return wide_available() ? solve_wide(solver, y, workspace) : solve_portable(solver, y, workspace);
}

IclsSolution icls_solve(const Icls& solver, std::span<const double> y, IclsWorkspace& workspace) {
  const IclsStatus status = icls_solve_in(solver, y, workspace);
  const std::span<const double> x = workspace.x();
  // Copies x out of the workspace, so the result survives the workspace's next solve.
  return {std::vector<double>(x.begin(), x.end()), status.iterations, status.converged};
}

SolverVoxelFit icls_solve_with_residual(const Icls& solver, std::span<const double> y, IclsWorkspace& workspace) {
  SolverVoxelFit fit;
  icls_solve_with_residual(solver, y, workspace, fit);
  return fit;
}

void icls_solve_with_residual(const Icls& solver, std::span<const double> y, IclsWorkspace& workspace,
                              SolverVoxelFit& fit) {
  const IclsStatus status = icls_solve_in(solver, y, workspace);
  const std::span<const double> x = workspace.x();
  const Eigen::MatrixXd& h = solver.design();
  double sum = 0.0;
  // For example, a row (1, 2) with x = (3, 4) and y = 10 gives fitted 11 and residual 1, which
  // adds 1 to the sum.
  for (Eigen::Index i = 0; i < h.rows(); ++i) {
    double fitted = 0.0;
    for (Eigen::Index j = 0; j < h.cols(); ++j) fitted += h(i, j) * x[static_cast<std::size_t>(j)];
    const double residual = fitted - y[static_cast<std::size_t>(i)];
    sum += residual * residual;
  }
  fit.coefficients.assign(x.begin(), x.end());
  fit.residual_l2 = std::sqrt(sum);
  // Alpha is 0 and the kind is non-negative whatever constraint matrix the solver holds.
  fit.alpha = 0.0;
  fit.iterations = static_cast<std::uint32_t>(status.iterations);
  fit.regularization_kind = kRegularizationNonNegative;
  fit.converged = status.converged;
}

}  // namespace orvane
