/*
 * Checks that to_owned turns a C-contiguous strided view into an owned array with the same shape
 * and elements, both for a large input and for one with a zero-length axis.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "core/array.hpp"

namespace orvane {
namespace {

TEST(ToOwned, LargeContiguousArrayCopiedInPieces) {
  // Several copy pieces and a ragged last one.
  const Shape<3> shape{3, 7, 25000 + 3};
  std::vector<float> source(element_count(shape));
  std::iota(source.begin(), source.end(), 0.5f);
  // Strides are in bytes, outermost first: 7*25003*4 = 700084, then 25003*4 = 100012, then 4,
  // which is exactly the row-major layout.
  StridedView<float, 3> view(source.data(), shape,
                             {static_cast<std::ptrdiff_t>(7 * shape[2] * sizeof(float)),
                              static_cast<std::ptrdiff_t>(shape[2] * sizeof(float)), sizeof(float)});
  ASSERT_TRUE(view.c_contiguous());
  const NdArray<float, 3> copy = to_owned(view);
  ASSERT_EQ(copy.shape(), shape);
  EXPECT_TRUE(std::equal(source.begin(), source.end(), copy.data()));
}

TEST(ToOwned, EmptyArray) {
  const StridedView<double, 2> view(nullptr, Shape<2>{0, 4}, {32, 8});
  EXPECT_EQ(to_owned(view).size(), 0u);
}

}  // namespace
}  // namespace orvane
