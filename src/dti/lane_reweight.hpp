#pragma once
// The element-wise steps of a reweighting for several voxels at once, one
// voxel per vector lane, everything stored volume by volume (the value of
// voxel l at volume i at [i·lanes + l]). Each lane runs exactly the
// operations, in exactly the order, of the one-voxel reweighting (the
// prediction summed in column order, the residual and its magnitude, the
// Geman–McClure weights), so a voxel's values have the same bits whatever
// the lane width and whatever its neighbours hold.
#include <cstddef>
#include <cstdint>

#include "dti/design_matrix.hpp"

namespace orvane {

// For `lanes` voxels (2, 4 or 8, at most solve_lane_width()) with
// coefficients `beta` (coefficient j of lane l at [j·lanes + l]) and log
// signals `y`: residual = y − A·β, and its magnitude |residual|. Returns a
// mask with bit l set where a residual of lane l is NaN.
std::uint32_t lane_residuals(std::size_t lanes, const DesignMatrix& design, const double* beta, const double* y,
                    double* residual, double* magnitude);

// For the lanes whose bit is set in `pending`, none of whose n magnitudes
// is NaN, with hint[l] not NaN: the k-th smallest magnitude (from 0) when it
// is the hint itself (the hint returned), or the nearest magnitude below or
// above it, as kth_smallest finds it. Returns the mask of the lanes so
// resolved, their answers at answer[l]; the others need the full search.
std::uint32_t lane_medians_near_hints(std::size_t lanes, std::size_t n, std::size_t k, const double* magnitude,
                                      const double* hint, std::uint32_t pending, double* answer);

// For the lanes whose bit is set in `update`, with σ² of lane l at
// sigma2[l]: robust = (σ²/(r² + σ²))² and weight = robust · base, for the
// n volumes. The other lanes keep their robust weights and weights.
void lane_robust_weights(std::size_t lanes, std::size_t n, const double* sigma2, std::uint32_t update,
                         const double* residual, const double* base, double* robust, double* weight);

}  // namespace orvane
