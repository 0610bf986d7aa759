// Fixel cluster coherence.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "fixel_qc_fixture.hpp"
#include "tul/fixel_clusters.hpp"
#include "tul/fixel_qc_run.hpp"

namespace tul {
namespace {

using test::diagonal_affine;
using test::FixelGrid;
using test::kOff;
using test::qc_options;

// A NaN override, used to trigger the first refusal below.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Same wrapper as for classification: reports the error text through ADD_FAILURE, defaults to Off
// and 15 degrees.
FixelClusterResult cluster(const TulContainer& c, QcThreshold rule = kOff, float angle = 15.0f) {
  auto r = fixel_cluster_coherence(c, qc_options(rule, angle));
  if (!r.has_value()) ADD_FAILURE() << r.error().display();
  return std::move(r).value();
}

// Three x-aligned fixels in a row along x, in isotropic voxels of the given size, all with the
// same metric.
TulContainer x_line(double voxel_size, float metric = 1.0f) {
  return FixelGrid({3, 1, 1}, diagonal_affine(voxel_size, voxel_size, voxel_size))
      .fixel({0, 0, 0}, {1, 0, 0}, metric)
      .fixel({1, 0, 0}, {1, 0, 0}, metric)
      .fixel({2, 0, 0}, {1, 0, 0}, metric)
      .build();
}

TEST(Clusters, ThreeFixelsInARow) {
  const FixelClusterResult r = cluster(x_line(1.0));
  EXPECT_EQ(r.n_clusters, 1u);
  EXPECT_EQ(r.n_closed_clusters, 0u);  // the end fixels have one link each
  EXPECT_EQ(r.evaluated_fixels, 3u);
  // Two mutual links of 1 mm each make one 2 mm cluster.
  EXPECT_EQ(r.mean_cluster_length, 2.0);
  EXPECT_EQ(r.max_cluster_length, 2.0);
  EXPECT_EQ(r.fraction_20mm, 0.0);
  EXPECT_EQ(r.fraction_40mm, 0.0);
  EXPECT_EQ(r.metric, "amplitude");
  EXPECT_EQ(r.threshold, std::nullopt);
  EXPECT_EQ(r.angle_degrees, 15.0f);

  // With 10 mm voxels the cluster is 20 mm long, which counts towards fraction_20mm, so that limit
  // is inclusive, but not towards 40 mm.
  const FixelClusterResult wide = cluster(x_line(10.0));
  EXPECT_EQ(wide.mean_cluster_length, 20.0);
  EXPECT_EQ(wide.fraction_20mm, 1.0);
  EXPECT_EQ(wide.fraction_40mm, 0.0);
}

TEST(Clusters, PerpendicularNeighboursLeaveALoneFixel) {
  const TulContainer c = FixelGrid({3, 1, 1})
                             .fixel({0, 0, 0}, {0, 1, 0})
                             .fixel({1, 0, 0}, {1, 0, 0})
                             .fixel({2, 0, 0}, {0, 0, 1})
                             .build();
  // Even at 45 degrees the x fixel and the y and z ones are 90 degrees apart: three single-fixel
  // clusters of length 0.
  const FixelClusterResult r = cluster(c, kOff, 45.0f);
  EXPECT_EQ(r.n_clusters, 3u);
  EXPECT_EQ(r.max_cluster_length, 0.0);
  EXPECT_EQ(r.mean_cluster_length, 0.0);
}

// Directions (1,0,0) and (-1,0,0) link over 1 mm: the sign of an axis does not matter.
TEST(Clusters, AntiparallelFixelsLink) {
  const TulContainer c = FixelGrid({2, 1, 1}).fixel({0, 0, 0}, {1, 0, 0}).fixel({1, 0, 0}, {-1, 0, 0}).build();
  const FixelClusterResult r = cluster(c);
  EXPECT_EQ(r.n_clusters, 1u);
  EXPECT_EQ(r.max_cluster_length, 1.0);
}

TEST(Clusters, DiagonalStepsOutsideTheConeAreNotSearched) {
  // (1, 1, 0) is 45 degrees off the x axis: never searched for an x fixel,
  // whatever the angle tolerance.
  const TulContainer c = FixelGrid({2, 2, 1}).fixel({0, 0, 0}, {1, 0, 0}).fixel({1, 1, 0}, {1, 0, 0}).build();
  // Even with a 90 degree tolerance the two stay separate clusters.
  EXPECT_EQ(cluster(c, kOff, 90.0f).n_clusters, 2u);
  // Along the diagonal itself they link, over sqrt(2) mm.
  const TulContainer d =
      FixelGrid({2, 2, 1}).fixel({0, 0, 0}, {0.7071068f, 0.7071068f, 0}).fixel({1, 1, 0}, {1, 1, 0}).build();
  const FixelClusterResult r = cluster(d);
  EXPECT_EQ(r.n_clusters, 1u);
  EXPECT_DOUBLE_EQ(*r.max_cluster_length, std::sqrt(2.0));
}

TEST(Clusters, OneWayLinksAreDropped) {
  // Voxel (0,0,0) holds i along x and k 5 degrees off it; j at (1,0,0) is
  // along x. k's best ahead is j, but j's best behind is i: only i-j is
  // mutual, and k stays alone.
  const float c5 = std::cos(5.0f * 0.017453292f), s5 = std::sin(5.0f * 0.017453292f);
  const TulContainer c = FixelGrid({2, 1, 1})
                             .voxel({0, 0, 0}, {{{c5, s5, 0}, 1.0f}, {{1, 0, 0}, 1.0f}})
                             .fixel({1, 0, 0}, {1, 0, 0})
                             .build();
  const FixelClusterResult r = cluster(c);
  EXPECT_EQ(r.n_clusters, 2u);
  // Only i-j is linked, over 1 mm, while k stays a cluster of length 0.
  EXPECT_EQ(r.max_cluster_length, 1.0);
  // Weighted over the three fixels: (0 + 1 + 1) / 3.
  EXPECT_DOUBLE_EQ(*r.mean_cluster_length, 2.0 / 3.0);
}

TEST(Clusters, ZeroWeightAndNoPassingFixels) {
  // With every metric 0 the fixels still pass Off and link into one 2 mm cluster, but the weighted
  // mean and fractions have no value.
  const FixelClusterResult zero = cluster(x_line(1.0, 0.0f));
  EXPECT_EQ(zero.evaluated_fixels, 3u);
  EXPECT_EQ(zero.n_clusters, 1u);
  EXPECT_EQ(zero.max_cluster_length, 2.0);
  EXPECT_EQ(zero.mean_cluster_length, std::nullopt);
  EXPECT_EQ(zero.fraction_20mm, std::nullopt);
  EXPECT_EQ(zero.fraction_40mm, std::nullopt);

  // An override of 1 against metrics of exactly 1 fails the strict test m > t, so nothing is
  // evaluated and no cluster is formed.
  const FixelClusterResult none = cluster(x_line(1.0), {QcThresholdKind::Override, 1.0f});
  EXPECT_EQ(none.evaluated_fixels, 0u);
  EXPECT_EQ(none.n_clusters, 0u);
  EXPECT_EQ(none.max_cluster_length, std::nullopt);
  EXPECT_EQ(none.mean_cluster_length, std::nullopt);
  EXPECT_EQ(none.threshold, 1.0f);
}

TEST(Clusters, FailingFixelsAreNoTargets) {
  // The middle fixel fails the threshold: the ends cannot reach each other.
  const TulContainer c = FixelGrid({3, 1, 1})
                             .fixel({0, 0, 0}, {1, 0, 0}, 1.0f)
                             .fixel({1, 0, 0}, {1, 0, 0}, 0.1f)
                             .fixel({2, 0, 0}, {1, 0, 0}, 1.0f)
                             .build();
  const FixelClusterResult r = cluster(c, {QcThresholdKind::Override, 0.5f});
  // Only the two end fixels pass; the excluded middle breaks the chain into two 0 mm clusters.
  EXPECT_EQ(r.evaluated_fixels, 2u);
  EXPECT_EQ(r.n_clusters, 2u);
  EXPECT_EQ(r.max_cluster_length, 0.0);
}

TEST(Clusters, ErrorsInTheOrderOfTheSteps) {
  // Row 0 of the row-major affine is all zeros, so its linear part is singular.
  FixelGrid g({2, 1, 1}, {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});  // singular
  g.fixel({0, 0, 0}, {1, 0, 0});
  TulContainer c = g.build();
  c.header.nb_voxels = 2;
  // Here the threshold is checked first, then the geometry, and the voxel count last, unlike the
  // classification order.
  auto quantile = fixel_cluster_coherence(c, qc_options({QcThresholdKind::Override, kNaN}, 10.0f));
  EXPECT_EQ(quantile.error().message(), "numeric threshold override must be finite");
  auto geometry = fixel_cluster_coherence(c, qc_options(kOff, 10.0f));
  EXPECT_EQ(geometry.error().message(), "VOXEL_TO_RASMM has a singular linear part");
  // With a valid affine the wrong NB_VOXELS is the remaining error.
  c.header.voxel_to_rasmm = diagonal_affine(1, 1, 1);
  auto mask = fixel_cluster_coherence(c, qc_options(kOff, 10.0f));
  EXPECT_EQ(mask.error().message(), "mask contains 1 voxels but NB_VOXELS is 2");
}

TEST(Clusters, DispatcherRunsClustersForUnknownModes) {
  const TulContainer c = x_line(10.0);
  // Clusters and an out-of-range mode value both give 20, the cluster length found for this 10 mm
  // line above.
  for (auto mode : {FixelQcMode::Clusters, static_cast<FixelQcMode>(7)}) {
    auto r = run_fixel_qc_mode(c, qc_options(kOff, 15.0f), mode, kOff);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->value, 20.0);
  }
  // Elasticity over cluster lengths: every fixel passes 0.8 and 1.25 times
  // an override of 0.5, so the value does not change.
  auto e = threshold_elasticity(c, qc_options({QcThresholdKind::Override, 0.5f}, 15.0f), FixelQcMode::Clusters);
  ASSERT_TRUE(e.has_value());
  // Both reruns give the same value, so the elasticity is exactly 0.
  EXPECT_EQ(*e, 0.0);
}

}  // namespace
}  // namespace tul
