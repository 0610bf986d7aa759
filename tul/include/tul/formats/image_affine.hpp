#pragma once
// The voxel sizes that the image writers derive from a row-major 4x4
// voxel-to-world matrix.
#include <array>
#include <cmath>
#include <cstddef>

namespace tul {

// A voxel-to-world matrix held row by row; column j of the upper 3x3 block is
// the world step of voxel axis j, column 3 the translation.
using RowMajorAffine = std::array<double, 16>;

inline double affine_entry(const RowMajorAffine& a, std::size_t row, std::size_t col) { return a[row * 4 + col]; }

// The length of column j over the upper three rows, summed in this order so
// that every writer states the same voxel size to the last bit.
inline double affine_column_norm(const RowMajorAffine& a, std::size_t j) {
  const double x = affine_entry(a, 0, j);
  const double y = affine_entry(a, 1, j);
  const double z = affine_entry(a, 2, j);
  return std::sqrt((x * x + y * y) + z * z);
}

}  // namespace tul
