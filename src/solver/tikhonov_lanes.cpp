#include "solver/tikhonov_lanes.hpp"

#include <cmath>

#include "core/internal_failure.hpp"
#include "core/lanes.hpp"

namespace orvane {

namespace {

constexpr std::size_t kLanes = kTikhonovLanes;
using lanes::Double2;
constexpr std::size_t kPairs = kLanes / 2;
static_assert(kLanes % 2 == 0, "lanes are held in pairs");

// The lanes of one value, held in registers as pairs.
struct Row {
  Double2 p[kPairs];
};

[[gnu::always_inline]] inline void zero(Row& r) {
  for (std::size_t q = 0; q < kPairs; ++q) r.p[q] = Double2{};
}

[[gnu::always_inline]] inline void load(Row& r, const double* src) {
  for (std::size_t q = 0; q < kPairs; ++q) lanes::load(r.p[q], src + 2 * q);
}

[[gnu::always_inline]] inline void store(double* dst, const Row& r) {
  for (std::size_t q = 0; q < kPairs; ++q) lanes::store(dst + 2 * q, r.p[q]);
}

// r += c·src, lane by lane, c first as in the lone solve.
[[gnu::always_inline]] inline void add_product(Row& r, double c, const double* src) {
  Double2 cc;
  lanes::splat(cc, c);
  for (std::size_t q = 0; q < kPairs; ++q) {
    Double2 v;
    lanes::load(v, src + 2 * q);
    r.p[q] += cc * v;
  }
}

// r −= c·src.
[[gnu::always_inline]] inline void subtract_product(Row& r, double c, const double* src) {
  Double2 cc;
  lanes::splat(cc, c);
  for (std::size_t q = 0; q < kPairs; ++q) {
    Double2 v;
    lanes::load(v, src + 2 * q);
    r.p[q] -= cc * v;
  }
}

// dst = r / d.
[[gnu::always_inline]] inline void store_quotient(double* dst, const Row& r, double d) {
  Double2 dd;
  lanes::splat(dd, d);
  for (std::size_t q = 0; q < kPairs; ++q) lanes::store(dst + 2 * q, r.p[q] / dd);
}

}  // namespace

TikhonovLanes::TikhonovLanes(const Tikhonov& solver)
    : y(static_cast<std::size_t>(solver.design.rows()) * kLanes, 0.0),
      coefficients(static_cast<std::size_t>(solver.design.cols()) * kLanes, 0.0) {}

void tikhonov_solve_lanes(const Tikhonov& solver, TikhonovLanes& lanes) {
  const Eigen::MatrixXd& h = solver.design;
  const Eigen::MatrixXd& ht = solver.design_t;
  const Eigen::MatrixXd& l = solver.factor;
  const Eigen::Index m = h.rows();
  const Eigen::Index n = h.cols();
  require(lanes.y.size() == static_cast<std::size_t>(m) * kLanes &&
              lanes.coefficients.size() == static_cast<std::size_t>(n) * kLanes,
          "lane buffers must be made for this solver");
  const double* y = lanes.y.data();
  double* x = lanes.coefficients.data();
  const auto at = [](auto* base, Eigen::Index i) { return base + static_cast<std::size_t>(i) * kLanes; };

  // a = Hᵀy: entry j sums H(i, j)·y[i] over i in order, from zero, as the
  // lone solve accumulates it (H and Hᵀ hold the same values; each loop
  // reads the one it walks along a column).
  for (Eigen::Index j = 0; j < n; ++j) {
    Row s;
    zero(s);
    for (Eigen::Index i = 0; i < m; ++i) add_product(s, h(i, j), at(y, i));
    store(at(x, j), s);
  }
  // L·w = a, then Lᵀ·x = w, in place, row by row as the lone solve.
  for (Eigen::Index i = 0; i < n; ++i) {
    Row s;
    load(s, at(x, i));
    for (Eigen::Index k = 0; k < i; ++k) subtract_product(s, l(i, k), at(x, k));
    store_quotient(at(x, i), s, l(i, i));
  }
  for (Eigen::Index i = n - 1; i >= 0; --i) {
    Row s;
    load(s, at(x, i));
    for (Eigen::Index k = i + 1; k < n; ++k) subtract_product(s, l(k, i), at(x, k));
    store_quotient(at(x, i), s, l(i, i));
  }

  Row sum;
  zero(sum);
  for (Eigen::Index i = 0; i < m; ++i) {
    Row fitted;
    zero(fitted);
    for (Eigen::Index j = 0; j < n; ++j) add_product(fitted, ht(j, i), at(x, j));
    Row yi;
    load(yi, at(y, i));
    for (std::size_t q = 0; q < kPairs; ++q) {
      const Double2 residual = yi.p[q] - fitted.p[q];
      sum.p[q] += residual * residual;
    }
  }
  double squares[kLanes];
  store(squares, sum);
  for (std::size_t v = 0; v < kLanes; ++v) lanes.residual_l2[v] = std::sqrt(squares[v]);
}

}  // namespace orvane
