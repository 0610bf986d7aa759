// The one array vocabulary: views of C-order memory, retyped views and the
// views the reorientation gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tul/array.hpp"
#include "tul/canonicalize.hpp"

namespace tul {
namespace {

TEST(StridedView, COrderMatchesTheViewOfAnOwnedArray) {
  NdArray<float, 3> owned({2, 3, 4});
  for (std::size_t i = 0; i < owned.size(); ++i) owned.data()[i] = static_cast<float>(i);
  const StridedView<float, 3> of_owned(owned);
  const auto of_pointer = StridedView<float, 3>::c_order(owned.data(), owned.shape());
  EXPECT_EQ(of_owned.strides(), (std::array<std::ptrdiff_t, 3>{48, 16, 4}));
  EXPECT_EQ(of_pointer.strides(), of_owned.strides());
  EXPECT_EQ(of_pointer.base(), of_owned.base());
  EXPECT_TRUE(of_pointer.c_contiguous());
  EXPECT_EQ(of_pointer(1, 2, 3), 23.0f);
}

TEST(StridedView, RetypedViewReadsTheSameBytes) {
  // A Fortran-order boolean mask: read as bools every non-zero byte is true,
  // read as bytes the values come back unchanged.
  const std::vector<std::uint8_t> bytes{0, 2, 255, 0, 1, 0};
  const StridedView<bool, 2> mask(bytes.data(), {3, 2}, {1, 3});
  const StridedView<std::uint8_t, 2> raw = mask.retyped<std::uint8_t>();
  EXPECT_EQ(raw.shape(), mask.shape());
  EXPECT_EQ(raw.strides(), mask.strides());
  EXPECT_EQ(raw(1, 0), 2);
  EXPECT_EQ(raw(2, 0), 255);
  EXPECT_TRUE(mask(2, 0));
  EXPECT_FALSE(mask(0, 1));
}

TEST(StridedView, CanonicalViewAgreesWithTheMovedCopy) {
  // x flipped and y, z swapped: the view and the copy hold the same voxels.
  const Affine affine{{{-1, 0, 0, 0}, {0, 0, 1, 0}, {0, 1, 0, 0}, {0, 0, 0, 1}}};
  const OrientationCode code = affine_axis_orientation(affine);
  std::vector<float> values(2 * 3 * 4 * 2);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  const auto input = StridedView<float, 4>::c_order(values.data(), {2, 3, 4, 2});
  const auto view = canonical_view(input, code);
  const auto moved = canonicalize_coefficients(input, affine, code);
  ASSERT_TRUE(view.has_value() && moved.has_value());
  const NdArray<float, 4>& copy = moved->volume;
  ASSERT_EQ(view->shape(), copy.shape());
  EXPECT_EQ(copy.shape(), (Shape<4>{2, 4, 3, 2}));
  for (std::size_t x = 0; x < 2; ++x)
    for (std::size_t y = 0; y < 4; ++y)
      for (std::size_t z = 0; z < 3; ++z)
        for (std::size_t c = 0; c < 2; ++c) EXPECT_EQ((*view)(x, y, z, c), copy(x, y, z, c));
  const NdArray<float, 4> owned = to_owned(*view);
  EXPECT_TRUE(std::equal(owned.flat().begin(), owned.flat().end(), copy.flat().begin()));
}

}  // namespace
}  // namespace tul
