#pragma once
// Gradient-deviation fields: for every voxel the 3×3 matrix L by which the
// scanner's actual diffusion gradients differ from the nominal ones
// (gradient non-linearity). The tensor fit can correct each voxel's
// b-values and directions with it.
#include <cstddef>
#include <vector>

#include <Eigen/Core>

namespace tul {

struct GradDevField {
  // Nine values per voxel, voxel after voxel in grid order: voxel (i, j, k)
  // is number v = (i·ny + j)·nz + k and owns values 9v … 9v + 8, its matrix
  // row by row.
  std::vector<float> values;
  std::size_t nx = 0;
  std::size_t ny = 0;
  std::size_t nz = 0;
  // True when the stored matrices are deviations from the identity (L − I),
  // false when they are L itself.
  bool holds_deviations = false;
};

// The matrix L of voxel (i, j, k), widened to double (the identity added
// when the field holds deviations). The coordinates are not checked one by
// one; a voxel whose values lie beyond the stored ones (or whose position
// overflows) is a broken invariant (InternalFailure).
Eigen::Matrix3d graddev_tensor_at(const GradDevField& field, std::size_t i, std::size_t j, std::size_t k);

}  // namespace tul
