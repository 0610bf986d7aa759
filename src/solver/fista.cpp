#include "solver/fista.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/SVD>

#include "core/internal_failure.hpp"
#include "solver/fista_kernels.hpp"
#include "tul/eigen_blocking.hpp"

namespace orvane {

namespace {

constexpr double kMinLipschitz = 2.220446049250313e-16;  // 2⁻⁵²
constexpr double kMinNorm = 1e-12;

// The largest singular value, NaN values ignored. A design with a
// non-finite entry has no meaningful decomposition; it counts as 0.
double largest_singular_value(const Eigen::MatrixXd& design) {
  if (!design.allFinite()) return 0.0;
  tul::fix_eigen_blocking();
  const Eigen::BDCSVD<Eigen::MatrixXd> svd(design);
  double largest = 0.0;
  for (Eigen::Index i = 0; i < svd.singularValues().size(); ++i) {
    const double s = svd.singularValues()[i];
    if (s > largest) largest = s;
  }
  return largest;
}

double norm(const Eigen::VectorXd& v) {
  double sum = 0.0;
  for (Eigen::Index i = 0; i < v.size(); ++i) sum += v[i] * v[i];
  return std::sqrt(sum);
}

// HᵀH, each entry summed over the rows in order; exactly symmetric.
Eigen::MatrixXd gram_of(const Eigen::MatrixXd& h) {
  const Eigen::Index m = h.rows();
  const Eigen::Index n = h.cols();
  Eigen::MatrixXd gram(n, n);
  for (Eigen::Index j = 0; j < n; ++j) {
    const double* right = h.data() + j * m;
    for (Eigen::Index i = 0; i <= j; ++i) {
      const double* left = h.data() + i * m;
      double sum = 0.0;
      for (Eigen::Index r = 0; r < m; ++r) sum += left[r] * right[r];
      gram(i, j) = sum;
      gram(j, i) = sum;
    }
  }
  return gram;
}

// Hᵀy, each entry summed over the rows in order.
void correlate(const Eigen::MatrixXd& h, std::span<const double> y, Eigen::VectorXd& out) {
  const Eigen::Index m = h.rows();
  out.resize(h.cols());
  for (Eigen::Index j = 0; j < h.cols(); ++j) {
    const double* column = h.data() + j * m;
    double sum = 0.0;
    for (Eigen::Index r = 0; r < m; ++r) sum += column[r] * y[static_cast<std::size_t>(r)];
    out[j] = sum;
  }
}

// Soft threshold of v at θ; a NaN falls through both tests to 0.
inline double shrink(double v, double theta, bool non_negative) {
  double shrunk = v > theta ? v - theta : (v < -theta ? v + theta : 0.0);
  if (non_negative) shrunk = std::max(shrunk, 0.0);
  return shrunk;
}

// The iterations of one solve from the start in s.x (= s.z); returns the
// iteration count and whether the relative change fell below tol. The
// gradient comes from the Gram matrix and s.correlation = Hᵀy.
std::uint32_t iterate_gram(Fista& solver, bool& converged) {
  auto& s = solver.scratch;
  const Eigen::Index n = solver.gram.cols();
  const double step = 1.0 / solver.lipschitz;
  const double theta = step * solver.alpha;
  double t = 1.0;
  std::uint32_t k = 0;
  converged = false;
  // The listed columns are support[0, listed): the non-zero entries of z,
  // NaN included; a zero entry would only add signed zeros.
  s.support.resize(static_cast<std::size_t>(n) + 8);
  std::uint32_t* const support = s.support.data();
  std::size_t listed = 0;
  for (Eigen::Index j = 0; j < n; ++j) {
    support[listed] = static_cast<std::uint32_t>(j);
    listed += s.z[j] != 0.0 ? 1 : 0;
  }

  while (k < solver.max_iter) {
    // Gradient step from the extrapolated point z: HᵀH·z over the non-zero
    // entries of z, less Hᵀy.
    gram_product(solver.gram.data(), static_cast<std::size_t>(n), s.z.data(),
                 std::span<const std::uint32_t>(support, listed), s.gradient.data());
    const double t_next = (std::sqrt(4.0 * t * t + 1.0) + 1.0) * 0.5;
    const double momentum = (t - 1.0) / t_next;
    // The new iterate and the next extrapolated point; the sums of the
    // stopping test are taken in interleaved parts (the same test, rounded
    // differently from a running sum).
    const LassoSums sums = lasso_step({solver.scale, step, theta, momentum, solver.non_negative},
                                      static_cast<std::size_t>(n), s.gradient.data(), s.correlation.data(),
                                      s.x.data(), s.z.data(), s.next.data(), support);
    listed = sums.listed;
    ++k;
    // Relative change of the iterate.
    converged = std::sqrt(sums.change) / std::max(std::sqrt(sums.size), kMinNorm) < solver.tol;
    s.x.swap(s.next);
    if (converged) break;
    t = t_next;
  }
  return k;
}

// The same from the literal gradient Hᵀ(Hz − y).
std::uint32_t iterate_literal(Fista& solver, const Eigen::Map<const Eigen::VectorXd>& signal, bool& converged) {
  auto& s = solver.scratch;
  const Eigen::MatrixXd& h = solver.design;
  const Eigen::MatrixXd& ht = solver.design_t;
  const Eigen::Index n = h.cols();
  const double step = 1.0 / solver.lipschitz;
  const double theta = step * solver.alpha;
  double t = 1.0;
  std::uint32_t k = 0;
  converged = false;

  while (k < solver.max_iter) {
    // Gradient step from the extrapolated point z.
    s.fitted.noalias() = h * s.z;
    s.fitted -= signal;
    s.gradient.noalias() = ht * s.fitted;
    s.gradient *= solver.scale;
    s.gradient *= step;
    for (Eigen::Index j = 0; j < n; ++j) s.next[j] = shrink(s.z[j] - s.gradient[j], theta, solver.non_negative);
    const double t_next = (std::sqrt(4.0 * t * t + 1.0) + 1.0) * 0.5;
    const double momentum = (t - 1.0) / t_next;
    for (Eigen::Index j = 0; j < n; ++j) s.z[j] = s.next[j] + momentum * (s.next[j] - s.x[j]);
    ++k;
    // Relative change of the iterate; s.x still holds the previous one.
    double change = 0.0;
    for (Eigen::Index j = 0; j < n; ++j) {
      const double d = s.next[j] - s.x[j];
      change += d * d;
    }
    converged = std::sqrt(change) / std::max(norm(s.next), kMinNorm) < solver.tol;
    s.x.swap(s.next);
    if (converged) break;
    t = t_next;
  }
  return k;
}

// One solve; with `correlated`, s.correlation already holds Hᵀy of this y.
void solve(Fista& solver, const Eigen::MatrixXd& design, std::span<const double> y,
           std::optional<std::span<const double>> warm_start, SolverVoxelFit& fit, bool correlated) {
  const Eigen::MatrixXd& h = solver.design;
  require(design.rows() == h.rows() && design.cols() == h.cols(), "design must be the solver's own");
  require(y.size() == static_cast<std::size_t>(h.rows()), "signal length must equal the design's row count");
  const Eigen::Index m = h.rows();
  const Eigen::Index n = h.cols();
  const Eigen::Map<const Eigen::VectorXd> signal(y.data(), m);
  const bool use_gram = solver.gram.rows() == n && solver.gram.cols() == n;

  auto& s = solver.scratch;
  s.x.resize(n);
  s.z.resize(n);
  s.next.resize(n);
  s.gradient.resize(n);
  s.fitted.resize(m);
  if (use_gram && !correlated) correlate(h, y, s.correlation);
  require(!use_gram || s.correlation.size() == n, "Hᵀy holds one value per coefficient");

  if (warm_start && warm_start->size() == static_cast<std::size_t>(n)) {
    for (Eigen::Index j = 0; j < n; ++j) s.x[j] = (*warm_start)[static_cast<std::size_t>(j)];
  } else {
    s.x.setZero();
  }
  s.z = s.x;
  bool converged = false;
  const std::uint32_t k = use_gram ? iterate_gram(solver, converged) : iterate_literal(solver, signal, converged);

  s.fitted.noalias() = h * s.x;
  double sum = 0.0;
  for (Eigen::Index i = 0; i < m; ++i) {
    const double r = signal[i] - s.fitted[i];
    sum += r * r;
  }
  fit.coefficients.assign(s.x.data(), s.x.data() + n);
  fit.residual_l2 = std::sqrt(sum);
  fit.alpha = solver.alpha;
  fit.iterations = k;
  fit.regularization_kind = kRegularizationL1;
  fit.converged = converged;
}

}  // namespace

Fista fista_new(Eigen::MatrixXd design, double alpha, std::uint32_t max_iter, double tol, bool non_negative) {
  require(design.rows() > 0, "the lasso solver needs a design with at least one row");
  Fista solver;
  solver.design_t = design.transpose();
  solver.scale = 1.0 / static_cast<double>(design.rows());
  const double sigma = largest_singular_value(design);
  const double lipschitz = sigma * sigma * solver.scale;
  // A NaN product fails the comparison and also takes the floor.
  solver.lipschitz = lipschitz > kMinLipschitz ? lipschitz : kMinLipschitz;
  if (design.allFinite()) solver.gram = gram_of(design);
  solver.design = std::move(design);
  solver.alpha = alpha;
  solver.tol = tol;
  solver.max_iter = max_iter;
  solver.non_negative = non_negative;
  return solver;
}

SolverVoxelFit fista_solve(Fista& solver, const Eigen::MatrixXd& design, std::span<const double> y,
                           std::optional<std::span<const double>> warm_start) {
  SolverVoxelFit fit;
  fista_solve(solver, design, y, warm_start, fit);
  return fit;
}

void fista_solve(Fista& solver, const Eigen::MatrixXd& design, std::span<const double> y,
                 std::optional<std::span<const double>> warm_start, SolverVoxelFit& fit) {
  solve(solver, design, y, warm_start, fit, false);
}

std::vector<SolverVoxelFit> fista_path(Fista& solver, const Eigen::MatrixXd& design, std::span<const double> y,
                                       std::span<const double> weights) {
  std::vector<SolverVoxelFit> fits(weights.size());
  // Hᵀy once for the whole path: every weight solves the same signal.
  const bool use_gram = solver.gram.size() > 0;
  if (use_gram) {
    require(y.size() == static_cast<std::size_t>(solver.design.rows()), "signal length must equal the design's row count");
    correlate(solver.design, y, solver.scratch.correlation);
  }
  for (std::size_t i = 0; i < weights.size(); ++i) {
    solver.alpha = weights[i];
    std::optional<std::span<const double>> warm;
    if (i > 0) warm = std::span<const double>(fits[i - 1].coefficients);
    solve(solver, design, y, warm, fits[i], use_gram);
  }
  return fits;
}

}  // namespace orvane
