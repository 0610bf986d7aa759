#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "synthetic_odf.hpp"
#include "tul/fmls.hpp"
#include "tul/internal_failure.hpp"
#include "tul/mrtrix_sh.hpp"
#include "tul/sphere_quadrature.hpp"

namespace tul {
namespace {

using testing::axis_at;
using testing::hemisphere;
using testing::Lobe;
using testing::nearest_direction;
using testing::sample_lobes;

using Dir = std::array<float, 3>;
using Indices = std::vector<std::size_t>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A small graph of directions (all along x unless given) with unit weights.
struct Graph {
  std::vector<Dir> directions;
  NeighbourLists neighbours;
  std::vector<float> weights;

  explicit Graph(NeighbourLists lists, std::vector<Dir> dirs = {})
      : directions(std::move(dirs)), neighbours(std::move(lists)), weights(neighbours.size(), 1.0f) {
    if (directions.empty()) directions.assign(neighbours.size(), Dir{1.0f, 0.0f, 0.0f});
  }
  FmlsSegmenter segmenter(FmlsParams params = {}) const { return new_fmls_segmenter(directions, neighbours, weights, params); }
};

// The chain 0 - 1 - 2 - 3.
NeighbourLists chain() { return {{1}, {0, 2}, {1, 3}, {2}}; }

TEST(Fmls, NothingToSegment) {
  const Graph g(chain());
  FmlsSegmenter s = g.segmenter();
  for (const std::vector<float>& values :
       {std::vector<float>(4, 0.0f), std::vector<float>(4, kNaN), std::vector<float>(4, kInf),
        std::vector<float>{-kInf, kNaN, 0.0f, kInf}, std::vector<float>(3, 1.0f), std::vector<float>(5, 1.0f)}) {
    EXPECT_TRUE(fmls_segment(s, values).empty());
  }
  const Graph none(NeighbourLists{});
  FmlsSegmenter empty = none.segmenter();
  EXPECT_TRUE(fmls_segment(empty, std::vector<float>{}).empty());
}

TEST(Fmls, SingleDirection) {
  const Graph g({{}}, {Dir{0.6f, 0.0f, 0.8f}});
  Graph weighted = g;
  weighted.weights = {0.25f};
  FmlsSegmenter s = weighted.segmenter();
  const std::vector<FmlsLobe> lobes = fmls_segment(s, std::vector<float>{3.0f});
  ASSERT_EQ(lobes.size(), 1u);
  EXPECT_EQ(lobes[0].direction_indices, Indices{0});
  EXPECT_EQ(lobes[0].peak_direction, 0u);
  EXPECT_EQ(lobes[0].integral, 0.75f);
  EXPECT_EQ(lobes[0].peak, 3.0f);
  // The first direction of a lobe enters its sum negated.
  EXPECT_FLOAT_EQ(lobes[0].mean_direction[0], -0.6f);
  EXPECT_FLOAT_EQ(lobes[0].mean_direction[1], 0.0f);
  EXPECT_FLOAT_EQ(lobes[0].mean_direction[2], -0.8f);
}

struct ChainCase {
  const char* name;
  NeighbourLists neighbours;
  float merge_ratio;
  std::vector<Indices> lobes;  // in output order
  std::vector<float> integrals;
  std::vector<float> peaks;
  std::vector<std::size_t> peak_directions;
};

TEST(Fmls, ChainOfFourDeferredOrMerged) {
  const std::vector<float> values = {1.0f, 0.3f, 0.8f, 0.2f};
  const std::vector<ChainCase> cases = {
      {"deferred to the first lobe touched", chain(), 1.0f, {{0, 1}, {2, 3}}, {1.3f, 1.0f}, {1.0f, 0.8f}, {0, 2}},
      {"deferred to the lobe listed first", {{1}, {2, 0}, {1, 3}, {2}}, 1.0f, {{2, 3, 1}, {0}}, {1.3f, 1.0f},
       {0.8f, 1.0f}, {2, 0}},
      {"merged above the ratio", chain(), 0.3f, {{0, 2, 1, 3}}, {2.3f}, {1.0f}, {0}},
      {"not merged at the ratio itself", chain(), 0.375f, {{0, 1}, {2, 3}}, {1.3f, 1.0f}, {1.0f, 0.8f}, {0, 2}},
  };
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Graph g(c.neighbours);
    FmlsSegmenter s = g.segmenter({0.0f, 0.0f, c.merge_ratio});
    const std::vector<FmlsLobe> lobes = fmls_segment(s, values);
    ASSERT_EQ(lobes.size(), c.lobes.size());
    for (std::size_t k = 0; k < lobes.size(); ++k) {
      EXPECT_EQ(lobes[k].direction_indices, c.lobes[k]) << k;
      EXPECT_FLOAT_EQ(lobes[k].integral, c.integrals[k]) << k;
      EXPECT_EQ(lobes[k].peak, c.peaks[k]) << k;
      EXPECT_EQ(lobes[k].peak_direction, c.peak_directions[k]) << k;
    }
  }
}

TEST(Fmls, DirectionTouchingOnlyADeferredDirectionStartsItsOwnLobe) {
  // 0 - 1 - 2, and 3 hangs off 1 alone. 1 touches two lobes and waits, so 3,
  // visited before the deferred pass, sees no lobe.
  const Graph g({{1}, {0, 2, 3}, {1}, {1}});
  FmlsSegmenter s = g.segmenter();
  const std::vector<FmlsLobe> lobes = fmls_segment(s, std::vector<float>{1.0f, 0.5f, 0.9f, 0.4f});
  ASSERT_EQ(lobes.size(), 3u);
  EXPECT_EQ(lobes[0].direction_indices, (Indices{0, 1}));
  EXPECT_EQ(lobes[1].direction_indices, Indices{2});
  EXPECT_EQ(lobes[2].direction_indices, Indices{3});
}

TEST(Fmls, NegativeValleyKeepsPositiveLobesApartAndIsNotReported) {
  // 0 - 1 - 2 - 3 - 4 with a negative stretch in the middle whose magnitude
  // exceeds the right-hand maximum.
  const Graph g({{1}, {0, 2}, {1, 3}, {2, 4}, {3}});
  FmlsSegmenter s = g.segmenter({0.0f, 0.0f, 0.0f});
  const std::vector<FmlsLobe> lobes = fmls_segment(s, std::vector<float>{1.0f, -0.9f, -2.0f, -0.7f, 0.5f});
  ASSERT_EQ(lobes.size(), 2u);
  EXPECT_EQ(lobes[0].direction_indices, Indices{0});
  EXPECT_EQ(lobes[1].direction_indices, Indices{4});
}

TEST(Fmls, EqualMagnitudesAreVisitedInIndexOrder) {
  // 0 - 1 - 2 all equal: 0 starts the lobe and the others join it in turn.
  const Graph g({{1}, {0, 2}, {1}});
  FmlsSegmenter s = g.segmenter();
  const std::vector<FmlsLobe> lobes = fmls_segment(s, std::vector<float>{0.5f, 0.5f, 0.5f});
  ASSERT_EQ(lobes.size(), 1u);
  EXPECT_EQ(lobes[0].direction_indices, (Indices{0, 1, 2}));
  EXPECT_EQ(lobes[0].peak_direction, 0u);
  // Reversed neighbour order on the same values changes nothing.
  const Graph h({{1}, {2, 0}, {1}});
  FmlsSegmenter t = h.segmenter();
  EXPECT_EQ(fmls_segment(t, std::vector<float>{0.5f, 0.5f, 0.5f})[0].direction_indices, (Indices{0, 1, 2}));
}

TEST(Fmls, Thresholds) {
  const std::vector<float> values = {1.0f, 0.3f, 0.8f, 0.2f};  // lobes of 1.3 and 1.0
  const Graph g(chain());
  struct Case {
    FmlsParams params;
    std::size_t lobes;
  };
  for (const Case& c : {Case{{1.0f, 0.0f, 1.0f}, 2}, Case{{1.0001f, 0.0f, 1.0f}, 1}, Case{{1.31f, 0.0f, 1.0f}, 0},
                        Case{{0.0f, 0.8f, 1.0f}, 2}, Case{{0.0f, 0.81f, 1.0f}, 1}}) {
    FmlsSegmenter s = g.segmenter(c.params);
    EXPECT_EQ(fmls_segment(s, values).size(), c.lobes) << c.params.integral_threshold << " " << c.params.peak_threshold;
  }
}

TEST(Fmls, NeighbourOutsideTheDirectionsIsAnInternalFailure) {
  const Graph g({{1}, {0, 7}});
  FmlsSegmenter s = g.segmenter();
  EXPECT_THROW((void)fmls_segment(s, std::vector<float>{1.0f, 0.5f}), InternalFailure);
  const Graph short_lists(NeighbourLists{{1}, {0}});
  FmlsSegmenter t = new_fmls_segmenter(std::vector<Dir>(3, Dir{1, 0, 0}), short_lists.neighbours,
                                       std::vector<float>(3, 1.0f), {});
  EXPECT_THROW((void)fmls_segment(t, std::vector<float>{1.0f, 0.5f, 0.2f}), InternalFailure);
}

TEST(FoldHemisphereAdjacency, SmallMeshes) {
  const std::array<std::uint32_t, 3> face{0, 1, 2};
  EXPECT_TRUE(fold_hemisphere_adjacency(std::vector<Dir>{}, std::span(&face, 1)).empty());
  EXPECT_TRUE(fold_hemisphere_adjacency(std::vector<Dir>{{0, 0, 1}}, std::span(&face, 1)).empty());

  // Odd V = 5: first half {0, 1}, far part {2, 3, 4}. Vertex 4 sits at
  // (0, 1, 0), equally far from the antipodes of 0 and 1: it folds onto 0.
  const std::vector<Dir> v = {{1, 0, 0}, {-1, 0, 0}, {-1, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  const std::vector<std::array<std::uint32_t, 3>> faces = {{0, 3, 4}, {1, 2, 9}, {1, 4, 0}};
  const NeighbourLists lists = fold_hemisphere_adjacency(v, faces);
  ASSERT_EQ(lists.size(), 2u);
  // Face (0, 3, 4) folds to (0, 1, 0); face (1, 2, 9) is skipped; face
  // (1, 4, 0) folds to (1, 0, 0).
  EXPECT_EQ(lists[0], Indices{1});
  EXPECT_EQ(lists[1], Indices{0});
}

TEST(FoldHemisphereAdjacency, BuiltInSphereFoldsIntoAClosedNeighbourhood) {
  const auto vertices = builtin_odf8_vertices();
  const NeighbourLists lists = fold_hemisphere_adjacency(vertices, builtin_odf8_faces());
  ASSERT_EQ(lists.size(), 321u);
  std::size_t fives = 0;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    const std::set<std::size_t> unique(lists[i].begin(), lists[i].end());
    EXPECT_EQ(unique.size(), lists[i].size());
    EXPECT_EQ(unique.count(i), 0u);
    // Folding the closed mesh keeps every vertex's full ring: 5 or 6.
    EXPECT_TRUE(lists[i].size() == 5 || lists[i].size() == 6) << i;
    fives += lists[i].size() == 5;
    for (const std::size_t j : lists[i]) {
      ASSERT_LT(j, 321u);
      EXPECT_NE(std::find(lists[j].begin(), lists[j].end(), i), lists[j].end());
    }
  }
  // Of the 12 five-fold vertices, the pole and five of the others are in
  // the first half (the other six are their antipodes).
  EXPECT_EQ(fives, 6u);
}

class HemisphereLobes : public ::testing::Test {
 protected:
  void SetUp() override {
    directions = hemisphere();
    neighbours = fold_hemisphere_adjacency(builtin_odf8_vertices(), builtin_odf8_faces());
    const ShMatrix basis = tournier07_basis_matrix(directions, 22);
    weights = *sphere_quadrature_weights(321, 276, std::span<const float>(basis.data(), 321 * 276));
  }
  std::span<const Dir> directions;
  NeighbourLists neighbours;
  std::vector<float> weights;
};

TEST_F(HemisphereLobes, LobesPartitionThePositiveSamplesAndTheirIntegral) {
  FmlsSegmenter s = new_fmls_segmenter(directions, neighbours, weights, {});
  // Three lobes on a negative floor, with a few unusable samples.
  const std::vector<Lobe> lobes = {
      {1.0, axis_at(20, 30), 12}, {0.7, axis_at(70, 140), 12}, {0.5, axis_at(85, 260), 20}, {-0.05, {0, 0, 1}, 0}};
  std::vector<float> odf = sample_lobes(directions, lobes);
  odf[7] = kNaN;
  odf[100] = kInf;
  odf[200] = 0.0f;
  for (int round = 0; round < 2; ++round) {  // the second time on reused buffers
    const std::span<const FmlsLobe> result = s.segment(odf);
    std::vector<int> owner(321, -1);
    double total = 0.0;
    for (std::size_t k = 0; k < result.size(); ++k) {
      for (const std::size_t i : result[k].direction_indices) {
        ASSERT_LT(i, 321u);
        EXPECT_EQ(owner[i], -1) << "direction " << i << " in two lobes";
        owner[i] = static_cast<int>(k);
      }
      total += result[k].integral;
      if (k > 0) {
        EXPECT_GE(result[k - 1].integral, result[k].integral);
      }
    }
    double expected = 0.0;
    for (std::size_t i = 0; i < 321; ++i) {
      const bool usable = std::isfinite(odf[i]) && odf[i] > 0.0f;
      EXPECT_EQ(owner[i] >= 0, usable) << "direction " << i;
      if (usable) expected += std::fabs(double(odf[i]) * weights[i]);
    }
    EXPECT_NEAR(total, expected, 1e-6 * expected);
    // One lobe per synthetic lobe, each peaking at the vertex nearest its axis.
    ASSERT_EQ(result.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(result[k].peak_direction, nearest_direction(directions, lobes[k].axis)) << k;
      EXPECT_EQ(result[k].peak, odf[result[k].peak_direction]);
      // The mean direction is an axis near the lobe's own.
      EXPECT_LT(testing::angle_between_axes(lobes[k].axis, result[k].mean_direction), 0.05) << k;
    }
  }
}

TEST_F(HemisphereLobes, LobeAcrossTheEquatorIsOneLobe) {
  // Folding links the equator to its antipodes, so a lobe lying on the
  // equator is not cut in two.
  FmlsSegmenter s = new_fmls_segmenter(directions, neighbours, weights, {});
  const std::vector<Lobe> lobes = {{1.0, axis_at(88, 17), 8}};
  const std::vector<float> odf = sample_lobes(directions, lobes);
  const std::span<const FmlsLobe> result = s.segment(odf);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].direction_indices.size(), 321u);
  // An exact rule integrates (u . d)^8 to 4 pi / 9.
  EXPECT_NEAR(result[0].integral, 4.0 * kPi / 9.0, 1e-5);
}

}  // namespace
}  // namespace tul
