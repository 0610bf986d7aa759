// Neighbour-support classification.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fixel_qc_fixture.hpp"
#include "tul/fixel_classification.hpp"
#include "tul/fixel_qc_run.hpp"
#include "tul_test_support.hpp"

namespace tul {
namespace {

using test::FixelGrid;
using test::kOff;
using test::le_bytes;
using test::qc_options;

// Wraps fixel_coherence_classify with options built from the rule and angle, by default the Off
// rule and a 15 degree tolerance; an error is reported through ADD_FAILURE with its display text
// before the result is unwrapped.
FixelClassificationResult classify(const TulContainer& c, QcThreshold rule = kOff, float angle = 15.0f) {
  auto r = fixel_coherence_classify(c, qc_options(rule, angle));
  if (!r.has_value()) ADD_FAILURE() << r.error().display();
  return std::move(r).value();
}

// Both axes lie along the x step between the two voxels, so each supports the other and gets class
// 2; under Off nothing is excluded, giving fractions of 2/2 and 0/2.
TEST(Classification, PairAlongTheirAxisSupportEachOther) {
  const TulContainer c = FixelGrid({2, 1, 1}).fixel({0, 0, 0}, {1, 0, 0}).fixel({1, 0, 0}, {1, 0, 0}).build();
  const FixelClassificationResult r = classify(c);
  EXPECT_EQ(r.qc_class, (std::vector<std::uint8_t>{2, 2}));
  EXPECT_EQ(r.n_supported, 2u);
  EXPECT_EQ(r.n_unsupported, 0u);
  EXPECT_EQ(r.n_candidates, 2u);
  EXPECT_EQ(r.n_excluded, 0u);
  EXPECT_EQ(r.n_fixels, 2u);
  // With no unsupported fixel the ratio is left empty, while the all-unsupported case below gives
  // 0.
  EXPECT_EQ(r.support_ratio, std::nullopt);
  EXPECT_EQ(r.supported_fraction, 1.0);
  EXPECT_EQ(r.unsupported_fraction, 0.0);
  EXPECT_EQ(r.metric, "amplitude");
}

// Both axes point along y while the only step between the voxels is along x, 90 degrees away, so
// neither supports the other and both get class 1.
TEST(Classification, AxesAcrossTheStepStayUnsupported) {
  const TulContainer c = FixelGrid({2, 1, 1}).fixel({0, 0, 0}, {0, 1, 0}).fixel({1, 0, 0}, {0, 1, 0}).build();
  const FixelClassificationResult r = classify(c);
  EXPECT_EQ(r.qc_class, (std::vector<std::uint8_t>{1, 1}));
  EXPECT_EQ(r.support_ratio, 0.0);
  EXPECT_EQ(r.supported_fraction, 0.0);
  EXPECT_EQ(r.unsupported_fraction, 1.0);
}

// Unit diagonals at (0,0,0) and (1,1,0) both lie along the step (1,1,0) that joins them.
TEST(Classification, DiagonalNeighbours) {
  const TulContainer c =
      FixelGrid({2, 2, 1}).fixel({0, 0, 0}, {0.7071f, 0.7071f, 0}).fixel({1, 1, 0}, {0.7071f, 0.7071f, 0}).build();
  EXPECT_EQ(classify(c).qc_class, (std::vector<std::uint8_t>{2, 2}));
  // The mirrored diagonal runs through step (1, -1, 0), visited from (0, 1, 0).
  const TulContainer m =
      FixelGrid({2, 2, 1}).fixel({0, 1, 0}, {0.7071f, -0.7071f, 0}).fixel({1, 0, 0}, {-0.7071f, 0.7071f, 0}).build();
  EXPECT_EQ(classify(m).qc_class, (std::vector<std::uint8_t>{2, 2}));
}

TEST(Classification, ThresholdFailuresNeitherSupportNorArePromoted) {
  // Metrics 1 and 0.2 with Override 0.5: the second is excluded, so the
  // first has no candidate to lean on.
  const TulContainer c =
      FixelGrid({2, 1, 1}).fixel({0, 0, 0}, {1, 0, 0}, 1.0f).fixel({1, 0, 0}, {1, 0, 0}, 0.2f).build();
  const FixelClassificationResult r = classify(c, {QcThresholdKind::Override, 0.5f});
  // Class 0 marks the excluded fixel; fixel 0 passes (1 > 0.5) but is left at class 1.
  EXPECT_EQ(r.qc_class, (std::vector<std::uint8_t>{1, 0}));
  EXPECT_EQ(r.n_excluded, 1u);
  // An override is reported unchanged as the threshold.
  EXPECT_EQ(r.threshold, 0.5f);
  // Zero excludes exactly the zeros; Off excludes nothing.
  const TulContainer z =
      FixelGrid({2, 1, 1}).fixel({0, 0, 0}, {1, 0, 0}, 0.0f).fixel({1, 0, 0}, {1, 0, 0}, 3.0f).build();
  // Zero is a strict test, m > 0, so the 0 metric is excluded and its neighbour falls back to
  // unsupported.
  EXPECT_EQ(classify(z, {QcThresholdKind::Zero, 0.0f}).qc_class, (std::vector<std::uint8_t>{0, 1}));
  EXPECT_EQ(classify(z, kOff).qc_class, (std::vector<std::uint8_t>{2, 2}));
  // Quantile resolves over the per-fixel metric: q = 0.5 of {0, 3} is 3.
  EXPECT_EQ(classify(z, {QcThresholdKind::Quantile, 0.5f}).threshold, 3.0f);
}

TEST(Classification, DirectionsAreNotNormalised) {
  // At 15 degrees the tilted axis (1, 0.3, 0) misses the step by 16.7
  // degrees; stored twice as long, its products with unit vectors double.
  for (const auto& [scale, expected] : {std::pair{1.0f, std::uint8_t{1}}, std::pair{2.0f, std::uint8_t{2}}}) {
    // The direction is unit length, with an angle of atan(0.3), about 16.7 degrees, off x; its
    // product with the x step is 0.958 at scale 1 and 1.916 at scale 2, either side of cos 15
    // degrees, about 0.966.
    const TulContainer c = FixelGrid({2, 1, 1})
                               .fixel({0, 0, 0}, {scale * 0.9578263f, scale * 0.28734788f, 0})
                               .fixel({1, 0, 0}, {1, 0, 0})
                               .build();
    EXPECT_EQ(classify(c).qc_class[0], expected) << scale;
  }
}

TEST(Classification, NoCandidates) {
  // The masked empty corner voxel adds no fixel, so the centre fixel has no neighbour to lean on.
  const TulContainer lone = FixelGrid({3, 3, 3}).fixel({1, 1, 1}, {1, 0, 0}).voxel({0, 0, 0}, {}).build();
  EXPECT_EQ(classify(lone).qc_class, (std::vector<std::uint8_t>{1}));
  // An override of 5 excludes the only fixel, leaving no candidates, so every ratio and fraction
  // is empty rather than 0/0.
  const FixelClassificationResult none = classify(lone, {QcThresholdKind::Override, 5.0f});
  EXPECT_EQ(none.n_candidates, 0u);
  EXPECT_EQ(none.support_ratio, std::nullopt);
  EXPECT_EQ(none.supported_fraction, std::nullopt);
  EXPECT_EQ(none.unsupported_fraction, std::nullopt);
}

TEST(Classification, SummariesOfTheOtherPerFixelArrays) {
  // Fixels 0-3 supported (two pairs), fixel 4 unsupported, fixel 5 excluded.
  TulStreamWriter w = FixelGrid({6, 1, 1})
                          .fixel({0, 0, 0}, {1, 0, 0})
                          .fixel({1, 0, 0}, {1, 0, 0})
                          .fixel({2, 0, 0}, {0, 0, 1})
                          .fixel({3, 0, 0}, {1, 0, 0})
                          .fixel({4, 0, 0}, {1, 0, 0})
                          .fixel({5, 0, 0}, {1, 0, 0}, 0.0f)
                          .writer();
  // Fixel order: (0..5); (0,1) and (3,4) are pairs, (2) is alone, (5) fails Zero.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // With classes {2,2,1,2,2,0}, fa splits into supported {1,2,3,4}, unsupported {7}, and the
  // excluded 9 in neither.
  add_dpf_array(w, "fa", le_bytes<float>({1, 2, 7, 3, 4, 9}), 1, TulDtype::Float32);
  // NaNs sit on fixel 0 (supported) and fixel 2 (the only unsupported one), so both classes lose a
  // value.
  add_dpf_array(w, "with_nan", le_bytes<float>({nan, 2, nan, 3, 4, 1}), 1, TulDtype::Float32);
  // Three columns per fixel: this array is not a scalar field and is reported as skipped instead
  // of summarised.
  add_dpf_array(w, "dirs", le_bytes(std::vector<float>(18, 0.0f)), 3, TulDtype::Float32);
  // An existing qc_class array of 9s is neither summarised nor skipped, and the classes returned
  // are computed, not read from it.
  add_dpf_array(w, "qc_class", le_bytes(std::vector<std::uint8_t>(6, 9)), 1, TulDtype::Uint8);
  // A uint16 column is summarised like the float ones.
  add_dpf_array(w, "count", le_bytes<std::uint16_t>({1, 1, 1, 1, 1, 1}), 1, TulDtype::Uint16);
  const TulContainer c = test::finish(std::move(w));
  const FixelClassificationResult r = classify(c, {QcThresholdKind::Zero, 0.0f});
  EXPECT_EQ(r.qc_class, (std::vector<std::uint8_t>{2, 2, 1, 2, 2, 0}));
  EXPECT_EQ(r.skipped_dpfs, (std::vector<std::string>{"dirs"}));
  std::vector<std::string> names;
  for (const auto& [name, summary] : r.dpf_summaries) names.push_back(name);
  // Summaries come back sorted by name and include the primary metric itself.
  EXPECT_EQ(names, (std::vector<std::string>{"amplitude", "count", "fa", "with_nan"}));

  const DpfClassSummary& fa = r.dpf_summaries.at("fa");
  EXPECT_EQ(fa.supported.count, 4u);
  // Mean (1+2+3+4)/4 = 2.5; with an even count the median averages the middle pair 2 and 3.
  EXPECT_EQ(fa.supported.mean, 2.5);
  EXPECT_EQ(fa.supported.median, 2.5f);
  EXPECT_EQ(fa.unsupported.count, 1u);
  EXPECT_EQ(fa.unsupported.median, 7.0f);
  const DpfClassSummary& with_nan = r.dpf_summaries.at("with_nan");
  // The NaN of fixel 0 is dropped: count 3 and mean (2+3+4)/3 = 3.
  EXPECT_EQ(with_nan.supported.count, 3u);
  EXPECT_EQ(with_nan.supported.mean, 3.0);
  // The sole unsupported value is NaN, so that class is empty and has no mean or median.
  EXPECT_EQ(with_nan.unsupported.count, 0u);
  EXPECT_EQ(with_nan.unsupported.mean, std::nullopt);
  EXPECT_EQ(with_nan.unsupported.median, std::nullopt);
}

// Unlike the three-column array, which is only skipped, a 64-bit integer per-fixel array ends the
// whole run with UnsupportedDtype.
TEST(Classification, WideIntegerArrayEndsTheMode) {
  TulStreamWriter w = FixelGrid({1, 1, 1}).fixel({0, 0, 0}, {1, 0, 0}).writer();
  add_dpf_array(w, "labels", le_bytes<std::int64_t>({3}), 1, TulDtype::Int64);
  auto r = fixel_coherence_classify(test::finish(std::move(w)), qc_options(kOff, 15.0f));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TulError::Kind::UnsupportedDtype);
  EXPECT_EQ(r.error().message(), "DPF 'labels' uses unsupported scalar dtype int64");
}

TEST(Classification, ErrorsInTheOrderOfTheSteps) {
  // Row 1 of the row-major affine is all zeros, so its linear part is singular.
  FixelGrid g({2, 1, 1}, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});  // singular
  g.fixel({0, 0, 0}, {1, 0, 0});
  TulContainer c = g.build();
  // The header claims 2 voxels while the mask holds 1; the threshold check still comes first.
  c.header.nb_voxels = 2;
  // Threshold before the voxel list, the voxel list before the geometry.
  auto quantile = fixel_coherence_classify(c, qc_options({QcThresholdKind::Quantile, 1.0f}, 10.0f));
  EXPECT_EQ(quantile.error().message(), "threshold quantile must be within [0, 1), found 1");
  auto mask = fixel_coherence_classify(c, qc_options(kOff, 10.0f));
  EXPECT_EQ(mask.error().message(), "mask contains 1 voxels but NB_VOXELS is 2");
  // With the count matching again, only the geometry check is left to fail.
  c.header.nb_voxels = 1;
  auto geometry = fixel_coherence_classify(c, qc_options(kOff, 10.0f));
  EXPECT_EQ(geometry.error().message(), "VOXEL_TO_RASMM has a singular linear part");
}

