#include "solver/fista.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/SVD>

#include "core/internal_failure.hpp"

namespace orvane {

namespace {

constexpr double kMinLipschitz = 2.220446049250313e-16;  // 2⁻⁵²
constexpr double kMinNorm = 1e-12;

// The largest singular value, NaN values ignored. A design with a
// non-finite entry has no meaningful decomposition; it counts as 0.
double largest_singular_value(const Eigen::MatrixXd& design) {
  if (!design.allFinite()) return 0.0;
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
  const Eigen::MatrixXd& h = solver.design;
  const Eigen::MatrixXd& ht = solver.design_t;
  require(design.rows() == h.rows() && design.cols() == h.cols(), "design must be the solver's own");
  require(y.size() == static_cast<std::size_t>(h.rows()), "signal length must equal the design's row count");
  const Eigen::Index m = h.rows();
  const Eigen::Index n = h.cols();
  const Eigen::Map<const Eigen::VectorXd> signal(y.data(), m);

  auto& s = solver.scratch;
  s.x.resize(n);
  s.z.resize(n);
  s.next.resize(n);
  s.gradient.resize(n);
  s.fitted.resize(m);

  if (warm_start && warm_start->size() == static_cast<std::size_t>(n)) {
    for (Eigen::Index j = 0; j < n; ++j) s.x[j] = (*warm_start)[static_cast<std::size_t>(j)];
  } else {
    s.x.setZero();
  }
  s.z = s.x;
  const double step = 1.0 / solver.lipschitz;
  const double theta = step * solver.alpha;
  double t = 1.0;
  std::uint32_t k = 0;
  bool converged = false;

  while (k < solver.max_iter) {
    // Gradient step from the extrapolated point z.
    s.fitted.noalias() = h * s.z;
    s.fitted -= signal;
    s.gradient.noalias() = ht * s.fitted;
    s.gradient *= solver.scale;
    s.gradient *= step;
    for (Eigen::Index j = 0; j < n; ++j) {
      const double v = s.z[j] - s.gradient[j];
      // Soft threshold; a NaN falls through both tests to 0.
      double shrunk = v > theta ? v - theta : (v < -theta ? v + theta : 0.0);
      if (solver.non_negative) shrunk = std::max(shrunk, 0.0);
      s.next[j] = shrunk;
    }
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

std::vector<SolverVoxelFit> fista_path(Fista& solver, const Eigen::MatrixXd& design, std::span<const double> y,
                                       std::span<const double> weights) {
  std::vector<SolverVoxelFit> fits(weights.size());
  for (std::size_t i = 0; i < weights.size(); ++i) {
    solver.alpha = weights[i];
    std::optional<std::span<const double>> warm;
    if (i > 0) warm = std::span<const double>(fits[i - 1].coefficients);
    fista_solve(solver, design, y, warm, fits[i]);
  }
  return fits;
}

}  // namespace orvane
