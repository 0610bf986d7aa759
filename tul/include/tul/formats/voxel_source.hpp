#pragma once
// Where the image writers take their voxel values from: a callback that
// fills one voxel's channel values, so that an image can be written straight
// from the rows that hold it (a container's masked rows, a dense grid)
// without first building a dense copy.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>

namespace tul {

// The values of one voxel of a (X, Y, Z[, C]) image, the voxel given by its
// index in the last-axis-fastest order of the grid (channels excluded):
// fills `values` (C of them) and returns true, or returns false for a voxel
// of zeros.
using VoxelSource = std::function<bool(std::uint64_t voxel, std::span<float> values)>;

// The source of a dense image held last axis fastest, `channels` values per
// voxel; `values` must outlive it.
inline VoxelSource dense_voxel_source(std::span<const float> values, std::uint64_t channels) {
  return [values, channels](std::uint64_t voxel, std::span<float> out) {
    std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(voxel * channels), channels, out.begin());
    return true;
  };
}

}  // namespace tul
