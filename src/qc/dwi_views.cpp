/*
 * Checks a borrowed DWI series against its gradient table's volume count and an optional mask
 * grid, reporting any mismatch as a Dimension error, and lists the voxels the quality checks walk.
 */
#include "qc/dwi_views.hpp"

#include "inputs/dwi_input.hpp"

namespace orvane {

CoreResult<Ok> check_mask_shape(const DataView& data, const std::optional<MaskView>& mask) {
  if (mask) {
    if (auto message = check_mask_grid(mask->shape(), data.shape())) return unexpected(CoreError::dimension(*message));
  }
  return Ok{};
}

CoreResult<Ok> check_dwi_shapes(const DataView& data, std::size_t table_volumes,
                                const std::optional<MaskView>& mask) {
  // The count is checked first, so a series failing both checks reports the count.
  if (auto message = check_volume_count(data.shape(3), table_volumes)) {
    return unexpected(CoreError::dimension(*message));
  }
  return check_mask_shape(data, mask);
}

std::vector<Voxel> voxels_in_optional_mask(const Shape<3>& grid, const std::optional<MaskView>& mask) {
  return masked_voxel_iter(grid, mask).collect();
}

}  // namespace orvane
