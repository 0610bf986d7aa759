#pragma once
// The 7×7 weighted normal equations of several voxels solved at once, one
// voxel per vector lane. Each lane runs exactly the operations, in exactly
// the order, of the one-voxel solve (solve_normal_sums: the diagonal nudge,
// the in-place Cholesky factorisation, the reciprocal pivots, then forward
// and back substitution), so a voxel's coefficients have the same bits
// whatever the lane width and whatever its neighbours hold: a lane whose
// system is not positive definite, or holds NaN, fails alone.
#include <cstddef>
#include <cstdint>

namespace orvane {

// For `lanes` systems (2, 4 or 8, at most solve_lane_width()) with their
// sums laid out as weighted_normal_sums_lanes writes them (entry s of lane l
// at [s·lanes + l]): writes coefficient j of lane l to beta[j·lanes + l] and
// returns a mask with bit l set where lane l has a solution (where it has
// none, its coefficients are unspecified).
std::uint32_t solve_normal_sums_lanes(std::size_t lanes, const double* lower, const double* rhs, double* beta);

}  // namespace orvane
