#pragma once
// How the lasso weight α is chosen per voxel: a fixed weight, a fraction of
// the voxel's largest useful weight (`alpha_max`), or the best point of a
// geometric path of weights.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "solver/fista.hpp"

namespace orvane {

// A geometric path of n weights from alpha_max down to eps·alpha_max.
struct AlphaPath {
  std::size_t n = 20;
  double eps = 0.001;
};

struct AlphaStrategy {
  struct Fixed {
    double alpha;
  };
  // The weight is ratio · alpha_max of the voxel.
  struct AlphaMaxRatio {
    double ratio;
  };
  // The path point of smallest Bayesian information criterion.
  struct PathBic {
    AlphaPath path;
  };
  // The largest path weight whose residual stays within (1 + slack) times
  // that of a ridge reference fit; resolved by the SHORE fit driver.
  struct PathL2Anchored {
    AlphaPath path;
    double slack;
  };
  std::variant<Fixed, AlphaMaxRatio, PathBic, PathL2Anchored> choice;
};

// The result of resolving a strategy for one voxel.
struct L1VoxelFit {
  std::vector<double> coefficients;
  double alpha = 0.0;  // the weight chosen
  double residual_l2 = 0.0;
  double bic = 0.0;
  std::uint32_t iterations = 0;
  bool converged = false;
};

// max_j |(Hᵀy)_j| / m: the smallest weight whose solution from zero is zero.
// NaN entries are skipped (a y holding NaN gives 0); 0 for a design
// without rows.
double alpha_max(const Eigen::MatrixXd& design, std::span<const double> y);

// n weights from alpha_max down to eps·alpha_max, geometrically spaced,
// largest first. Needs n ≥ 2, alpha_max > 0 and 0 < eps < 1.
std::vector<double> log_path(double alpha_max, std::size_t n, double eps);

// Bayesian information criterion of a fit with m signal values:
// nnz·ln m + m·ln(max(residual², 2⁻¹⁰²²)/m); a NaN coefficient counts as
// non-zero and a NaN residual as the floor.
double lasso_bic(std::span<const double> coefficients, double residual_l2, std::size_t m);

// Chooses the weight by the strategy and fits the voxel with it. `design`
// is the matrix the solver was built from. `PathL2Anchored` needs a ridge
// reference and is not resolved here.
L1VoxelFit resolve(const AlphaStrategy& strategy, Fista& solver, const Eigen::MatrixXd& design,
                   std::span<const double> y);

}  // namespace orvane
