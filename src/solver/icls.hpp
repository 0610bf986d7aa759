#pragma once
// Least squares under linear inequalities: minimise ‖Hx − y‖² subject to
// Cx ≥ 0, for one fixed design H and constraint matrix C and a new y per
// voxel. Everything that depends on H and C alone is factorised once; each
// solve runs the dual active-set method of Goldfarb and Idnani from the
// unconstrained solution, adding violated constraints one at a time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "core/core_error.hpp"
#include "solver/constraint_panels.hpp"

namespace orvane {

// What every SHORE solver returns for one voxel.
struct SolverVoxelFit {
  std::vector<double> coefficients;
  double residual_l2 = 0.0;  // ‖Hx − y‖, not squared
  double alpha = 0.0;        // L1 weight used; 0 for the other solvers
  std::uint32_t iterations = 0;
  std::uint8_t regularization_kind = 0;  // 1 L1, 2 Tikhonov, 3 non-negative
  bool converged = false;
};

inline constexpr std::uint8_t kRegularizationL1 = 1;
inline constexpr std::uint8_t kRegularizationTikhonov = 2;
inline constexpr std::uint8_t kRegularizationNonNegative = 3;

struct IclsConfig {
  std::size_t max_iter = 200;  // most constraints one solve may add
  double tol = 1e-9;           // violation, blocking and step threshold
  double epsilon = 1e-10;      // added to the diagonal of HᵀH
};

using ConstraintMatrix = std::shared_ptr<const Eigen::MatrixXd>;

class Icls;
struct IclsSolve;

// Takes over H; C becomes the shared constraint matrix. `ridge`, when
// given, adds one value per coefficient to the diagonal. Fails (kind
// `Other`) when the regularised normal matrix is not positive definite.
CoreResult<Icls> icls_from_design(Eigen::MatrixXd design, ConstraintMatrix constraints, const IclsConfig& config,
                                  const std::optional<std::vector<double>>& ridge = std::nullopt);
// The same from a precomputed transpose and Gram matrix G₀ = HᵀH.
CoreResult<Icls> icls_new(Eigen::MatrixXd design, Eigen::MatrixXd design_t, const Eigen::MatrixXd& gram,
                          ConstraintMatrix constraints, const IclsConfig& config,
                          const std::optional<std::vector<double>>& ridge = std::nullopt);

// Immutable once built; any number of threads may solve with it at once.
class Icls {
 public:
  std::size_t coefficient_count() const { return static_cast<std::size_t>(design_.cols()); }
  std::size_t constraint_count() const { return static_cast<std::size_t>(constraints_->rows()); }
  std::size_t row_count() const { return static_cast<std::size_t>(design_.rows()); }
  const IclsConfig& config() const { return config_; }
  const Eigen::MatrixXd& design() const { return design_; }
  const Eigen::MatrixXd& design_t() const { return design_t_; }
  const Eigen::MatrixXd& constraints() const { return *constraints_; }
  // Lower Cholesky factor L of HᵀH + diag(ridge + epsilon), upper part zero.
  const Eigen::MatrixXd& factor() const { return factor_; }
  // L⁻ᵀ, upper triangular.
  const Eigen::MatrixXd& inverse_factor() const { return inverse_factor_; }

 private:
  friend CoreResult<Icls> icls_new(Eigen::MatrixXd, Eigen::MatrixXd, const Eigen::MatrixXd&, ConstraintMatrix,
                                   const IclsConfig&, const std::optional<std::vector<double>>&);
  friend struct IclsSolve;
  Icls() = default;

  Eigen::MatrixXd design_;
  Eigen::MatrixXd design_t_;
  Eigen::MatrixXd factor_;
  Eigen::MatrixXd inverse_factor_;
  ConstraintMatrix constraints_;
  ConstraintPanels panels_;  // C again, laid out for taking every C·x at once
  IclsConfig config_;
};

// Scratch of one solve at a time, for solvers with n coefficients and N
// constraints. Kept across solves, it makes a solve allocation-free.
class IclsWorkspace {
 public:
  IclsWorkspace(std::size_t coefficients, std::size_t constraints);
  std::size_t coefficient_count() const { return n_; }
  std::size_t constraint_count() const { return constraints_; }
  // The coefficients of the last solve.
  std::span<const double> x() const { return {x_.data(), n_}; }

 private:
  friend struct IclsSolve;
  std::size_t n_;
  std::size_t constraints_;
  Eigen::MatrixXd j_;            // n × n, rotated inverse factor
  // q_max × q_max, upper triangle meaningful; by rows, which the back
  // substitution and the drop's rotations walk.
  Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> r_;
  Eigen::VectorXd d_;            // n
  Eigen::VectorXd z_;            // n, primal step direction
  Eigen::VectorXd step_r_;       // q_max, dual step direction
  std::vector<std::size_t> active_;  // constraint rows, in order of addition
  std::vector<double> u_;            // multipliers, same order
  // Per-solve vectors, kept here so that a solve allocates nothing.
  Eigen::VectorXd x_;            // n
  Eigen::VectorXd a_;            // n, Hᵀy and scratch of the triangular solves
  Eigen::VectorXd normal_;       // n, the constraint row being added
  std::vector<double> values_;   // C·x, one per constraint row (panel padding included)
  std::vector<std::int64_t> eligible_;  // −1 for a row that may be added, 0 for an active or padding row
};

struct IclsStatus {
  std::size_t iterations = 0;  // constraints added by full steps
  bool converged = false;      // stopped because no constraint was violated
};

struct IclsSolution {
  std::vector<double> x;
  std::size_t iterations = 0;
  bool converged = false;
};

// One solve into the workspace (its x()); allocates nothing. y has one
// value per row of H.
IclsStatus icls_solve_in(const Icls& solver, std::span<const double> y, IclsWorkspace& workspace);
IclsSolution icls_solve(const Icls& solver, std::span<const double> y, IclsWorkspace& workspace);
// The solve with its residual norm, as the non-negative SHORE solver reports it.
SolverVoxelFit icls_solve_with_residual(const Icls& solver, std::span<const double> y, IclsWorkspace& workspace);
// The same into a kept record, whose coefficient storage is reused.
void icls_solve_with_residual(const Icls& solver, std::span<const double> y, IclsWorkspace& workspace,
                              SolverVoxelFit& fit);

}  // namespace orvane
