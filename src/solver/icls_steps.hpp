#pragma once
// The steps of one active-set solve, for the solve's own forms and for
// solves run side by side. Internal to the solver: include it only from the
// files that compile those forms.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

#include <Eigen/Core>

#include "core/internal_failure.hpp"
#include "solver/column_dots.hpp"
#include "solver/constraint_panels.hpp"
#include "solver/icls.hpp"

namespace orvane {

namespace icls_detail {

inline constexpr std::int64_t kEligible = -1;  // all bits set: a lane mask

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

}  // namespace icls_detail

// One solve, taken a step at a time over the workspace's storage, so that
// several solves can run side by side. Each step adds the constraint being
// added, or drops an active one in its way:
//
//   solve.start(y);
//   while (solve.ready()) {
//     solve.begin_step();
//     for (i = q − 1 … 0) { solve.next_piece(); solve.substitute(i); }
//     solve.finish_step();
//   }
//
// The back substitution for r (substitute) is a chain of dependent
// subtractions; the work of the step that does not wait on it (the entries
// of d past the rows of R, and z) is handed out a piece per row, so that it
// runs while the chain waits. Every value is formed as it would be alone.
// The steps are inlined into each processor form of their caller, so that
// the wide form's loops are vectorised for it; those loops are
// element-wise, so every form gives the same bits.
struct IclsSolve {
  const Icls& solver;
  IclsWorkspace& ws;
  IclsStatus status;  // once ready() has returned false
  bool over = false;

  // The constraint being added and what its steps have gathered.
  std::size_t added = 0;
  std::size_t p = kNoViolatedRow;  // none: the next step chooses one
  double s = 0.0;                  // its constraint value at the current x
  double pending = 0.0;            // its multiplier, grown by every step taken for it
  // Only columns stale_begin .. stale_end − 1 of J changed since d was last
  // taken for this constraint's normal: the other entries of d are kept,
  // and are what taking them again would give.
  std::size_t stale_begin = 0, stale_end = 0;
  // The step under way: q active constraints, and its pieces still to run.
  Eigen::Index q = 0;
  std::size_t next_dot = 0;
  Eigen::Index next_z = 0;

  IclsSolve(const Icls& icls, IclsWorkspace& workspace) : solver(icls), ws(workspace) {
    require(workspace.coefficient_count() == icls.coefficient_count() &&
                workspace.constraint_count() == icls.constraint_count(),
            "workspace shape must match the solver");
  }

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

  [[gnu::always_inline]] void start(std::span<const double> y) {
    require(y.size() == solver.row_count(), "signal length must equal the design's row count");
    ws.j_ = solver.inverse_factor_;  // same shape: copies without allocating
    ws.active_.clear();
    ws.u_.clear();
    std::fill(ws.eligible_.begin(), ws.eligible_.begin() + static_cast<std::ptrdiff_t>(ws.constraints_),
              icls_detail::kEligible);
    unconstrained_start(y);
    added = 0;
    p = kNoViolatedRow;
    over = false;
  }

  // Whether there is a step to take; when the last constraint is in,
  // chooses the next one. False once the solve is over, with its status.
  [[gnu::always_inline]] bool ready() {
    if (over) return false;
    if (p != kNoViolatedRow) return true;
    if (added >= solver.config_.max_iter) return stop(false);
    p = most_violated();
    if (p == kNoViolatedRow) return stop(true);
    const Eigen::MatrixXd& c = *solver.constraints_;
    const Eigen::Index pi = static_cast<Eigen::Index>(p);
    for (Eigen::Index j = 0; j < n(); ++j) ws.normal_[j] = c(pi, j);
    s = ws.values_[p];
    pending = 0.0;
    stale_begin = 0;
    stale_end = ws.n_;
    return true;
  }

  [[gnu::always_inline]] bool stop(bool converged) {
    status = {added, converged};
    over = true;
    return false;
  }

  // d for the rows of R, which the substitution waits on.
  [[gnu::always_inline]] void begin_step() {
    q = static_cast<Eigen::Index>(ws.active_.size());
    const std::size_t head_end = std::min(stale_end, std::max(stale_begin, static_cast<std::size_t>(q)));
    column_dots(ws.j_.data() + stale_begin * ws.n_, ws.n_, head_end - stale_begin, ws.n_, ws.normal_.data(),
                ws.d_.data() + stale_begin);
    next_dot = head_end;
    next_z = q;
    ws.z_.setZero();
  }

