// Dominant-fixel continuity, the mode dispatcher and the threshold elasticity.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "fixel_qc_fixture.hpp"
#include "tul/fixel_continuity.hpp"
#include "tul/fixel_qc_run.hpp"

namespace tul {
namespace {

using test::diagonal_affine;
using test::FixelGrid;
using test::kOff;
using test::qc_options;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

FixelCoherenceResult run(const TulContainer& c, QcThreshold rule, float angle = 15.0f) {
  auto r = dominant_fixel_continuity(c, qc_options(rule, angle));
  if (!r.has_value()) ADD_FAILURE() << r.error().display();
  return std::move(r).value();
}

TEST(Continuity, PairAlongTheStepConnectsBothWays) {
  const TulContainer c =
      FixelGrid({2, 1, 1}).fixel({0, 0, 0}, {1, 0, 0}, 0.5f).fixel({1, 0, 0}, {1, 0, 0}, 0.5f).build();
  const FixelCoherenceResult r = run(c, kOff);
  EXPECT_EQ(r.evaluated_voxels, 2u);
  EXPECT_EQ(r.connected_voxels, 2u);  // the first ahead, the second behind
  EXPECT_EQ(r.voxels_with_fixels, 2u);
  EXPECT_EQ(r.coherence, 1.0);
  EXPECT_EQ(r.metric, "amplitude");
  EXPECT_EQ(r.threshold, std::nullopt);
  EXPECT_EQ(r.angle_degrees, 15.0f);
}

TEST(Continuity, AngleToleranceAndSign) {
  // (0.96, 0.28, 0) is about 16.3 degrees away from x.
  const TulContainer tilted =
      FixelGrid({2, 1, 1}).fixel({0, 0, 0}, {1, 0, 0}).fixel({1, 0, 0}, {0.96f, 0.28f, 0}).build();
  EXPECT_EQ(run(tilted, kOff, 15.0f).coherence, 0.0);
  EXPECT_EQ(run(tilted, kOff, 15.0f).connected_voxels, 0u);
  EXPECT_EQ(run(tilted, kOff, 20.0f).coherence, 1.0);
  const TulContainer opposite = FixelGrid({2, 1, 1}).fixel({0, 0, 0}, {1, 0, 0}).fixel({1, 0, 0}, {-1, 0, 0}).build();
  EXPECT_EQ(run(opposite, kOff).connected_voxels, 2u);
}

TEST(Continuity, StepsFromWorldDirections) {
  const std::array<std::array<double, 3>, 3> identity{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  const std::array<std::array<double, 3>, 3> inverse_113{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1.0 / 3.0}}};
  const struct {
    const std::array<std::array<double, 3>, 3>* inverse;
    std::array<double, 3> d;
    GridStep step;
  } cases[] = {
      {&identity, {0.6, 0.8, 0}, {1, 1, 0}},      {&identity, {1.2, 1.6, 0}, {1, 1, 0}},
      {&identity, {0.3, 0.95, 0}, {0, 1, 0}},     {&identity, {0.48, 0.6, 0.64}, {0, 1, 1}},
      {&identity, {-0.6, 0, -0.8}, {-1, 0, -1}},  {&identity, {0, 0.6, 0.8}, {0, 1, 1}},
      {&inverse_113, {0, 0.6, 0.8}, {0, 1, 0}},   {&identity, {kNaN, 0, 0}, {0, 0, 0}},
      // An underflowing length makes the component infinite: it still counts as 1.
      {&identity, {1e-300, 0, 0}, {1, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(continuity_step(*c.inverse, c.d), c.step) << c.d[0] << " " << c.d[1] << " " << c.d[2];
  }
}

TEST(Continuity, AnisotropicVoxelsChangeTheStep) {
  // World (0, 0.6, 0.8) is (0, 0.6, 0.267) in voxels of (1, 1, 3): the step
  // is (0, 1, 0), so the voxel at (0, 1, 1) is not the neighbour ahead.
  for (const auto& [affine, expected] :
       {std::pair{diagonal_affine(1, 1, 3), 1u}, std::pair{diagonal_affine(1, 1, 1), 0u}}) {
    const TulContainer c =
        FixelGrid({1, 2, 2}, affine).fixel({0, 0, 0}, {0, 0.6f, 0.8f}).fixel({0, 1, 0}, {0, 0.6f, 0.8f}).build();
    EXPECT_EQ(run(c, kOff).connected_voxels, 2 * expected);
  }
}

TEST(Continuity, DominantFixelIsTheFirstLargest) {
  // Voxel (0,0,0) holds an x and a y fixel; its neighbour along x has x.
  for (const auto& [first, second, connected] : {std::tuple{0.4f, 0.4f, 2u}, std::tuple{0.4f, 0.6f, 0u}}) {
    const TulContainer c = FixelGrid({2, 1, 1})
                               .voxel({0, 0, 0}, {{{1, 0, 0}, first}, {{0, 1, 0}, second}})
                               .fixel({1, 0, 0}, {1, 0, 0}, 0.5f)
                               .build();
    EXPECT_EQ(run(c, kOff).connected_voxels, connected);
  }
}

TEST(Continuity, NeighboursOutsideTheGridAndNaNDirections) {
  // Alone in the grid: evaluated, never connected.
  const TulContainer lone = FixelGrid({1, 1, 1}).fixel({0, 0, 0}, {1, 0, 0}).build();
  const FixelCoherenceResult r = run(lone, kOff);
  EXPECT_EQ(r.evaluated_voxels, 1u);
  EXPECT_EQ(r.connected_voxels, 0u);
  EXPECT_EQ(r.coherence, 0.0);
  // A NaN direction is evaluated (its squared length is not 0) but aligns
  // with nothing, itself included.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const TulContainer with_nan = FixelGrid({3, 1, 1})
                                    .fixel({0, 0, 0}, {1, 0, 0})
                                    .fixel({1, 0, 0}, {nan, 0, 0})
                                    .fixel({2, 0, 0}, {1, 0, 0})
                                    .build();
  const FixelCoherenceResult n = run(with_nan, kOff);
  EXPECT_EQ(n.evaluated_voxels, 3u);
  EXPECT_EQ(n.connected_voxels, 0u);
  // A zero direction is skipped and is no neighbour.
  const TulContainer with_zero =
      FixelGrid({2, 1, 1}).fixel({0, 0, 0}, {1, 0, 0}).fixel({1, 0, 0}, {0, 0, 0}).build();
  EXPECT_EQ(run(with_zero, kOff).evaluated_voxels, 1u);
  EXPECT_EQ(run(with_zero, kOff).connected_voxels, 0u);
}

TEST(Continuity, EmptyMask) {
  const TulContainer c = FixelGrid({2, 2, 2}).build();
  const FixelCoherenceResult q = run(c, {QcThresholdKind::Quantile, 0.1f});
  EXPECT_EQ(q.voxels_with_fixels, 0u);
  EXPECT_EQ(q.evaluated_voxels, 0u);
  EXPECT_EQ(q.connected_voxels, 0u);
  EXPECT_EQ(q.coherence, std::nullopt);
  EXPECT_EQ(q.threshold, std::nullopt);
  EXPECT_EQ(run(c, {QcThresholdKind::Otsu, 0.0f}).threshold, 0.0f);
  auto e = threshold_elasticity(c, qc_options({QcThresholdKind::Quantile, 0.1f}, 15.0f), FixelQcMode::Continuity);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, std::nullopt);
}

TEST(Continuity, ThresholdPopulations) {
  // Metrics 0.2, 0.4, (empty), 0.8 along a 4 x 1 x 1 grid: Quantile sees
  // only the three voxels with directions, Otsu the whole grid with its zero.
  const TulContainer c = FixelGrid({4, 1, 1})
                             .fixel({0, 0, 0}, {1, 0, 0}, 0.2f)
                             .fixel({1, 0, 0}, {1, 0, 0}, 0.4f)
                             .fixel({3, 0, 0}, {0, 1, 0}, 0.8f)
                             .build();
  EXPECT_EQ(run(c, {QcThresholdKind::Quantile, 0.0f}).threshold, 0.2f);
  EXPECT_EQ(run(c, {QcThresholdKind::Quantile, 0.5f}).threshold, 0.4f);  // rank 1 of 3
  EXPECT_EQ(run(c, {QcThresholdKind::Otsu, 0.0f}).threshold,
            otsu_threshold(std::vector<float>{0.2f, 0.4f, 0.0f, 0.8f}));
  // Quantile passes m >= t: all three evaluated at q = 0.
  EXPECT_EQ(run(c, {QcThresholdKind::Quantile, 0.0f}).evaluated_voxels, 3u);
  // Override passes m > t only.
  EXPECT_EQ(run(c, {QcThresholdKind::Override, 0.4f}).evaluated_voxels, 1u);
  EXPECT_EQ(run(c, {QcThresholdKind::Zero, 0.0f}).evaluated_voxels, 3u);
}

TEST(Continuity, ErrorsInTheOrderOfTheSteps) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::array<double, 16> singular{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  auto container = [&](bool missing_metric, bool singular_affine, bool wrong_count) {
    FixelGrid g({2, 1, 1}, singular_affine ? singular : diagonal_affine(1, 1, 1));
    g.fixel({0, 0, 0}, {1, 0, 0});
    if (missing_metric) g.metric_name("other");
    TulContainer c = g.build();
    if (wrong_count) c.header.nb_voxels = 3;
    return c;
  };
  const std::string angle = "invalid argument: angle_degrees must be finite and within [0, 90], found NaN";
  const std::string metric = "invalid argument: no usable primary DPF metric found; tried amplitude, afd, qa";
  const std::string geometry = "format error: VOXEL_TO_RASMM has a singular linear part";
  const std::string mask = "format error: mask contains 1 voxels but NB_VOXELS is 3";
  const std::string quantile = "invalid argument: threshold quantile must be within [0, 1), found 2";
  const QcThreshold bad_rule{QcThresholdKind::Quantile, 2.0f};
  const struct {
    TulContainer c;
    float angle;
    std::string expected;
  } cases[] = {
      {container(true, true, true), nan, angle},        {container(true, true, true), 10.0f, metric},
      {container(false, true, true), 10.0f, geometry},  {container(false, false, true), 10.0f, mask},
      {container(false, false, false), 10.0f, quantile},
  };
  for (const auto& c : cases) {
    auto r = dominant_fixel_continuity(c.c, qc_options(bad_rule, c.angle));
    ASSERT_FALSE(r.has_value()) << c.expected;
    EXPECT_EQ(r.error().display(), c.expected);
    auto e = threshold_elasticity(c.c, qc_options(bad_rule, c.angle), FixelQcMode::Continuity);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().display(), c.expected);
  }
}

TEST(Elasticity, ClosedForm) {
  EXPECT_NEAR(*elasticity_from_values(0.5, 0.625), 0.5, 1e-15);
  EXPECT_EQ(elasticity_from_values(0.3, 0.3), 0.0);
  EXPECT_NEAR(*elasticity_from_values(0.625, 0.5), -0.5, 1e-15);
  EXPECT_EQ(elasticity_from_values(std::nullopt, 0.5), std::nullopt);
  EXPECT_EQ(elasticity_from_values(0.5, 0.0), std::nullopt);
  EXPECT_EQ(elasticity_from_values(0.0, 0.5), std::nullopt);
}

// Rows along x at different y: voxels with metric 2 pass both reruns (1.25
// and 0.8 around an Override of 1), voxels with metric 1 only the lower.
// Connected: a row of three and a row of two, all metric 2; alone: three
// with metric 2 and four with metric 1. High: 10/16 = 0.625; low: 10/20 = 0.5.
TulContainer elasticity_grid() {
  FixelGrid g({3, 9, 1});
  for (std::uint32_t x = 0; x < 3; ++x) g.fixel({x, 0, 0}, {1, 0, 0}, 2.0f);
  for (std::uint32_t x = 0; x < 2; ++x) g.fixel({x, 1, 0}, {1, 0, 0}, 2.0f);
  for (std::uint32_t y = 2; y < 5; ++y) g.fixel({0, y, 0}, {1, 0, 0}, 2.0f);
  for (std::uint32_t y = 5; y < 9; ++y) g.fixel({0, y, 0}, {1, 0, 0}, 1.0f);
  return g.build();
}

TEST(Elasticity, RerunsAtScaledOverrides) {
  const TulContainer c = elasticity_grid();
  const FixelQcOptions options = qc_options({QcThresholdKind::Override, 1.0f}, 15.0f);
  auto low = run_fixel_qc_mode(c, options, FixelQcMode::Continuity, {QcThresholdKind::Override, 0.8f});
  auto high = run_fixel_qc_mode(c, options, FixelQcMode::Continuity, {QcThresholdKind::Override, 1.25f});
  ASSERT_TRUE(low.has_value() && high.has_value());
  EXPECT_EQ(low->value, 0.5);
  EXPECT_EQ(high->value, 0.625);
  EXPECT_EQ(high->threshold, 1.25f);
  auto e = threshold_elasticity(c, options, FixelQcMode::Continuity);
  ASSERT_TRUE(e.has_value() && e->has_value());
  EXPECT_NEAR(**e, 0.5, 1e-15);
}

TEST(Elasticity, AbsentCases) {
  // Every dominant metric 0.7 under Quantile: the threshold is 0.7, all are
  // evaluated; at 1.25 x 0.7 none is, so there is no elasticity.
  FixelGrid g({3, 1, 1});
  for (std::uint32_t x = 0; x < 3; ++x) g.fixel({x, 0, 0}, {1, 0, 0}, 0.7f);
  const TulContainer c = g.build();
  const FixelQcOptions quantile = qc_options({QcThresholdKind::Quantile, 0.3f}, 15.0f);
  const FixelCoherenceResult r = run(c, quantile.threshold);
  EXPECT_EQ(r.threshold, 0.7f);
  EXPECT_EQ(r.evaluated_voxels, 3u);
  EXPECT_EQ(run(c, {QcThresholdKind::Override, 0.8f * 0.7f}).evaluated_voxels, 3u);
  EXPECT_EQ(run(c, {QcThresholdKind::Override, 0.7f * 1.25f}).evaluated_voxels, 0u);
  EXPECT_EQ(*threshold_elasticity(c, quantile, FixelQcMode::Continuity), std::nullopt);
  // A threshold of 0 (Zero) or none (Off) gives none either.
  for (QcThreshold rule : {QcThreshold{QcThresholdKind::Zero, 0.0f}, kOff}) {
    EXPECT_EQ(*threshold_elasticity(elasticity_grid(), qc_options(rule, 15.0f), FixelQcMode::Continuity),
              std::nullopt);
  }
}

TEST(Dispatcher, HeadlineValuesAndRuleReplacement) {
  const TulContainer c = elasticity_grid();
  // The options' own rule is replaced; the angle and metric are kept.
  const FixelQcOptions options = qc_options({QcThresholdKind::Quantile, 5.0f}, 15.0f);
  auto continuity = run_fixel_qc_mode(c, options, FixelQcMode::Continuity, kOff);
  ASSERT_TRUE(continuity.has_value());
  EXPECT_EQ(continuity->value, run(c, kOff).coherence);
  EXPECT_EQ(continuity->threshold, std::nullopt);
  auto error = run_fixel_qc_mode(c, qc_options(kOff, 91.0f), FixelQcMode::Continuity, kOff);
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().message(), "angle_degrees must be finite and within [0, 90], found 91");
}

}  // namespace
}  // namespace tul