// A random container: each voxel of a 6^3 grid is masked with probability
// 0.8 and holds 0-3 fixels of random (not unit) directions and metrics.
TulContainer random_container(std::mt19937& rng) {
  // The same distribution draws the mask test, the direction components and, shifted by 1, metrics
  // in [0, 2].
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::uniform_int_distribution<int> count(0, 3);
  // A row-major affine with shear terms, so world and voxel axes differ.
  FixelGrid g({6, 6, 6}, {1.1, 0.2, 0, 3, -0.1, 0.9, 0.3, 1, 0.05, -0.2, 1.4, 0, 0, 0, 0, 1});
  for (std::uint32_t x = 0; x < 6; ++x) {
    for (std::uint32_t y = 0; y < 6; ++y) {
      for (std::uint32_t z = 0; z < 6; ++z) {
        // u exceeds 0.6 with probability 0.2, giving the 0.8 masking rate.
        if (u(rng) > 0.6f) continue;
        std::vector<test::FixelEntry> fixels;
        for (int k = count(rng); k > 0; --k) fixels.push_back({{u(rng), u(rng), u(rng)}, u(rng) + 1.0f});
        g.voxel({x, y, z}, fixels);
      }
    }
  }
  return g.build();
}

TEST(Classification, SignsOfDirectionsDoNotMatter) {
  // A fixed seed makes the random container and the flips below the same on every run.
  std::mt19937 rng(7);
  const TulContainer c = random_container(rng);
  const FixelClassificationResult base = classify(c, {QcThresholdKind::Quantile, 0.3f}, 30.0f);
  // Both classes must be well filled, so a sign-dependent rule would be likely to change some
  // classes.
  ASSERT_GT(base.n_supported, 10u);
  ASSERT_GT(base.n_unsupported, 10u);
  std::bernoulli_distribution flip(0.5);
  for (int trial = 0; trial < 5; ++trial) {
    TulContainer flipped = c;
    // Reverse whole directions: the sign bits of the three little-endian
    // float32 values of a row.
    for (std::size_t row = 0; row < flipped.directions.size(); row += 12) {
      if (!flip(rng)) continue;
      // In little-endian float32 the sign bit is the top bit of byte 3 of each value; XOR with
      // 0x80 negates the component.
      for (std::size_t sign_byte : {3, 7, 11}) flipped.directions[row + sign_byte] ^= 0x80;
    }
    // Reversing any subset of directions leaves every class unchanged.
    EXPECT_EQ(classify(flipped, {QcThresholdKind::Quantile, 0.3f}, 30.0f).qc_class, base.qc_class);
  }
}

TEST(Classification, DispatcherHeadlineIsTheSupportedFraction) {
  std::mt19937 rng(11);
  const TulContainer c = random_container(rng);
  const FixelQcOptions options = qc_options({QcThresholdKind::Otsu, 0.0f}, 25.0f);
  // The dispatcher's headline for Classification is compared with a direct run using the same Otsu
  // rule and 25 degrees.
  auto run = run_fixel_qc_mode(c, options, FixelQcMode::Classification, options.threshold);
  ASSERT_TRUE(run.has_value());
  const FixelClassificationResult r = classify(c, options.threshold, 25.0f);
  EXPECT_EQ(run->value, r.supported_fraction);
  EXPECT_EQ(run->threshold, r.threshold);
}

}  // namespace
}  // namespace tul
