/*
 * Exercises the masked statistics, mask algebra, percentage rounding, top and bottom selection,
 * optimal-threshold split and rank selection behind the dhollander selection. Each test lays its
 * values along z with line(), so a voxel's z index is its place in the value list, and reads masks
 * back with bytes(). Membership means a byte equal to 1; statistics drop NaN and infinities, and
 * zeros are never top or bottom candidates.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "multitissue/dhollander_ops.hpp"

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Values laid along z of a 1 x 1 x n grid, every voxel a member.
struct Line {
  VoxelMap map;
  ByteMask mask;
};

Line line(const std::vector<double>& values) {
  // A freshly built ByteMask is all zeros, which the tests also use as an empty mask.
  Line l{VoxelMap({1, 1, values.size()}), ByteMask({1, 1, values.size()})};
  for (std::size_t i = 0; i < values.size(); ++i) {
    l.map(0, 0, i) = values[i];
    l.mask(0, 0, i) = 1;
  }
  return l;
}

std::vector<int> bytes(const ByteMask& mask) { return {mask.flat().begin(), mask.flat().end()}; }

TEST(MaskedStatistics, MedianOfEvenAndOddCountsAndEmptyMask) {
  Line even = line({4.0, 1.0, 3.0, 2.0});
  // Sorted, the values are 1, 2, 3, 4; the even count averages the middle pair, (2 + 3) / 2 = 2.5,
  // and NaN and the infinities below are dropped to give the same result.
  EXPECT_EQ(masked_median(even.map, even.mask), 2.5);
  Line single = line({3.0});
  EXPECT_EQ(masked_median(single.map, single.mask), 3.0);
  Line specials = line({kNaN, 4.0, kInf, 1.0, -kInf, 3.0, 2.0});
  EXPECT_EQ(masked_median(specials.map, specials.mask), 2.5);
  ByteMask none({1, 1, 4});
  EXPECT_TRUE(std::isnan(masked_median(even.map, none)));
}

TEST(MaskedStatistics, MedianReadsOnlyMembersWhoseByteIsOne) {
  Line l = line({1.0, 100.0, 2.0, 3.0});
  // Only a byte of exactly 1 counts, so 100 is skipped and the median of 1, 2, 3 is 2.
  l.mask(0, 0, 1) = 2;  // not a member
  EXPECT_EQ(masked_median(l.map, l.mask), 2.0);
}

TEST(MaskedStatistics, MadIsTheUnscaledMedianDeviation) {
  Line l = line({1.0, 2.0, 3.0, 4.0, 100.0});
  // The mask comes first here. Deviations from 3 are 2, 1, 0, 1, 97, and their median is 1 with no
  // scale factor; with NaN skipped, |5 - 3| = 2.
  EXPECT_EQ(masked_mad(l.mask, l.map, 3.0), 1.0);
  Line with_nan = line({kNaN, 5.0});
  EXPECT_EQ(masked_mad(with_nan.mask, with_nan.map, 3.0), 2.0);
  ByteMask none({1, 1, 5});
  EXPECT_TRUE(std::isnan(masked_mad(none, l.map, 3.0)));
}

TEST(MaskedStatistics, MinimumSkipsSpecialValuesAndIsInfiniteWhenEmpty) {
  Line l = line({kNaN, -kInf, 2.0, -1.5});
  // NaN and -inf are both skipped, so the least finite value -1.5 wins rather than -inf.
  EXPECT_EQ(masked_min(l.map, l.mask), -1.5);
  ByteMask none({1, 1, 4});
  EXPECT_EQ(masked_min(l.map, none), kInf);
  EXPECT_EQ(count_mask_voxels(none), 0u);
}

TEST(MaskAlgebra, AndNotOrAboveReflectDistance) {
  Line l = line({1.0, 2.0, kNaN, 4.0});
  ByteMask b({1, 1, 4});
  b(0, 0, 1) = 1;
  b(0, 0, 3) = 1;
  ByteMask a = copy_mask(l.mask);
  // a is {0, 1, 1, 1} and b is {0, 1, 0, 1}; mask_and_not keeps a without b, and mask_or keeps
  // their union.
  a(0, 0, 0) = 0;
  EXPECT_EQ(bytes(mask_and_not(a, b)), (std::vector<int>{0, 0, 1, 0}));
  EXPECT_EQ(bytes(mask_or(a, b)), (std::vector<int>{0, 1, 1, 1}));
  // NaN never passes the bound, and only members are tested, so b's members 2 and 4 give the same
  // result.
  EXPECT_EQ(bytes(mask_above(l.mask, l.map, 1.5)), (std::vector<int>{0, 1, 0, 1}));
  EXPECT_EQ(bytes(mask_above(b, l.map, 1.5)), (std::vector<int>{0, 1, 0, 1}));
  // Non-members get 0, and members get the centre minus the value: 3 - 2 = 1 and 3 - 4 = -1.
  const VoxelMap r = reflect_about(a, l.map, 3.0);
  EXPECT_EQ(r(0, 0, 0), 0.0);
  EXPECT_EQ(r(0, 0, 1), 1.0);
  EXPECT_EQ(r(0, 0, 3), -1.0);
  // Values 2 and 4 lie one on either side of 3 and both get 2.0, so the side makes no difference.
  const VoxelMap d = distance_from(a, l.map, 3.0);
  EXPECT_EQ(d(0, 0, 0), 0.0);
  EXPECT_EQ(d(0, 0, 1), 2.0);
  EXPECT_EQ(d(0, 0, 3), 2.0);
}

TEST(MaskAlgebra, GathersKeepGridOrderAndDropSpecialValues) {
  Line l = line({3.0, 0.0, -0.0, kNaN, -2.0, kInf});
  // EXPECT_EQ counts 0.0 and -0.0 as equal, so this checks which voxels are kept, not the sign of
  // each zero.
  EXPECT_EQ(gather_masked_finite(l.map, l.mask), (std::vector<double>{3.0, 0.0, -0.0, -2.0}));
  EXPECT_EQ(gather_masked_nonzero(l.map, l.mask), (std::vector<double>{3.0, -2.0}));
}

struct PercentCase {
  std::uint64_t count;
  double percentage;
  std::uint64_t expected;
};

TEST(PercentToCount, RoundsHalvesToEven) {
  // 300 at 0.5% and 15 at 10% are both 1.5, which rounds to 2; 2.5 rounds down to 2 and 3.5 up to
  // 4; 1e29 saturates at UINT64_MAX.
  for (const PercentCase& c : {PercentCase{300, 0.5, 2}, PercentCase{15, 10.0, 2}, PercentCase{25, 10.0, 2},
                               PercentCase{35, 10.0, 4}, PercentCase{10, 1e30, UINT64_MAX}}) {
    auto n = percent_to_count(c.count, c.percentage, "GM");
    ASSERT_TRUE(n) << c.count << " at " << c.percentage;
    EXPECT_EQ(*n, c.expected) << c.count << " at " << c.percentage;
  }
}

TEST(PercentToCount, ZeroNegativeAndNaNCountsFail) {
  // 0.5% of 100 is 0.5, which rounds to the even 0 and fails; the refusal names the tissue label
  // passed in.
  auto n = percent_to_count(100, 0.5, "GM");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().display(), "dhollander selection: 0.5% of 100 refined GM voxels rounds to zero — raise the percentage");
  EXPECT_EQ(percent_to_count(100, -10.0, "CSF").error().message(),
            "dhollander selection: -10% of 100 refined CSF voxels rounds to zero — raise the percentage");
  EXPECT_FALSE(percent_to_count(100, kNaN, "CSF"));
}

TEST(SelectN, TopTakesEveryTieWithTheNthValue) {
  Line l = line({1.0, 2.0, 2.0, 3.0});
  // For values 1, 2, 2, 3 the 2nd largest is 2, and every member at or above it is taken, so n = 2
  // yields three voxels.
  auto top = select_top_n(l.map, l.mask, 2);
  ASSERT_TRUE(top);
  EXPECT_EQ(bytes(*top), (std::vector<int>{0, 1, 1, 1}));
  auto too_many = select_top_n(l.map, l.mask, 5);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "dhollander selection: asked for the top 5 of 4 candidate voxels");
  EXPECT_EQ(select_top_n(l.map, l.mask, 0).error().message(),
            "dhollander selection: asked for the top 0 of 4 candidate voxels");
}

TEST(SelectN, BottomTakesEveryTieWithTheNthValue) {
  Line l = line({1.0, 1.0, 2.0});
  auto bottom = select_bottom_n(l.map, l.mask, 1);
  ASSERT_TRUE(bottom);
  EXPECT_EQ(bytes(*bottom), (std::vector<int>{1, 1, 0}));
  EXPECT_EQ(select_bottom_n(l.map, l.mask, 4).error().message(),
            "dhollander selection: asked for the bottom 4 of 3 candidate voxels");
}

// Zeros of either sign are no candidates. In {0, 1, 2, inf, NaN} only 1 and 2 are candidates, so
// bottom 1 bounds at 1 and also takes the 0, and top 1 bounds at 2 and also takes +inf.
TEST(SelectN, ZeroValuedMembersAreNoCandidatesButMaySatisfyTheBound) {
  Line zeros = line({0.0, 0.0, -0.0});
  EXPECT_EQ(select_top_n(zeros.map, zeros.mask, 1).error().message(),
            "dhollander selection: asked for the top 1 of 0 candidate voxels");
  EXPECT_FALSE(select_bottom_n(zeros.map, zeros.mask, 1));
  // A zero and +inf are no candidates, yet are compared with the bound; NaN never passes.
  Line l = line({0.0, 1.0, 2.0, kInf, kNaN});
  auto bottom = select_bottom_n(l.map, l.mask, 1);
  ASSERT_TRUE(bottom);
  EXPECT_EQ(bytes(*bottom), (std::vector<int>{1, 1, 0, 0, 0}));
  auto top = select_top_n(l.map, l.mask, 1);
  ASSERT_TRUE(top);
  EXPECT_EQ(bytes(*top), (std::vector<int>{0, 0, 1, 1, 0}));
}

TEST(SelectN, TopFaReadsOnlyMembers) {
  NdArray<float, 3> fa({1, 1, 4});
  fa(0, 0, 0) = 0.9f;
  fa(0, 0, 1) = 0.5f;
  fa(0, 0, 2) = 0.7f;
  fa(0, 0, 3) = 0.0f;
  ByteMask mask({1, 1, 4});
  mask(0, 0, 1) = 1;
  mask(0, 0, 2) = 1;
  mask(0, 0, 3) = 1;
  // Voxel 0 has the highest FA but lies outside the mask, and the zero FA is no candidate, which
  // leaves 0.5 and 0.7; top 1 takes 0.7.
  auto top = select_top_fa(fa, mask, 1);
  ASSERT_TRUE(top);
  EXPECT_EQ(bytes(*top), (std::vector<int>{0, 0, 1, 0}));
  EXPECT_EQ(select_top_fa(fa, mask, 3).error().message(),
            "dhollander selection: asked for the top 3 of 2 candidate voxels");
}

TEST(OptimalThreshold, FailsWithTheCandidateCount) {
  const char* one = "dhollander selection: could not determine an optimal threshold — the signal decay metric is "
                    "constant over the 1 candidate voxels";
  Line single = line({2.0});
  // The last argument picks the side: false gives the upper mask and true the lower, as the split
  // tests show.
  EXPECT_EQ(optimal_threshold_mask(single.map, single.mask, 0.0, false).error().message(), one);
  Line none = line({kNaN, kInf});
  EXPECT_EQ(optimal_threshold_mask(none.map, none.mask, 0.0, false).error().message(),
            "dhollander selection: could not determine an optimal threshold — the signal decay metric is constant "
            "over the 0 candidate voxels");
  Line flat = line({10.0, 10.0, 10.0});
  EXPECT_EQ(optimal_threshold_mask(flat.map, flat.mask, 1.0, true).error().message(),
            "dhollander selection: could not determine an optimal threshold — the signal decay metric is constant "
            "over the 3 candidate voxels");
}

TEST(OptimalThreshold, SplitsTwoClustersWhateverTheShift) {
  std::vector<double> values;
  for (int i = 0; i < 50; ++i) {
    values.push_back(0.1);
    values.push_back(2.0);
  }
  Line l = line(values);
  // The clusters at 0.1 and 2.0 are interleaved; for each shift the upper mask holds exactly the
  // 2.0 voxels and the lower mask exactly the 0.1 voxels.
  for (double shift : {1.05, 0.0, -3.0}) {
    auto above = optimal_threshold_mask(l.map, l.mask, shift, false);
    auto below = optimal_threshold_mask(l.map, l.mask, shift, true);
    ASSERT_TRUE(above && below);
    for (std::size_t i = 0; i < values.size(); ++i) {
      EXPECT_EQ((*above)(0, 0, i), values[i] == 2.0 ? 1 : 0) << "shift " << shift;
      EXPECT_EQ((*below)(0, 0, i), values[i] == 0.1 ? 1 : 0) << "shift " << shift;
    }
  }
}

TEST(OptimalThreshold, SidesAreDisjointAndCoverEveryValueButNaN) {
  std::vector<double> values;
  for (int i = 0; i < 60; ++i) values.push_back(std::exp(0.05 * i) + (i % 7) * 0.01);
  values.push_back(kNaN);
  values.push_back(kInf);
  values.push_back(-kInf);
  Line l = line(values);
  auto above = optimal_threshold_mask(l.map, l.mask, 0.5, false);
  auto below = optimal_threshold_mask(l.map, l.mask, 0.5, true);
  ASSERT_TRUE(above && below);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const int sum = (*above)(0, 0, i) + (*below)(0, 0, i);
    EXPECT_EQ(sum, std::isnan(values[i]) ? 0 : 1) << i;
  }
  EXPECT_EQ((*above)(0, 0, 61), 1);  // +inf lies above any threshold
  EXPECT_EQ((*below)(0, 0, 62), 1);
}

// The threshold maximises the correlation with the class indicator: on a
// spread of values every split the search can end at lies in the widest gap.
TEST(OptimalThreshold, EndsInTheGapThatBestSeparatesTheValues) {
  // The values form clusters at 1.0-1.3 and 5.0-5.4; the gap from 1.3 to 5.0 is the widest, so the
  // upper side is exactly indices 4 to 7.
  Line l = line({1.0, 1.1, 1.2, 1.3, 5.0, 5.2, 5.4, 5.1, 1.05});
  auto above = optimal_threshold_mask(l.map, l.mask, 0.0, false);
  ASSERT_TRUE(above);
  EXPECT_EQ(bytes(*above), (std::vector<int>{0, 0, 0, 0, 1, 1, 1, 1, 0}));
}

TEST(OrderStatistics, RankFollowsTheTotalOrder) {
  std::vector<double> values{0.0, -0.0, 1.0, -1.0};
  // Ranks are zero-based over the order -1, -0.0, 0.0, 1, which puts -0.0 before 0.0, so rank 1 is
  // -0.0; the second call uses a fresh vector that starts from the same order.
  EXPECT_TRUE(std::signbit(select_rank(values, 1)));
  std::vector<double> again{0.0, -0.0, 1.0, -1.0};
  const double second = select_rank(again, 2);
  EXPECT_EQ(second, 0.0);
  EXPECT_FALSE(std::signbit(second));
}

}  // namespace
}  // namespace orvane
