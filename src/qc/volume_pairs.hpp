#pragma once
// Pearson correlations of many pairs of volumes of a borrowed series in two
// walks of the data, each correlation equal to the last bit to the two-pass
// computation over the listed voxels.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "qc/dwi_views.hpp"
#include "qc/pairing.hpp"

namespace orvane {

// The voxels a correlation walks, as byte offsets of their first volume, in
// list order; optionally with a subset of them (a mask's voxels) whose
// correlations are measured in the same walk.
struct VoxelWalk {
  std::vector<std::ptrdiff_t> offsets;
  std::vector<std::uint8_t> in_subset;  // one flag per listed voxel when with_subset
  bool with_subset = false;
  // Where each plane of the first axis begins in the list (x = 0 .. X - 1),
  // then the list's length.
  std::vector<std::size_t> plane_start;
};

VoxelWalk voxel_walk(const DataView& data, const std::optional<MaskView>& mask);
// Every voxel of the grid, with the mask's voxels as the subset.
VoxelWalk voxel_walk_with_subset(const DataView& data, const MaskView& subset);

struct PairCorrelations {
  std::vector<double> all;     // one per pair, over every listed voxel
  std::vector<double> subset;  // one per pair over the subset; empty without one
};

// The correlation of every pair over the walk and over its subset. Each
// running sum is taken in list order by one task, block of voxels after
// block, so no value depends on the thread count.
PairCorrelations correlate_volume_pairs(const DataView& data, const VoxelWalk& walk,
                                        std::span<const VolumePair> pairs);

}  // namespace orvane
