#pragma once
// Masked voxel lists: the voxels of a grid in a fixed order, x outermost and
// z innermost, restricted to a mask when there is one.
#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "core/array.hpp"

namespace orvane {

using Voxel = std::array<std::size_t, 3>;

std::vector<Voxel> masked_voxels(const StridedView<bool, 3>& mask);

// A lazy walk over the voxels of `grid`, or over the true voxels of `mask`.
class MaskedVoxelIter {
 public:
  MaskedVoxelIter(const Shape<3>& grid, std::optional<StridedView<bool, 3>> mask);
  explicit MaskedVoxelIter(const NdArray<bool, 3>& owned_mask);

  // The next voxel, or nothing when the walk is over.
  std::optional<Voxel> next();
  std::vector<Voxel> collect();

 private:
  bool keep(const Voxel& v) const;
  void advance();
  Shape<3> grid_;
  std::optional<StridedView<bool, 3>> mask_;
  Voxel at_{0, 0, 0};
  bool done_ = false;
};

inline MaskedVoxelIter masked_voxel_iter(const Shape<3>& grid, std::optional<StridedView<bool, 3>> mask) {
  return MaskedVoxelIter(grid, mask);
}
inline MaskedVoxelIter masked_voxel_iter_owned(const NdArray<bool, 3>& mask) { return MaskedVoxelIter(mask); }

}  // namespace orvane
