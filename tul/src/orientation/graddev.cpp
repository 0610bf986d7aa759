/*
 * Reads the 3x3 tensor of one voxel from a gradient-deviation field. Values are stored nine per
 * voxel in row-major order, with voxels in C order over (i, j, k). When the field holds
 * deviations, the identity is added.
 */
#include "tul/graddev.hpp"

#include <cstdint>

#include "tul/internal_failure.hpp"

namespace tul {

namespace {

// a·b + c, or false when it does not fit in a size.
bool multiply_add(std::size_t a, std::size_t b, std::size_t c, std::size_t& out) {
  if (a != 0 && b > (SIZE_MAX - c) / a) return false;
  out = a * b + c;
  return true;
}

}  // namespace

Eigen::Matrix3d graddev_tensor_at(const GradDevField& field, std::size_t i, std::size_t j, std::size_t k) {
  std::size_t row = 0, voxel = 0, first = 0, end = 0;
  // Each offset is overflow-checked. With ny = 4 and nz = 5, voxel (1, 2, 3) is number 33, and its
  // values span 297 to 305.
  const bool fits = multiply_add(i, field.ny, j, row) && multiply_add(row, field.nz, k, voxel) &&
                    multiply_add(voxel, 9, 0, first) && multiply_add(voxel, 9, 9, end);
  require(fits && end <= field.values.size(), "gradient-deviation voxel lies beyond the field's values");
  Eigen::Matrix3d m;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) m(r, c) = static_cast<double>(field.values[first + 3 * r + c]);
  }
  if (field.holds_deviations) {
    for (int d = 0; d < 3; ++d) m(d, d) += 1.0;
  }
  return m;
}

}  // namespace tul
