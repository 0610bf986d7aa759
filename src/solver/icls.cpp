#include "solver/icls.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <Eigen/Cholesky>

#include "core/format.hpp"
#include "core/internal_failure.hpp"
#include "solver/column_dots.hpp"

namespace orvane {

namespace {

constexpr std::size_t kNone = kNoViolatedRow;
constexpr std::int64_t kEligible = -1;  // all bits set: a lane mask

// Replaces columns a and b of m by γ·a + σ·b and γ·b − σ·a.
[[gnu::always_inline]] inline void rotate_columns(Eigen::MatrixXd& m, Eigen::Index a, Eigen::Index b,
                                                  Eigen::Index rows, double gamma, double sigma) {
  for (Eigen::Index i = 0; i < rows; ++i) {
    const double va = m(i, a);
    const double vb = m(i, b);
    m(i, a) = gamma * va + sigma * vb;
    m(i, b) = gamma * vb - sigma * va;
  }
}

}  // namespace

// The steps of one solve, over the workspace's storage. Every step is
// inlined into each form of the solve below, so that the wide form's loops
// over rows and coefficients are vectorised for its processor; those loops
// are element-wise, so every form gives the same bits.
struct IclsSolve {
  const Icls& solver;
  IclsWorkspace& ws;

  [[gnu::always_inline]] Eigen::Index n() const { return static_cast<Eigen::Index>(ws.n_); }

  // x ← (LLᵀ)⁻¹·Hᵀy.
  [[gnu::always_inline]] void unconstrained_start(std::span<const double> y) {
    const Eigen::MatrixXd& ht = solver.design_t_;
    const Eigen::MatrixXd& l = solver.factor_;
    ws.a_.setZero();
    for (Eigen::Index i = 0; i < ht.cols(); ++i) {
      const double yi = y[static_cast<std::size_t>(i)];
      const double* col = ht.data() + i * ht.rows();
      for (Eigen::Index j = 0; j < n(); ++j) ws.a_[j] += col[j] * yi;
    }
    // Forward: L·w = a (w kept in a), then back: Lᵀ·x = w.
    for (Eigen::Index i = 0; i < n(); ++i) {
      double s = ws.a_[i];
      for (Eigen::Index k = 0; k < i; ++k) s -= l(i, k) * ws.a_[k];
      ws.a_[i] = s / l(i, i);
    }
    for (Eigen::Index i = n() - 1; i >= 0; --i) {
      double s = ws.a_[i];
      for (Eigen::Index k = i + 1; k < n(); ++k) s -= l(k, i) * ws.x_[k];
      ws.x_[i] = s / l(i, i);
    }
  }

  // The not yet active constraint with the most negative c·x below −tol;
  // the lowest row wins ties and NaN never counts. Leaves every c·x in
  // ws.values_.
  [[gnu::always_inline]] std::size_t most_violated() {
    return most_violated_row(solver.panels_, {ws.x_.data(), ws.n_}, ws.values_, ws.eligible_, -solver.config_.tol);
  }

  // d, z and r for the constraint normal in ws.normal_, with q active;
  // returns w = zᵀ·normal. Only columns stale_begin .. stale_end − 1 of J
  // changed since d was last taken for this normal: the other entries of d
  // are kept, and are what taking them again would give.
  //
  // The back substitution for r is a chain of dependent subtractions; the
  // work that does not wait on it (the entries of d past the rows of R, and
  // z) is handed out a piece per row of the substitution, so that it runs
  // while the chain waits. Every value is formed as it would be alone.
  [[gnu::always_inline]] double step_directions(Eigen::Index q, std::size_t stale_begin, std::size_t stale_end) {
    const std::size_t rows_of_r = static_cast<std::size_t>(q);
    const std::size_t head_end = std::min(stale_end, std::max(stale_begin, rows_of_r));
    std::size_t next_dot = head_end;
    column_dots(ws.j_.data() + stale_begin * ws.n_, ws.n_, head_end - stale_begin, ws.n_, ws.normal_.data(),
                ws.d_.data() + stale_begin);
    constexpr std::size_t kDotsAPiece = 4;
    Eigen::Index next_z = q;
    ws.z_.setZero();
    auto next_piece = [&] {
      if (next_dot < stale_end) {
        const std::size_t count = std::min(kDotsAPiece, stale_end - next_dot);
        column_dots(ws.j_.data() + next_dot * ws.n_, ws.n_, count, ws.n_, ws.normal_.data(), ws.d_.data() + next_dot);
        next_dot += count;
      } else if (next_z < n()) {
        const double dj = ws.d_[next_z];
        const double* col = ws.j_.data() + next_z * ws.j_.rows();
        for (Eigen::Index i = 0; i < n(); ++i) ws.z_[i] += dj * col[i];
        ++next_z;
      }
    };
    for (Eigen::Index i = q - 1; i >= 0; --i) {
      next_piece();
      double s = ws.d_[i];
      for (Eigen::Index k = i + 1; k < q; ++k) s -= ws.r_(i, k) * ws.step_r_[k];
      ws.step_r_[i] = s / ws.r_(i, i);
    }
    while (next_dot < stale_end || next_z < n()) next_piece();
    double w = 0.0;
    for (Eigen::Index i = 0; i < n(); ++i) w += ws.z_[i] * ws.normal_[i];
    return w;
  }

