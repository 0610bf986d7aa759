/*
 * Picks the lasso weight for one voxel and runs the FISTA solver with it. resolve dispatches on
 * the strategy: a fixed weight is used as given, and a ratio is scaled by the voxel's alpha_max. A
 * path is built by log_path, solved with fista_path and judged point by point by lasso_bic. A
 * voxel whose alpha_max is zero is not solved and gets all-zero coefficients. Single solves
 * overwrite the solver's alpha, so the call changes the solver passed in.
 */
#include "solver/alpha.hpp"

#include <cmath>
#include <type_traits>

#include "core/internal_failure.hpp"

namespace orvane {

namespace {

// This is the smallest normal double. Flooring the squared residual here keeps the logarithm
// finite, so a perfect fit with zero residual scores m·ln(2⁻¹⁰²²/m) instead of −∞.
constexpr double kMinRss = 2.2250738585072014e-308;  // 2⁻¹⁰²²

L1VoxelFit from_solve(SolverVoxelFit&& fit, std::size_t m) {
  L1VoxelFit out;
  // The score is taken before the next line moves the coefficients out; after the move it would
  // read a moved-from vector.
  out.bic = lasso_bic(fit.coefficients, fit.residual_l2, m);
  out.coefficients = std::move(fit.coefficients);
  out.alpha = fit.alpha;
  out.residual_l2 = fit.residual_l2;
  out.iterations = fit.iterations;
  out.converged = fit.converged;
  return out;
}

// A voxel whose signal gives no useful weight: nothing to fit.
L1VoxelFit zero_fit(std::size_t n) {
  // Alpha, residual, score and iterations stay at their zero defaults; converged is set because
  // nothing was iterated.
  L1VoxelFit out;
  out.coefficients.assign(n, 0.0);
  out.converged = true;
  return out;
}

L1VoxelFit single_solve(Fista& solver, double weight, const Eigen::MatrixXd& design, std::span<const double> y) {
  solver.alpha = weight;
  return from_solve(fista_solve(solver, design, y), y.size());
}

L1VoxelFit path_bic(const AlphaPath& path, Fista& solver, const Eigen::MatrixXd& design, std::span<const double> y) {
  const double a = alpha_max(design, y);
  if (a == 0.0) return zero_fit(static_cast<std::size_t>(design.cols()));
  const std::vector<double> weights = log_path(a, path.n, path.eps);
  std::vector<SolverVoxelFit> fits = fista_path(solver, design, y, weights);
  // The first strict minimum; NaN never compares less, so it is never
  // chosen, and with every value NaN the first point stays.
  std::size_t best = 0;
  double best_bic = lasso_bic(fits[0].coefficients, fits[0].residual_l2, y.size());
  for (std::size_t i = 1; i < fits.size(); ++i) {
    const double bic = lasso_bic(fits[i].coefficients, fits[i].residual_l2, y.size());
    // The second test lets a NaN first score be replaced: scores NaN, 5, 3 pick index 1, then
    // index 2.
    if (bic < best_bic || (std::isnan(best_bic) && !std::isnan(bic))) {
      best = i;
      best_bic = bic;
    }
  }
  L1VoxelFit out = from_solve(std::move(fits[best]), y.size());
  // The chosen path weight is recorded here, overriding whatever alpha the path solve reported.
  out.alpha = weights[best];
  return out;
}

}  // namespace

double alpha_max(const Eigen::MatrixXd& design, std::span<const double> y) {
  require(y.size() == static_cast<std::size_t>(design.rows()), "signal length must equal the design's row count");
  if (design.rows() == 0) return 0.0;
  double largest = 0.0;
  for (Eigen::Index j = 0; j < design.cols(); ++j) {
    const double* column = design.data() + j * design.rows();
    double dot = 0.0;
    for (Eigen::Index i = 0; i < design.rows(); ++i) dot += column[i] * y[static_cast<std::size_t>(i)];
    const double magnitude = std::abs(dot);
    if (magnitude > largest) largest = magnitude;  // NaN never compares greater
  }
  // For 2 rows with column dots 3 and −5, the largest magnitude is 5, which gives 5 / 2 = 2.5.
  return largest / static_cast<double>(design.rows());
}

std::vector<double> log_path(double alpha_max, std::size_t n, double eps) {
  require(n >= 2, "log_path requires n ≥ 2");
  require(alpha_max > 0.0, "log_path requires positive alpha_max");
  require(eps > 0.0 && eps < 1.0, "log_path requires 0 < eps < 1");
  const double top = std::log(alpha_max);
  const double bottom = std::log(eps * alpha_max);
  std::vector<double> weights(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double fraction = static_cast<double>(i) / static_cast<double>(n - 1);
    // With n = 3, eps = 0.01 and alpha_max = 1, the fractions 0, ½ and 1 give weights 1, 0.1 and
    // 0.01, equally spaced in logarithm.
    weights[i] = std::exp(top + fraction * (bottom - top));
  }
  return weights;
}

double lasso_bic(std::span<const double> coefficients, double residual_l2, std::size_t m) {
  std::size_t nonzero = 0;
  for (double c : coefficients) nonzero += (c != 0.0) ? 1 : 0;  // NaN != 0
  const double count = static_cast<double>(m);
  const double rss = residual_l2 * residual_l2;
  const double floored = rss > kMinRss ? rss : kMinRss;  // NaN takes the floor
  // With m = 10, two non-zero coefficients and residual 1, the score is 2·ln 10 + 10·ln 0.1 ≈ 4.61
  // − 23.03 = −18.42.
  return static_cast<double>(nonzero) * std::log(count) + count * std::log(floored / count);
}

L1VoxelFit resolve(const AlphaStrategy& strategy, Fista& solver, const Eigen::MatrixXd& design,
                   std::span<const double> y) {
  return std::visit(
      [&](const auto& s) -> L1VoxelFit {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, AlphaStrategy::Fixed>) {
          return single_solve(solver, s.alpha, design, y);
        } else if constexpr (std::is_same_v<S, AlphaStrategy::AlphaMaxRatio>) {
          const double a = alpha_max(design, y);
          if (a == 0.0) return zero_fit(static_cast<std::size_t>(design.cols()));
          return single_solve(solver, s.ratio * a, design, y);
        } else if constexpr (std::is_same_v<S, AlphaStrategy::PathBic>) {
          return path_bic(s.path, solver, design, y);
        } else {
          throw InternalFailure(
              "AlphaStrategy::PathL2Anchored requires a Tikhonov reference; call resolve_with_l2_ref(..) instead "
              "of resolve(..)");
        }
      },
      strategy.choice);
}

}  // namespace orvane
