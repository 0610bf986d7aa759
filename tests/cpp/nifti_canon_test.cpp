/*
 * affine_axis_orientation reduces a voxel-to-world affine to a code giving, for each voxel axis, a
 * world axis and a sign, and is_axis_permutation and check_orientation refuse codes that do not
 * send the three voxel axes to three distinct world axes. reorient_volume uses a valid code to
 * reorder the values, the shape and the affine, and the tests confirm, through the apply helper,
 * that each voxel keeps the same world point. orientation_transform and orient_shape give the
 * index map and the output shape for a code. The canonicalize wrappers do the same reordering
 * starting from strided views, whether C order, Fortran order, single-channel volumes or byte
 * masks, and they must match reorient_volume.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>

#include "tul/canonicalize.hpp"
#include "tul/internal_failure.hpp"
#include "tul/nifti_canon.hpp"

namespace tul {
namespace {

// Axis-aligned affine with the voxel sizes on the diagonal and no translation; a zero, NaN or
// infinite entry makes the degenerate cases below.
Affine diagonal(double x, double y, double z) {
  return {{{x, 0, 0, 0}, {0, y, 0, 0}, {0, 0, z, 0}, {0, 0, 0, 1}}};
}

// The casts let the tests build codes with values outside the valid range, such as axis 255 or
// sign 2.
OrientationCode code(int a0, int s0, int a1, int s1, int a2, int s2) {
  return {{{static_cast<std::uint8_t>(a0), static_cast<std::int8_t>(s0)},
           {static_cast<std::uint8_t>(a1), static_cast<std::int8_t>(s1)},
           {static_cast<std::uint8_t>(a2), static_cast<std::int8_t>(s2)}}};
}

template <class T, std::size_t N>
std::vector<T> values_of(const NdArray<T, N>& array) {
  return std::vector<T>(array.flat().begin(), array.flat().end());
}

// Each value equals its own flat index, so a misplaced value shows where it came from.
std::vector<float> iota_values(std::size_t n) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), 0.0f);
  return v;
}

// Applies a 4×4 affine to a voxel index.
std::array<double, 3> apply(const Affine& a, std::array<double, 3> p) {
  std::array<double, 3> w{};
  // Only the top three rows are used; the bottom row of the affine is never read.
  for (int r = 0; r < 3; ++r) w[r] = a[r][0] * p[0] + a[r][1] * p[1] + a[r][2] * p[2] + a[r][3];
  return w;
}

TEST(AffineAxisOrientation, Table) {
  // cos 30° ≈ 0.866 and sin 30° = 0.5.
  const double c = std::cos(std::numbers::pi / 6), s = std::sin(std::numbers::pi / 6);
  const double tiny = 1e-14;
  const struct {
    const char* name;
    Affine affine;
    OrientationCode expected;
  } cases[] = {
      {"scaled identity", diagonal(2, 2, 2), kIdentityOrientation},
      {"x flipped", {{{-2, 0, 0, 90}, {0, 2, 0, -126}, {0, 0, 2, -72}, {0, 0, 0, 1}}}, code(0, -1, 1, 1, 2, 1)},
      {"axes 0 and 2 swapped", {{{0, 0, 1, 0}, {0, 1, 0, 0}, {1, 0, 0, 0}, {0, 0, 0, 1}}}, code(2, 1, 1, 1, 0, 1)},
      {"30 degrees about z", {{{c, -s, 0, 0}, {s, c, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}, kIdentityOrientation},
      {"LPS with y and z swapped", {{{-1, 0, 0, 0}, {0, 0, -3, 0}, {0, 2, 0, 0}, {0, 0, 0, 1}}}, code(0, -1, 2, 1, 1, -1)},
      // Voxel sizes below 1e-12 count as 1e-12: the direction still decides.
      {"tiny voxels", {{{0, tiny, 0, 0}, {-tiny, 0, 0, 0}, {0, 0, tiny, 0}, {0, 0, 0, 1}}}, code(1, -1, 0, 1, 2, 1)},
  };
  for (const auto& t : cases) {
    EXPECT_EQ(affine_axis_orientation(t.affine), t.expected) << t.name;
    // Every expected code must itself pass as a permutation.
    EXPECT_TRUE(is_axis_permutation(t.expected));
  }
}

TEST(AffineAxisOrientation, DegenerateAffinesGiveCodesThatAreRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A zero column takes world axis 0 again.
  EXPECT_EQ(affine_axis_orientation(diagonal(2, 2, 0)), code(0, 1, 1, 1, 0, 1));
  EXPECT_EQ(affine_axis_orientation(diagonal(0, 0, 0)), code(0, 1, 0, 1, 0, 1));
  const OrientationCode unassigned{};
  // A non-finite entry leaves the code at its default, which format_orientation shows with "?"
  // axes.
  EXPECT_EQ(affine_axis_orientation(diagonal(nan, 1, 1)), unassigned);
  EXPECT_EQ(affine_axis_orientation(diagonal(1, inf, 1)), unassigned);
  for (const Affine& a : {diagonal(2, 2, 0), diagonal(0, 0, 0), diagonal(nan, 1, 1), diagonal(1, inf, 1)}) {
    const OrientationCode oriented = affine_axis_orientation(a);
    EXPECT_FALSE(is_axis_permutation(oriented));
    // check_orientation returns an error, and has_value() being true here means the code was
    // refused.
    ASSERT_TRUE(check_orientation(oriented).has_value());
  }
  EXPECT_EQ(check_orientation(code(0, 1, 1, 1, 0, 1))->message(),
            "orientation ((0, +1), (1, +1), (0, +1)) does not send the voxel axes to three distinct world axes "
            "(singular or non-finite affine)");
  EXPECT_EQ(format_orientation(unassigned), "((?, +1), (?, +1), (?, +1))");
}

TEST(ReorientVolume, IdentityCopiesEverything) {
  const Affine affine = diagonal(2, 2, 2);
  const std::vector<std::size_t> shape{2, 3, 4};
  const std::vector<float> values = iota_values(24);
  const ReorientedVolume out = reorient_volume(kIdentityOrientation, shape, affine, values).value();
  EXPECT_EQ(out.shape, shape);
  EXPECT_EQ(out.affine, affine);
  EXPECT_EQ(out.values, values);
}

TEST(ReorientVolume, FlippedXOnA91By109By91Grid) {
  const Affine affine{{{-2, 0, 0, 90}, {0, 2, 0, -126}, {0, 0, 2, -72}, {0, 0, 0, 1}}};
  const std::vector<std::size_t> shape{91, 109, 91};
  const OrientationCode oriented = affine_axis_orientation(affine);
  std::vector<float> values(91 * 109 * 91, 0.0f);
  const std::size_t y = 17, z = 40;
  // Volumes are stored in C order, with flat index (i0·109 + i1)·91 + i2; the marker sits at i0 =
  // 0.
  values[(0 * 109 + y) * 91 + z] = 7.0f;
  const ReorientedVolume out = reorient_volume(oriented, shape, affine, values).value();
  EXPECT_EQ(out.shape, shape);
  const std::array<double, 4> first_row{2, 0, 0, -90};
  // The new x is 2·j0 − 90; at j0 = 90 this gives 90, the same as the old −2·0 + 90.
  EXPECT_EQ(out.affine[0], first_row);
  EXPECT_EQ(out.values[(90 * 109 + y) * 91 + z], 7.0f);
  // Same world point before and after.
  EXPECT_EQ(apply(out.affine, {90, double(y), double(z)}), apply(affine, {0, double(y), double(z)}));
}

TEST(ReorientVolume, SwappedAxesAndFourthAxisKeepsVoxelValuesTogether) {
  // Column 0 (0, 0, −1) gives z negative, column 1 gives y, and column 2 (1, 0, 0) gives x, so the
  // output shape is (n2, n1, n0, nc).
  const Affine affine{{{0, 0, 1, 5}, {0, 1, 0, 6}, {-1, 0, 0, 7}, {0, 0, 0, 1}}};  // z runs against axis 0
  const OrientationCode oriented = affine_axis_orientation(affine);
  EXPECT_EQ(oriented, code(2, -1, 1, 1, 0, 1));
  // Sizes past the copy's 32-voxel tiles.
  const std::size_t n0 = 37, n1 = 5, n2 = 34, nc = 3;
  const std::vector<std::size_t> shape{n0, n1, n2, nc};
  const std::vector<float> values = iota_values(n0 * n1 * n2 * nc);
  const ReorientedVolume out = reorient_volume(oriented, shape, affine, values).value();
  EXPECT_EQ(out.shape, (std::vector<std::size_t>{n2, n1, n0, nc}));
  for (std::size_t i0 = 0; i0 < n0; ++i0) {
    for (std::size_t i1 = 0; i1 < n1; ++i1) {
      for (std::size_t i2 = 0; i2 < n2; ++i2) {
        // Voxel axis 2 goes to output axis 0 and axis 0 is reversed into output axis 2; for
        // example, i0 = 0 lands at j2 = 36.
        const std::size_t j0 = i2, j1 = i1, j2 = n0 - 1 - i0;
        // All nc values of a voxel must move together to the same output voxel.
        for (std::size_t c = 0; c < nc; ++c) {
          ASSERT_EQ(out.values[((j0 * n1 + j1) * n0 + j2) * nc + c], values[((i0 * n1 + i1) * n2 + i2) * nc + c]);
        }
        ASSERT_EQ(apply(out.affine, {double(j0), double(j1), double(j2)}),
                  apply(affine, {double(i0), double(i1), double(i2)}));
      }
    }
  }
}

TEST(ReorientVolume, EmptyVolumesKeepTheReorientedShape) {
  // This code exchanges voxel axes 0 and 1 and reverses the new axis 1; any fourth axis stays in
  // place.
  const OrientationCode swap = code(1, -1, 0, 1, 2, 1);
  const struct {
    std::vector<std::size_t> shape, expected;
  } cases[] = {
      {{0, 3, 4}, {3, 0, 4}},
      {{2, 3, 0}, {3, 2, 0}},
      {{2, 3, 4, 0}, {3, 2, 4, 0}},  // no values per voxel: nothing to copy
  };
  for (const auto& t : cases) {
    // A zero-length axis means zero voxels, so an empty value list matches the shape.
    const ReorientedVolume out = reorient_volume(swap, t.shape, diagonal(1, 1, 1), {}).value();
    EXPECT_EQ(out.shape, t.expected);
    EXPECT_TRUE(out.values.empty());
  }
}

TEST(ReorientVolume, RefusesCodesThatAreNotPermutations) {
  // diag(2, 2, 0) sends axes 0 and 2 both to x; moving a 2×3×10 grid with it
  // would write outside the output.
  const std::vector<std::size_t> shape{2, 3, 10};
  const std::vector<float> values = iota_values(60);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Affine& affine : {diagonal(2, 2, 0), diagonal(nan, 2, 2)}) {
    const auto out = reorient_volume(affine_axis_orientation(affine), shape, affine, values);
    ASSERT_FALSE(out.has_value());
    EXPECT_NE(out.error().message().find("does not send the voxel axes to three distinct world axes"),
              std::string::npos);
  }
  // A hand-made code with a bad sign is no permutation either.
  EXPECT_FALSE(reorient_volume(code(0, 2, 1, 1, 2, 1), shape, diagonal(1, 1, 1), values).has_value());
  // The shape routines have the check as a precondition.
  EXPECT_THROW((void)orient_shape(shape, code(0, 1, 0, 1, 2, 1)), InternalFailure);
  EXPECT_THROW((void)orientation_transform(code(0, 1, 1, 1, 255, 1), shape), InternalFailure);
}

TEST(ReorientVolume, ValuesMustMatchTheShape) {
  const std::vector<std::size_t> shape{2, 3, 4};
  // 23 values for a 2×3×4 grid of 24 voxels is a caller error and throws.
  EXPECT_THROW((void)reorient_volume(code(1, 1, 0, 1, 2, 1), shape, diagonal(1, 1, 1), iota_values(23)),
               InternalFailure);
  // The voxel count 2^40·2^40·2 = 2^81 does not fit in 64 bits, and it must throw even though the
  // value list is empty.
  const std::vector<std::size_t> huge{std::size_t(1) << 40, std::size_t(1) << 40, 2};
  EXPECT_THROW((void)reorient_volume(code(1, 1, 0, 1, 2, 1), huge, diagonal(1, 1, 1), {}), InternalFailure);
}

TEST(OrientationTransform, MapsCanonicalToInputIndices) {
  const OrientationCode oriented = code(1, -1, 2, 1, 0, -1);
  const std::vector<std::size_t> shape{3, 4, 5};
  // The transform maps a canonical index j back to the input index i.
  const Affine t = orientation_transform(oriented, shape);
  const std::vector<std::size_t> canonical = orient_shape(shape, oriented);
  // Input axis 0 goes to output 1, axis 1 to output 2 and axis 2 to output 0, so shape {3, 4, 5}
  // becomes {5, 3, 4}.
  EXPECT_EQ(canonical, (std::vector<std::size_t>{5, 3, 4}));
  for (std::size_t j0 = 0; j0 < 5; ++j0) {
    for (std::size_t j1 = 0; j1 < 3; ++j1) {
      for (std::size_t j2 = 0; j2 < 4; ++j2) {
        const std::array<std::size_t, 3> j{j0, j1, j2};
        const auto i = apply(t, {double(j0), double(j1), double(j2)});
        for (int k = 0; k < 3; ++k) {
          const std::size_t along = j[oriented[k].axis];
          // A negative sign reverses the axis; for k = 0 with size 3, an output index of 0 along
          // that axis reads input i0 = 2.
          const double expected = oriented[k].sign > 0 ? double(along) : double(shape[k] - 1 - along);
          EXPECT_EQ(i[k], expected);
        }
      }
    }
  }
}

TEST(Canonicalize, AnyLayoutGivesTheSameResult) {
  // Column 0 (0, 0, −2) gives z negative, column 1 (−2, 0, 0) gives x negative, and column 2 (0,
  // 2, 0) gives y positive.
  const Affine affine{{{0, -2, 0, 10}, {0, 0, 2, 20}, {-2, 0, 0, 30}, {0, 0, 0, 1}}};
  const OrientationCode oriented = affine_axis_orientation(affine);
  const std::array<std::size_t, 4> shape{3, 4, 5, 2};
  const std::vector<float> c_order = iota_values(3 * 4 * 5 * 2);
  // The same volume stored in Fortran order.
  std::vector<float> fortran(c_order.size());
  // In the Fortran copy the first index varies fastest, so element (a, b, c, d) sits at ((d·5 +
  // c)·4 + b)·3 + a.
  for (std::size_t a = 0; a < 3; ++a)
    for (std::size_t b = 0; b < 4; ++b)
      for (std::size_t c = 0; c < 5; ++c)
        for (std::size_t d = 0; d < 2; ++d) fortran[((d * 5 + c) * 4 + b) * 3 + a] = c_order[((a * 4 + b) * 5 + c) * 2 + d];
  // Strides are given in bytes, 4 per float, matching the Fortran element strides 1, 3, 12 and 60.
  const StridedView<float, 4> f_view(fortran.data(), shape, {4, 4 * 3, 4 * 12, 4 * 60});

  const auto from_c = canonicalize_coefficients(StridedView<float, 4>::c_order(c_order.data(), shape), affine, oriented);
  const auto from_f = canonicalize_coefficients(f_view, affine, oriented);
  const ReorientedVolume reference = reorient_volume(oriented, shape, affine, c_order).value();
  ASSERT_TRUE(from_c.has_value() && from_f.has_value());
  for (const auto* r : {&from_c.value(), &from_f.value()}) {
    EXPECT_EQ(std::vector<std::size_t>(r->volume.shape().begin(), r->volume.shape().end()), reference.shape);
    EXPECT_EQ(values_of(r->volume), reference.values);
    EXPECT_EQ(r->affine, reference.affine);
  }

  // The 3-D wrapper moves one channel the same way.
  std::vector<float> channel0(60);
  // Channels are the fastest axis, with 2 per voxel, so channel 0 of voxel v is at flat index 2v.
  for (std::size_t v = 0; v < 60; ++v) channel0[v] = c_order[v * 2];
  const auto volume = canonicalize_volume3(StridedView<float, 3>::c_order(channel0.data(), {3, 4, 5}), affine, oriented);
  ASSERT_TRUE(volume.has_value());
  for (std::size_t v = 0; v < 60; ++v) EXPECT_EQ(volume.value().data()[v], reference.values[v * 2]);
}

TEST(Canonicalize, MaskBytesMoveUnchanged) {
  const std::array<std::size_t, 3> shape{2, 2, 3};
  // Values such as 255 and 128 show that mask bytes are moved without being turned into 0/1.
  std::vector<std::uint8_t> mask{0, 1, 2, 255, 0, 7, 9, 0, 1, 128, 3, 4};
  const OrientationCode flip_z = code(0, 1, 1, 1, 2, -1);
  const auto out = canonicalize_mask(StridedView<std::uint8_t, 3>::c_order(mask.data(), shape), flip_z);
  ASSERT_TRUE(out.has_value());
  // Flipping z reverses each run of 3 along the last axis: {0, 1, 2} becomes {2, 1, 0} and {255,
  // 0, 7} becomes {7, 0, 255}.
  const std::vector<std::uint8_t> expected{2, 1, 0, 7, 0, 255, 1, 0, 9, 4, 3, 128};
  EXPECT_EQ(values_of(out.value()), expected);
  const auto same = canonicalize_mask(StridedView<std::uint8_t, 3>::c_order(mask.data(), shape), kIdentityOrientation);
  EXPECT_EQ(values_of(same.value()), mask);
}

TEST(Canonicalize, WrappersRefuseBadCodesAndHandleEmptyChannels) {
  const OrientationCode bad = affine_axis_orientation(diagonal(2, 2, 0));
  std::vector<float> values = iota_values(60);
  std::vector<std::uint8_t> mask(60, 1);
  EXPECT_FALSE(canonicalize_coefficients(StridedView<float, 4>::c_order(values.data(), {2, 3, 10, 1}),
                                         diagonal(2, 2, 0), bad)
                   .has_value());
  EXPECT_FALSE(
      canonicalize_volume3(StridedView<float, 3>::c_order(values.data(), {2, 3, 10}), diagonal(2, 2, 0), bad)
          .has_value());
  EXPECT_FALSE(canonicalize_mask(StridedView<std::uint8_t, 3>::c_order(mask.data(), {2, 3, 10}), bad).has_value());

  // Zero channels: an empty array of the reoriented shape, nothing read.
  const auto empty = canonicalize_coefficients(StridedView<float, 4>::c_order(nullptr, {2, 3, 10, 0}),
                                               diagonal(-1, 1, 1), code(0, -1, 1, 1, 2, 1));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty.value().volume.shape(), (std::array<std::size_t, 4>{2, 3, 10, 0}));
  EXPECT_EQ(empty.value().volume.size(), 0u);
}

}  // namespace
}  // namespace tul