  // Removes the active constraint at list position `l` and restores the
  // triangular R (and the matching columns of J) by Givens rotations.
  [[gnu::always_inline]] void drop(std::size_t position) {
    const Eigen::Index q = static_cast<Eigen::Index>(ws.active_.size());
    const Eigen::Index l = static_cast<Eigen::Index>(position);
    ws.eligible_[ws.active_[position]] = kEligible;
    ws.active_.erase(ws.active_.begin() + l);
    ws.u_.erase(ws.u_.begin() + l);
    for (Eigen::Index c = l + 1; c < q; ++c)
      for (Eigen::Index i = 0; i < q; ++i) ws.r_(i, c - 1) = ws.r_(i, c);
    for (Eigen::Index i = 0; i < q; ++i) ws.r_(i, q - 1) = 0.0;
    for (Eigen::Index i = l; i + 1 < q; ++i) {
      const double below = ws.r_(i + 1, i);
      if (below == 0.0) continue;
      const double diag = ws.r_(i, i);
      const double h = std::sqrt(diag * diag + below * below);
      const double gamma = diag / h;
      const double sigma = below / h;
      for (Eigen::Index g = i; g + 1 < q; ++g) {
        const double top = ws.r_(i, g);
        const double bottom = ws.r_(i + 1, g);
        ws.r_(i, g) = gamma * top + sigma * bottom;
        ws.r_(i + 1, g) = gamma * bottom - sigma * top;
      }
      rotate_columns(ws.j_, i, i + 1, n(), gamma, sigma);
    }
  }

  // Makes constraint p active after its full step, with the multiplier
  // gathered over every step taken for it.
  [[gnu::always_inline]] void add(std::size_t p, double multiplier) {
    const Eigen::Index q = static_cast<Eigen::Index>(ws.active_.size());
    for (Eigen::Index j = n() - 1; j > q; --j) {
      const double dj = ws.d_[j];
      if (dj == 0.0) continue;
      const double above = ws.d_[j - 1];
      const double h = std::sqrt(above * above + dj * dj);
      const double gamma = above / h;
      const double sigma = dj / h;
      ws.d_[j - 1] = h;
      ws.d_[j] = 0.0;
      rotate_columns(ws.j_, j - 1, j, n(), gamma, sigma);
    }
    for (Eigen::Index i = 0; i <= q; ++i) ws.r_(i, q) = ws.d_[i];
    ws.active_.push_back(p);
    ws.eligible_[p] = 0;
    ws.u_.push_back(multiplier);
  }

