#pragma once
// The parallel phase of the SHORE fit: one record per listed voxel, in list
// order whatever the thread count. Solvers are shared read-only; each worker
// keeps its own signal buffer and, for the lasso, its own solver copy. The
// ridge fit solves its voxels in groups side by side (TikhonovLanes), each
// with the bits of its lone solve.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "inputs/dwi_input.hpp"
#include "inputs/voxels.hpp"
#include "solver/alpha.hpp"
#include "solver/fista.hpp"
#include "solver/nonneg.hpp"
#include "solver/tikhonov.hpp"

namespace orvane {

// A ridge or non-negative voxel fit.
struct ShoreVoxelRecord {
  Voxel voxel{};
  std::vector<double> coefficients;
  float r2 = 0.0f;
  float residual_l2 = 0.0f;
  std::uint32_t iterations = 0;
  std::uint8_t regularization_kind = 0;
};

// A lasso voxel fit.
struct ShoreL1VoxelRecord {
  Voxel voxel{};
  std::vector<double> coefficients;
  double alpha = 0.0;
  double bic = 0.0;
  float r2 = 0.0f;
  float residual_l2 = 0.0f;
  std::uint32_t iterations = 0;
  float rss_l2 = 0.0f;  // squared residual of the ridge reference (anchored path only)
};

// The anchored path for one voxel: the largest path weight whose squared
// residual stays within (1 + slack) times that of the ridge reference.
struct AnchoredVoxelFit {
  L1VoxelFit fit;
  double rss_ref = 0.0;  // squared residual norm of the ridge reference
};
AnchoredVoxelFit resolve_with_l2_ref(const AlphaStrategy::PathL2Anchored& strategy, Fista& solver,
                                     const Tikhonov& reference, const Eigen::MatrixXd& design,
                                     std::span<const double> y);

std::vector<ShoreVoxelRecord> fit_tikhonov_voxels(const Tikhonov& solver, const Eigen::MatrixXd& design,
                                                  const DwiInput& input, std::span<const Voxel> voxels);
std::vector<ShoreVoxelRecord> fit_nonneg_voxels(const ShoreIclsSolver& solver, const DwiInput& input,
                                                std::span<const Voxel> voxels);
// `Fixed`, `AlphaMaxRatio` and `PathBic`.
std::vector<ShoreL1VoxelRecord> fit_l1_voxels(const AlphaStrategy& strategy, const Fista& solver,
                                              const Eigen::MatrixXd& design, const DwiInput& input,
                                              std::span<const Voxel> voxels);
std::vector<ShoreL1VoxelRecord> fit_l1_anchored_voxels(const AlphaStrategy::PathL2Anchored& strategy,
                                                       const Fista& solver, const Tikhonov& reference,
                                                       const Eigen::MatrixXd& design, const DwiInput& input,
                                                       std::span<const Voxel> voxels);

}  // namespace orvane
