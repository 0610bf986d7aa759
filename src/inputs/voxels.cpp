/*
 * Walks a 3-D grid like an odometer, z turning fastest, and yields every voxel or only those the
 * mask marks true. The constructor checks that the mask covers the grid and ends an empty grid at
 * once. next advances before testing, and collect drains whatever the walk has left.
 */
#include "inputs/voxels.hpp"

namespace orvane {

std::vector<Voxel> masked_voxels(const StridedView<bool, 3>& mask) {
  return MaskedVoxelIter(mask.shape(), mask).collect();
}

MaskedVoxelIter::MaskedVoxelIter(const Shape<3>& grid, std::optional<StridedView<bool, 3>> mask)
    : grid_(grid), mask_(mask) {
  require(!mask_ || mask_->shape() == grid_, "voxel walk: mask does not cover the grid");
  done_ = grid_[0] == 0 || grid_[1] == 0 || grid_[2] == 0;
}

MaskedVoxelIter::MaskedVoxelIter(const NdArray<bool, 3>& owned_mask)
    : MaskedVoxelIter(owned_mask.shape(), StridedView<bool, 3>(owned_mask)) {}

bool MaskedVoxelIter::keep(const Voxel& v) const { return !mask_ || (*mask_)(v[0], v[1], v[2]); }

void MaskedVoxelIter::advance() {
  if (++at_[2] < grid_[2]) return;
  at_[2] = 0;
  if (++at_[1] < grid_[1]) return;
  at_[1] = 0;
  if (++at_[0] < grid_[0]) return;
  done_ = true;
}

std::optional<Voxel> MaskedVoxelIter::next() {
  while (!done_) {
    const Voxel v = at_;
    // Because the walk advances before the mask test, a skipped voxel never stalls the loop, and
    // done_ is set only once the last voxel has been taken.
    advance();
    if (keep(v)) return v;
  }
  return std::nullopt;
}

std::vector<Voxel> MaskedVoxelIter::collect() {
  std::vector<Voxel> voxels;
  while (auto v = next()) voxels.push_back(*v);
  return voxels;
}

}  // namespace orvane
