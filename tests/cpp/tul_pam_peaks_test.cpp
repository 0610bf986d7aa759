// The direction arithmetic behind PAM5 peak slots: the rotation onto the
// voxel axes, renormalisation and snapping to signed sphere vertices.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tul/formats/pam_peaks.hpp"

namespace tul {
namespace {

// Quiet NaN used as an input direction, to check that it propagates through normalisation and that
// it yields no vertex when snapped.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Builds a row-major 4x4 affine whose upper-left 3x3 is `a` row by row, with translation 5, -7, 9;
// the expected rotations never include the translation.
std::array<double, 16> affine_with_block(std::array<double, 9> a) {
  return {a[0], a[1], a[2], 5, a[3], a[4], a[5], -7, a[6], a[7], a[8], 9, 0, 0, 0, 1};
}

TEST(PamAxesRotation, ColumnsAreScaledToUnitLength) {
  struct Case {
    std::array<double, 9> block;
    PamRotation expected;
  };
  // For the third case, h = sqrt(0.5) ≈ 0.7071 and s = 3h, so columns (s, s, 0) and (-s, s, 0)
  // have length 3 and scale to (h, h, 0) and (-h, h, 0), while (0, 0, 1.5) scales to (0, 0, 1).
  const float h = static_cast<float>(std::sqrt(0.5));
  const double s = 3.0 * std::sqrt(0.5);
  const std::vector<Case> cases = {
      {{2, 0, 0, 0, 2, 0, 0, 0, 2}, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
      {{-2, 0, 0, 0, 2, 0, 0, 0, 2}, {-1, 0, 0, 0, 1, 0, 0, 0, 1}},
      {{s, -s, 0, s, s, 0, 0, 0, 1.5}, {h, -h, 0, h, h, 0, 0, 0, 1}},
      // A zero column, and a column with a NaN, become zero columns.
      {{0, 0, 1, 0, 4, 0, 0, 0, std::nan("")}, {0, 0, 0, 0, 1, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(pam_axes_rotation(affine_with_block(c.block)), c.expected);
}

TEST(RotateAndNormalize, TransposeAppliedThenRenormalised) {
  // M maps voxel axes to world; its transpose takes world (0, 1, 0) back to
  // the first voxel axis here.
  const PamRotation quarter_turn = {0, -1, 0, 1, 0, 0, 0, 0, 1};
  // Row 1 of M is (1, 0, 0), so M^T (0, 2, 0) = 2 (1, 0, 0), which renormalises to (1, 0, 0).
  EXPECT_EQ(rotate_and_normalize_direction({0.0f, 2.0f, 0.0f}, quarter_turn), (Float3{1.0f, 0.0f, 0.0f}));
  const PamRotation identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // (3, 0, 4) has length 5, so it divides to (0.6, 0, 0.8).
  EXPECT_EQ(rotate_and_normalize_direction({3.0f, 0.0f, 4.0f}, identity), (Float3{0.6f, 0.0f, 0.8f}));
}

TEST(RotateAndNormalize, LengthsUpToOneEpsilonCarryNoDirection) {
  const PamRotation identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // 2^-23 is float's machine epsilon: a length of exactly epsilon gives the zero vector, while
  // twice that is still normalised.
  const float epsilon = std::ldexp(1.0f, -23);
  EXPECT_EQ(rotate_and_normalize_direction({epsilon, 0.0f, 0.0f}, identity), (Float3{0.0f, 0.0f, 0.0f}));
  EXPECT_EQ(rotate_and_normalize_direction({0.0f, 2 * epsilon, 0.0f}, identity), (Float3{0.0f, 1.0f, 0.0f}));
  const Float3 nan = rotate_and_normalize_direction({kNaN, 0.0f, 0.0f}, identity);
  EXPECT_TRUE(std::isnan(nan[0]) && std::isnan(nan[1]) && std::isnan(nan[2]));
}

TEST(SnapToSphereVertex, SignedLargestDotLowerIndexOnTies) {
  const std::vector<Float3> sphere = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, -1, 0}};
  struct Case {
    Float3 direction;
    std::uint32_t index;
    Float3 written;
  };
  // Vertices are ranked by absolute dot, and a negative dot writes the vertex negated. In the
  // fourth case, dots of 0.6 and -0.6 tie, so vertex 0 wins unflipped. A zero direction ties
  // everywhere and gets vertex 0.
  const std::vector<Case> cases = {
      {{0.1f, 0.2f, 0.9f}, 2, {0, 0, 1}},
      {{0.1f, 0.2f, -0.9f}, 2, {-0.0f, -0.0f, -1}},
      {{0.0f, -1.0f, 0.0f}, 1, {-0.0f, -1, -0.0f}},  // vertex 3 ties with vertex 1: the lower wins
      {{0.6f, 0.0f, -0.6f}, 0, {1, 0, 0}},
      {{0.0f, 0.0f, 0.0f}, 0, {1, 0, 0}},
  };
  for (const Case& c : cases) {
    // Slot 1 of three is written. The 7.0 sentinels in slots 0 and 2 must survive.
    std::vector<float> dirs(9, 7.0f);
    EXPECT_EQ(snap_to_sphere_vertex(c.direction, sphere, 1, dirs), c.index);
    EXPECT_EQ((std::vector<float>(dirs.begin() + 3, dirs.begin() + 6)),
              (std::vector<float>{c.written[0], c.written[1], c.written[2]}));
    EXPECT_EQ(dirs[0], 7.0f);
    EXPECT_EQ(dirs[6], 7.0f);
  }
}

TEST(SnapToSphereVertex, NoVertexForNaNOrEmptySphere) {
  const std::vector<Float3> sphere = {{1, 0, 0}};
  std::vector<float> dirs(3, 7.0f);
  // A NaN direction or an empty sphere returns kNoPamVertex and writes nothing into dirs.
  EXPECT_EQ(snap_to_sphere_vertex({kNaN, 0, 0}, sphere, 0, dirs), kNoPamVertex);
  EXPECT_EQ(snap_to_sphere_vertex({1, 0, 0}, std::span<const Float3>(), 0, dirs), kNoPamVertex);
  EXPECT_EQ(dirs, std::vector<float>(3, 7.0f));
  EXPECT_EQ(static_cast<std::int32_t>(kNoPamVertex), -1);
}

}  // namespace
}  // namespace tul
