/*
 * Checks graddev_tensor_at, which reads the 3×3 tensor of voxel (x, y, z) from a flat float array
 * holding nine values per voxel. Entries are read row-major and widened to double, and the
 * identity is added when the field holds deviations. Voxels are numbered (x·ny + y)·nz + z. A
 * voxel whose values run past the end of the array throws InternalFailure, but one coordinate
 * beyond its own axis is not rejected by itself.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include "tul/graddev.hpp"
#include "tul/internal_failure.hpp"

namespace tul {
namespace {

// Builds a zero-filled field of nine values per voxel, so zero values read back as the zero tensor
// or as the identity.
GradDevField field_of(std::size_t nx, std::size_t ny, std::size_t nz, bool deviations) {
  GradDevField field;
  field.nx = nx;
  field.ny = ny;
  field.nz = nz;
  field.holds_deviations = deviations;
  field.values.assign(9 * nx * ny * nz, 0.0f);
  return field;
}

TEST(GradDev, ZeroValuesAreZeroOrIdentity) {
  EXPECT_EQ(graddev_tensor_at(field_of(1, 1, 1, false), 0, 0, 0), Eigen::Matrix3d::Zero());
  EXPECT_EQ(graddev_tensor_at(field_of(1, 1, 1, true), 0, 0, 0), Eigen::Matrix3d::Identity());
}

TEST(GradDev, ValuesAreRowMajor) {
  GradDevField field = field_of(1, 1, 1, false);
  std::iota(field.values.begin(), field.values.end(), 1.0f);
  Eigen::Matrix3d expected;
  expected << 1, 2, 3, 4, 5, 6, 7, 8, 9;
  EXPECT_EQ(graddev_tensor_at(field, 0, 0, 0), expected);

  field.holds_deviations = true;
  expected.diagonal() += Eigen::Vector3d::Ones();
  EXPECT_EQ(graddev_tensor_at(field, 0, 0, 0), expected);
}

TEST(GradDev, VoxelsInGridOrderWidenedFromSinglePrecision) {
  GradDevField field = field_of(2, 3, 4, false);
  for (std::size_t v = 0; v < 24; ++v) {
    for (std::size_t e = 0; e < 9; ++e) field.values[9 * v + e] = static_cast<float>(v) + 0.1f * static_cast<float>(e);
  }
  // Voxel (1, 2, 3) is number (1·3 + 2)·4 + 3 = 23.
  const Eigen::Matrix3d m = graddev_tensor_at(field, 1, 2, 3);
  EXPECT_EQ(m(0, 0), static_cast<double>(23.0f));
  EXPECT_EQ(m(2, 1), static_cast<double>(23.0f + 0.1f * 7.0f));
  // Coordinates are not checked one by one: z = 4 on a grid of 4 reads the
  // next row's first voxel.
  EXPECT_EQ(graddev_tensor_at(field, 0, 0, 4), graddev_tensor_at(field, 0, 1, 0));
}

TEST(GradDev, VoxelBeyondTheValuesIsABrokenInvariant) {
  const GradDevField field = field_of(2, 3, 4, true);
  EXPECT_THROW(graddev_tensor_at(field, 2, 0, 0), InternalFailure);
  EXPECT_THROW(graddev_tensor_at(field, SIZE_MAX, SIZE_MAX, SIZE_MAX), InternalFailure);
  // Nine times this z comes close to SIZE_MAX, so the call must still throw instead of reading
  // some wrapped-around offset.
  EXPECT_THROW(graddev_tensor_at(field, 0, 0, SIZE_MAX / 9), InternalFailure);

  GradDevField short_field = field_of(1, 1, 2, false);
  // Leaves 17 values: the first voxel is complete, and the second is one value short.
  short_field.values.resize(9 + 8);  // the second voxel lacks one value
  EXPECT_NO_THROW(graddev_tensor_at(short_field, 0, 0, 0));
  EXPECT_THROW(graddev_tensor_at(short_field, 0, 0, 1), InternalFailure);
  EXPECT_THROW(graddev_tensor_at(GradDevField{}, 0, 0, 0), InternalFailure);
}

}  // namespace
}  // namespace tul
