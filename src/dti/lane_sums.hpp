#pragma once
// The sums of the weighted normal equations for several voxels at once, one
// voxel per vector lane. Each lane runs exactly the operations, in exactly
// the order, of the one-voxel solve (two interleaved partial sums over the
// even and odd volumes, then the odd last volume), so a voxel's sums have
// the same bits whatever the lane width and whatever its neighbours hold.
#include <cstddef>
#include <cstdint>

#include "dti/design_matrix.hpp"

namespace orvane {

// The widest lane count this build supports.
inline constexpr std::size_t kMaxSolveLanes = 8;

// The lane count the processor runs best: 8, 4 or 2.
std::size_t solve_lane_width();

// For `lanes` voxels (2, 4 or 8, at most what the processor supports: see
// solve_lane_width) with log signals `y` and weights `w` stored volume by
// volume (the value of voxel l at volume i at [i·lanes + l]):
// `lower` receives the 28 entries of the lower triangle of Aᵀ·W·A in the
// order solve_normal_sums reads them, and `rhs` the 7 entries of
// Aᵀ·(w ∘ y), entry s of voxel l at [s·lanes + l].
void weighted_normal_sums_lanes(std::size_t lanes, const DesignMatrix& design, const double* y, const double* w,
                                double* lower, double* rhs);

// The same sums after a reweighting: first the robust weights and weights
// of the lanes whose bit is set in `update`, exactly as
// lane_robust_weights(lanes, n, sigma2, update, residual, base, robust, w)
// sets them (the other lanes keep theirs), formed volume by volume in the
// pass that first uses them, so that their divisions overlap the sums.
void reweighted_normal_sums_lanes(std::size_t lanes, const DesignMatrix& design, const double* y,
                                  const double* residual, const double* base, const double* sigma2,
                                  std::uint32_t update, double* robust, double* w, double* lower, double* rhs);

}  // namespace orvane