  // One piece of the work that does not wait on r: a few entries of d past
  // the rows of R, then z = Σ_{j ≥ q} d_j·J_j a column at a time.
  [[gnu::always_inline]] void next_piece() {
    constexpr std::size_t kDotsAPiece = 4;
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
  }

  [[gnu::always_inline]] bool pieces_left() const { return next_dot < stale_end || next_z < n(); }

  // Row i of R·r = d, rows above i done.
  [[gnu::always_inline]] void substitute(Eigen::Index i) {
    double sum = ws.d_[i];
    for (Eigen::Index k = i + 1; k < q; ++k) sum -= ws.r_(i, k) * ws.step_r_[k];
    ws.step_r_[i] = sum / ws.r_(i, i);
  }

  // The step length, the move of x and the multipliers, and the drop or the
  // add that ends the step.
  [[gnu::always_inline]] void finish_step() {
    while (pieces_left()) next_piece();
    const IclsConfig& config = solver.config_;
    double w = 0.0;
    for (Eigen::Index i = 0; i < n(); ++i) w += ws.z_[i] * ws.normal_[i];
    double t1 = std::numeric_limits<double>::infinity();
    std::size_t drop_at = kNoViolatedRow;
    for (Eigen::Index j = 0; j < q; ++j) {
      const double rj = ws.step_r_[j];
      if (rj > config.tol && ws.u_[static_cast<std::size_t>(j)] / rj < t1) {
        t1 = ws.u_[static_cast<std::size_t>(j)] / rj;
        drop_at = static_cast<std::size_t>(j);
      }
    }
    const double t2 = w > config.tol ? -s / w : std::numeric_limits<double>::infinity();
    const double t = t2 < t1 ? t2 : t1;
    if (!std::isfinite(t)) {
      stop(false);
      return;
    }
    for (Eigen::Index j = 0; j < q; ++j) ws.u_[static_cast<std::size_t>(j)] -= t * ws.step_r_[j];
    for (Eigen::Index i = 0; i < n(); ++i) ws.x_[i] += t * ws.z_[i];
    pending += t;
    if (std::isinf(t2) || t != t2) {
      require(drop_at != kNoViolatedRow, "partial step requires a drop index");
      drop(drop_at);
      // The rotations of the drop touch columns drop_at .. q − 1 of J.
      stale_begin = drop_at;
      stale_end = static_cast<std::size_t>(q);
      s += t * w;
      return;
    }
    add(p, pending);
    ++added;
    p = kNoViolatedRow;
  }

  // The whole solve, alone.
  [[gnu::always_inline]] IclsStatus run(std::span<const double> y) {
    start(y);
    while (ready()) {
      begin_step();
      for (Eigen::Index i = q - 1; i >= 0; --i) {
        next_piece();
        substitute(i);
      }
      finish_step();
    }
    return status;
  }

  // Removes the active constraint at list position `l` and restores the
  // triangular R (and the matching columns of J) by Givens rotations.
  [[gnu::always_inline]] void drop(std::size_t position) {
    const Eigen::Index q = static_cast<Eigen::Index>(ws.active_.size());
    const Eigen::Index l = static_cast<Eigen::Index>(position);
    ws.eligible_[ws.active_[position]] = icls_detail::kEligible;
    ws.active_.erase(ws.active_.begin() + l);
    ws.u_.erase(ws.u_.begin() + l);
    for (Eigen::Index i = 0; i < q; ++i)
      for (Eigen::Index c = l + 1; c < q; ++c) ws.r_(i, c - 1) = ws.r_(i, c);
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
      icls_detail::rotate_columns(ws.j_, i, i + 1, n(), gamma, sigma);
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
      icls_detail::rotate_columns(ws.j_, j - 1, j, n(), gamma, sigma);
    }
    for (Eigen::Index i = 0; i <= q; ++i) ws.r_(i, q) = ws.d_[i];
    ws.active_.push_back(p);
    ws.eligible_[p] = 0;
    ws.u_.push_back(multiplier);
  }

};

}  // namespace orvane
