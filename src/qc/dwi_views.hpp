#pragma once
// What the DWI quality checks share: the shape check of a borrowed series
// against its gradient table and mask, and the voxels they walk.
#include <cstddef>
#include <optional>
#include <vector>

#include "core/array.hpp"
#include "core/core_error.hpp"
#include "inputs/voxels.hpp"

namespace orvane {

using DataView = StridedView<float, 4>;  // (X, Y, Z, N), borrowed
using MaskView = StridedView<bool, 3>;   // (X, Y, Z), borrowed

// The volume count first, then the mask grid; both as `Dimension` errors.
CoreResult<Ok> check_dwi_shapes(const DataView& data, std::size_t table_volumes,
                                const std::optional<MaskView>& mask);
// The mask grid alone (the outlier-slice test has no gradient table).
CoreResult<Ok> check_mask_shape(const DataView& data, const std::optional<MaskView>& mask);

// Every voxel of the grid, or the mask's true voxels; x outermost, z innermost.
std::vector<Voxel> voxels_in_optional_mask(const Shape<3>& grid, const std::optional<MaskView>& mask);

inline Shape<3> spatial_shape(const DataView& data) { return {data.shape(0), data.shape(1), data.shape(2)}; }

}  // namespace orvane