  [[gnu::always_inline]] IclsStatus run(std::span<const double> y) {
    const IclsConfig& config = solver.config_;
    ws.j_ = solver.inverse_factor_;  // same shape: copies without allocating
    ws.active_.clear();
    ws.u_.clear();
    std::fill(ws.eligible_.begin(), ws.eligible_.begin() + static_cast<std::ptrdiff_t>(ws.constraints_), kEligible);
    unconstrained_start(y);

    const Eigen::MatrixXd& c = *solver.constraints_;
    std::size_t added = 0;
    for (;;) {
      if (added >= config.max_iter) return {added, false};
      const std::size_t p = most_violated();
      if (p == kNone) return {added, true};
      const Eigen::Index pi = static_cast<Eigen::Index>(p);
      for (Eigen::Index j = 0; j < n(); ++j) ws.normal_[j] = c(pi, j);
      double s = ws.values_[p];
      double pending = 0.0;  // multiplier of p, grown by every step taken for it
      std::size_t stale_begin = 0, stale_end = ws.n_;
      for (;;) {
        const Eigen::Index q = static_cast<Eigen::Index>(ws.active_.size());
        const double w = step_directions(q, stale_begin, stale_end);
        double t1 = std::numeric_limits<double>::infinity();
        std::size_t drop_at = kNone;
        for (Eigen::Index j = 0; j < q; ++j) {
          const double rj = ws.step_r_[j];
          if (rj > config.tol && ws.u_[static_cast<std::size_t>(j)] / rj < t1) {
            t1 = ws.u_[static_cast<std::size_t>(j)] / rj;
            drop_at = static_cast<std::size_t>(j);
          }
        }
        const double t2 = w > config.tol ? -s / w : std::numeric_limits<double>::infinity();
        const double t = t2 < t1 ? t2 : t1;
        if (!std::isfinite(t)) return {added, false};
        for (Eigen::Index j = 0; j < q; ++j) ws.u_[static_cast<std::size_t>(j)] -= t * ws.step_r_[j];
        for (Eigen::Index i = 0; i < n(); ++i) ws.x_[i] += t * ws.z_[i];
        pending += t;
        if (std::isinf(t2) || t != t2) {
          require(drop_at != kNone, "partial step requires a drop index");
          drop(drop_at);
          // The rotations of the drop touch columns drop_at .. q − 1 of J.
          stale_begin = drop_at;
          stale_end = static_cast<std::size_t>(q);
          s += t * w;
          continue;
        }
        add(p, pending);
        ++added;
        break;
      }
    }
  }
};

CoreResult<Icls> icls_from_design(Eigen::MatrixXd design, ConstraintMatrix constraints, const IclsConfig& config,
                                  const std::optional<std::vector<double>>& ridge) {
  Eigen::MatrixXd design_t = design.transpose();
  const Eigen::MatrixXd gram = design_t * design;
  return icls_new(std::move(design), std::move(design_t), gram, std::move(constraints), config, ridge);
}

CoreResult<Icls> icls_new(Eigen::MatrixXd design, Eigen::MatrixXd design_t, const Eigen::MatrixXd& gram,
                          ConstraintMatrix constraints, const IclsConfig& config,
                          const std::optional<std::vector<double>>& ridge) {
  require(constraints != nullptr, "constraint matrix must be given");
  const Eigen::Index n = design.cols();
  if (constraints->cols() != n) {
    throw InternalFailure(format_message("design (n={}) and constraint (n={}) must share parameter count",
                                         {std::to_string(n), std::to_string(constraints->cols())}));
  }
  if (ridge && ridge->size() != static_cast<std::size_t>(n)) throw InternalFailure("ridge length must equal n_coeffs");
  require(design_t.rows() == n && design_t.cols() == design.rows() && gram.rows() == n && gram.cols() == n,
          "transpose and Gram matrix match the design");

  Eigen::MatrixXd g = gram;
  for (Eigen::Index i = 0; i < n; ++i) g(i, i) += (ridge ? (*ridge)[static_cast<std::size_t>(i)] : 0.0) + config.epsilon;
  Eigen::LLT<Eigen::MatrixXd> llt(g);
  Eigen::MatrixXd l = llt.matrixL();
  // The library does not stop at a NaN pivot: check every pivot ourselves.
  bool positive = llt.info() == Eigen::Success;
  for (Eigen::Index i = 0; positive && i < n; ++i) positive = l(i, i) > 0.0 && std::isfinite(l(i, i));
  if (!positive) return unexpected(CoreError::other("HᵀH + εI must be positive definite"));

  Eigen::MatrixXd inverse = Eigen::MatrixXd::Zero(n, n);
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
  solver.panels_ = ConstraintPanels(*constraints);
  solver.constraints_ = std::move(constraints);
  solver.config_ = config;
  return solver;
}

IclsWorkspace::IclsWorkspace(std::size_t coefficients, std::size_t constraints)
    : n_(coefficients), constraints_(constraints) {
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

__attribute__((target("avx2"))) IclsStatus solve_wide(const Icls& solver, std::span<const double> y,
                                                      IclsWorkspace& workspace) {
  return IclsSolve{solver, workspace}.run(y);
}

bool wide_available() {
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
  require(y.size() == solver.row_count(), "signal length must equal the design's row count");
  require(workspace.coefficient_count() == solver.coefficient_count() &&
              workspace.constraint_count() == solver.constraint_count(),
          "workspace shape must match the solver");
  return wide_available() ? solve_wide(solver, y, workspace) : solve_portable(solver, y, workspace);
}

IclsSolution icls_solve(const Icls& solver, std::span<const double> y, IclsWorkspace& workspace) {
  const IclsStatus status = icls_solve_in(solver, y, workspace);
  const std::span<const double> x = workspace.x();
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
  for (Eigen::Index i = 0; i < h.rows(); ++i) {
    double fitted = 0.0;
    for (Eigen::Index j = 0; j < h.cols(); ++j) fitted += h(i, j) * x[static_cast<std::size_t>(j)];
    const double residual = fitted - y[static_cast<std::size_t>(i)];
    sum += residual * residual;
  }
  fit.coefficients.assign(x.begin(), x.end());
  fit.residual_l2 = std::sqrt(sum);
  fit.alpha = 0.0;
  fit.iterations = static_cast<std::uint32_t>(status.iterations);
  fit.regularization_kind = kRegularizationNonNegative;
  fit.converged = status.converged;
}

}  // namespace orvane
