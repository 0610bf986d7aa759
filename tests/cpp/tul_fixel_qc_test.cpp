// The shared parts of the fixel QC: angle check, threshold rules, Otsu,
// primary metric, voxel index, half neighbourhood, geometry and summaries,
// and the refusal of containers that break their invariants.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fixel_qc_fixture.hpp"
#include "tul/fixel_qc.hpp"
#include "tul/fixel_qc_run.hpp"
#include "tul_test_support.hpp"

namespace tul {
namespace {

using test::FixelGrid;
using test::le_bytes;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// display() prefixes the error kind, as in "invalid argument: " and "format error: ", which
// message() leaves out.
std::string display_of(const TulError& error) { return error.display(); }

TEST(QcAngle, BoundsIncludedAndEverythingElseRefusedWithItsShortestText) {
  // Both ends of [0, 90] are accepted, and so is negative zero.
  EXPECT_TRUE(check_qc_angle(0.0f).has_value());
  EXPECT_TRUE(check_qc_angle(90.0f).has_value());
  EXPECT_TRUE(check_qc_angle(-0.0f).has_value());
  const struct {
    float angle;
    const char* shown;
  } refused[] = {{90.5f, "90.5"}, {-0.1f, "-0.1"}, {kNaN, "NaN"}, {kInf, "inf"}, {-kInf, "-inf"}, {95.0f, "95"}};
  for (const auto& c : refused) {
    auto r = check_qc_angle(c.angle);
    ASSERT_FALSE(r.has_value()) << c.shown;
    EXPECT_EQ(r.error().kind(), TulError::Kind::InvalidArgument);
    EXPECT_EQ(r.error().message(), std::string("angle_degrees must be finite and within [0, 90], found ") + c.shown);
  }
}

// Quantile takes the sorted value at rank floor(n * q): q = 0 gives 1 and q = 0.99 gives rank 9,
// the 10.
TEST(QcThresholdRules, ResolveByKind) {
  const std::vector<float> ten{10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  const struct {
    QcThreshold rule;
    std::optional<float> expected;
  } cases[] = {
      {{QcThresholdKind::Quantile, 0.0f}, 1.0f},
      {{QcThresholdKind::Quantile, 0.1f}, 2.0f},   // rank floor(10 * 0.1) = 1
      {{QcThresholdKind::Quantile, 0.99f}, 10.0f},
      // 0.7 as a float32 is 0.69999999; 10 times that in double is below 7:
      // rank 6, where the double 0.7 would give rank 7.
      {{QcThresholdKind::Quantile, 0.7f}, 7.0f},
      {{QcThresholdKind::Zero, 5.0f}, 0.0f},
      {{QcThresholdKind::Off, 5.0f}, std::nullopt},
      {{QcThresholdKind::Override, 0.5f}, 0.5f},
      {{QcThresholdKind::Override, -3.0f}, -3.0f},
  };
  for (const auto& c : cases) {
    auto r = resolve_qc_threshold(ten, c.rule);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.expected) << static_cast<int>(c.rule.kind) << " " << c.rule.value;
  }
  // The caller's list is not reordered by the selection.
  EXPECT_EQ(ten, (std::vector<float>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
  // An empty population gives no quantile threshold rather than an error.
  EXPECT_EQ(*resolve_qc_threshold({}, {QcThresholdKind::Quantile, 0.5f}), std::nullopt);
  EXPECT_EQ(*resolve_qc_threshold(ten, {QcThresholdKind::Otsu, 0.0f}), otsu_threshold(ten));
}

TEST(QcThresholdRules, RefusedValues) {
  const std::vector<float> values{1, 2, 3};
  const struct {
    QcThreshold rule;
    const char* message;
  } cases[] = {
      {{QcThresholdKind::Override, kInf}, "numeric threshold override must be finite"},
      {{QcThresholdKind::Override, kNaN}, "numeric threshold override must be finite"},
      {{QcThresholdKind::Quantile, 1.0f}, "threshold quantile must be within [0, 1), found 1"},
      {{QcThresholdKind::Quantile, -0.5f}, "threshold quantile must be within [0, 1), found -0.5"},
      {{QcThresholdKind::Quantile, kNaN}, "threshold quantile must be within [0, 1), found NaN"},
  };
  for (const auto& c : cases) {
    auto r = resolve_qc_threshold(values, c.rule);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().kind(), TulError::Kind::InvalidArgument);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Even an empty population checks its quantile.
  EXPECT_FALSE(resolve_qc_threshold({}, {QcThresholdKind::Quantile, 1.0f}).has_value());
}

TEST(QcThresholdRules, PassTest) {
  using K = QcThresholdKind;
  const struct {
    K kind;
    std::optional<float> t;
    float m;
    bool passes;
  } cases[] = {
      {K::Override, 0.5f, 0.5f, false}, {K::Override, 0.5f, 0.50001f, true}, {K::Otsu, 0.3f, 0.3f, false},
      {K::Otsu, 0.3f, 0.4f, true},      {K::Zero, 0.0f, 0.0f, false},        {K::Zero, 0.0f, 1e-30f, true},
      {K::Off, std::nullopt, 0.0f, true}, {K::Off, std::nullopt, -1.0f, true}, {K::Quantile, 0.5f, 0.5f, true},
      {K::Quantile, 0.5f, 0.49f, false}, {K::Quantile, std::nullopt, 100.0f, false},
      // Strict rules without a threshold compare with 0.
      {K::Override, std::nullopt, 0.0f, false}, {K::Override, std::nullopt, 0.1f, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(passes_qc_threshold(c.kind, c.t, c.m), c.passes) << static_cast<int>(c.kind) << " " << c.m;
  }
}

TEST(Otsu, DegenerateAndSmallLists) {
  // An empty list gives 0 and a list of equal values gives that value.
  EXPECT_EQ(otsu_threshold({}), 0.0f);
  EXPECT_EQ(otsu_threshold(std::vector<float>{0.3f, 0.3f, 0.3f}), 0.3f);
  // The two bin splits tie, and the first maximum, bin 0, is kept, giving the minimum 0.
  EXPECT_EQ(otsu_threshold(std::vector<float>{0, 0, 1, 1}), 0.0f);  // the first maximum, bin 0
  // Two equal negative values give 0, not -1.
  EXPECT_EQ(otsu_threshold(std::vector<float>{-1, -1}), 0.0f);
  // An infinite value makes the range degenerate: the smallest value when positive.
  EXPECT_EQ(otsu_threshold(std::vector<float>{2, kInf, 3}), 2.0f);
  EXPECT_EQ(otsu_threshold(std::vector<float>{-2, kInf}), 0.0f);
}

TEST(Otsu, BestSplitAndNaNInTheFirstBin) {
  // Bins 0 and 255 only: the first bin is the best split, whatever the
  // weights, so the threshold is the smallest value.
  EXPECT_EQ(otsu_threshold(std::vector<float>{1, 1, 1, 3, 3}), 1.0f);
  // Bins 0, 51 and 255 with two values each. After bin 0: means 0 and 153,
  // weights 2 and 4; after bin 51: means 25.5 and 255, weights 4 and 2.
  ASSERT_GT(std::pow(25.5 - 255.0, 2) * 8, std::pow(0.0 - 153.0, 2) * 8);
  // The threshold is the minimum plus the range times bin/255: 0 + 1 × 51/255.
  EXPECT_EQ(otsu_threshold(std::vector<float>{0, 0, 0.2f, 0.2f, 1, 1}), 51.0f / 255.0f);

  // A NaN is left out of the range but counted, in bin 0: each one pulls the
  // split lower (bins 0, 73, 109, 146 and 255 hold 0, 0.2, 0.3, 0.4, 0.7).
  std::vector<float> values{0.7f, 0.2f, 0.4f, 0.0f, 0.3f};
  // Without NaNs the split falls at bin 146, giving 0.7 × 146/255.
  EXPECT_EQ(otsu_threshold(values), 0.0f + 0.7f * (146.0f / 255.0f));
  values.push_back(kNaN);
  EXPECT_EQ(otsu_threshold(values), 0.0f + 0.7f * (109.0f / 255.0f));
  values.push_back(kNaN);
  EXPECT_EQ(otsu_threshold(values), 0.0f + 0.7f * (73.0f / 255.0f));
}

// Containers with per-fixel arrays of chosen types for the primary metric.
TulContainer with_dpfs(const std::vector<std::pair<std::string, StoredArray>>& arrays, std::uint64_t fixels = 8) {
  TulStreamWriter w = new_stream_writer(test::diagonal_affine(1, 1, 1), {1, 1, 1}, {1});
  for (std::uint64_t i = 0; i < fixels; ++i) w.directions.push_back({1, 0, 0});
  w.offsets.push_back(static_cast<std::uint32_t>(fixels));
  for (const auto& [name, array] : arrays) add_dpf_array(w, name, array.bytes, array.ncols, array.dtype);
  return test::finish(std::move(w));
}

// A one-column float32 array of the given values.
StoredArray f32_column(std::vector<float> values) { return {le_bytes(values), 1, TulDtype::Float32}; }

TEST(PrimaryMetric, AutomaticChoiceAndItsNotes) {
  const StoredArray good = f32_column({0, 1, 2, 3, 4, 5, 6, 7});
  const StoredArray two_columns{le_bytes(std::vector<float>(16, 1.0f)), 2, TulDtype::Float32};
  std::vector<float> negative_at_7(8, 1.0f);
  negative_at_7[7] = -1.0f;

  // The automatic order is amplitude, afd, qa; fa is never a candidate, so afd wins.
  auto afd = choose_primary_dpf(with_dpfs({{"afd", good}, {"fa", good}}), std::nullopt);
  ASSERT_TRUE(afd.has_value());
  EXPECT_EQ(afd->name, "afd");
  EXPECT_EQ(afd->values, (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7}));

  // A two-column amplitude is passed over in favour of qa.
  auto qa = choose_primary_dpf(with_dpfs({{"amplitude", two_columns}, {"qa", good}}), std::nullopt);
  ASSERT_TRUE(qa.has_value());
  EXPECT_EQ(qa->name, "qa");

  const std::string none = "no usable primary DPF metric found; tried amplitude, afd, qa";
  const std::string column_note =
      "amplitude: invalid argument: primary DPF 'amplitude' has 2 columns; expected a scalar field";
  const struct {
    std::vector<std::pair<std::string, StoredArray>> arrays;
    std::string message;
  } failures[] = {
      {{}, none},
      {{{"fa", good}}, none},
      {{{"amplitude", two_columns}}, none + " (" + column_note + ")"},
      {{{"amplitude", f32_column(negative_at_7)}},
       none + " (amplitude: invalid argument: primary DPF 'amplitude' contains a negative value at row 7)"},
      {{{"amplitude", two_columns}, {"afd", {le_bytes(std::vector<std::int64_t>(8, 1)), 1, TulDtype::Int64}}},
       none + " (" + column_note + "; afd: unsupported dtype: primary DPF 'afd' uses unsupported scalar dtype int64)"},
  };
  for (const auto& c : failures) {
    auto r = choose_primary_dpf(with_dpfs(c.arrays), std::nullopt);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().kind(), TulError::Kind::InvalidArgument);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(PrimaryMetric, RequestedNames) {
  const StoredArray good = f32_column({1, 1, 1, 1, 1, 1, 1, 1});
  const TulContainer c = with_dpfs({{"amplitude", good}, {"qc_class", good}, {"fa", good}});
  // A requested name is used even if it is not among the automatic candidates.
  EXPECT_EQ(choose_primary_dpf(c, "fa")->name, "fa");
  auto reserved = choose_primary_dpf(c, "qc_class");
  ASSERT_FALSE(reserved.has_value());
  EXPECT_EQ(display_of(reserved.error()),
            "invalid argument: 'qc_class' is a reserved QC classification DPF and cannot be used as the primary "
            "metric");
  // Names are matched exactly, so a change of case finds nothing.
  auto capitalised = choose_primary_dpf(c, "Amplitude");
  ASSERT_FALSE(capitalised.has_value());
  EXPECT_EQ(display_of(capitalised.error()), "invalid argument: requested primary DPF 'Amplitude' does not exist");
  // A requested array that fails validation reports its own error.
  const StoredArray nan_at_3 = f32_column({0, 0, 0, kNaN, -1, 0, 0, 0});
  // A requested array that fails validation keeps its own error. The NaN at row 3 is reported, not
  // the -1 at row 4.
  auto bad = choose_primary_dpf(with_dpfs({{"afd", nan_at_3}}), "afd");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(display_of(bad.error()), "invalid argument: primary DPF 'afd' contains a non-finite value at row 3");
}

TEST(PrimaryMetric, ValidationByElementType) {
  // A missing array is no error: the result holds an empty optional.
  EXPECT_EQ(*validate_primary_dpf(with_dpfs({}), "amplitude"), std::nullopt);
  // -0.0 is not negative.
  auto zero = validate_primary_dpf(with_dpfs({{"m", f32_column({-0.0f, 0, 0, 0, 0, 0, 0, 0})}}), "m");
  ASSERT_TRUE(zero.has_value() && zero->has_value());

  // Each accepted type is converted to float32: the int32 16777217 becomes 16777216, as float32
  // keeps only 24 significant bits.
  const std::vector<std::pair<StoredArray, std::vector<float>>> converted = {
      {{le_bytes<std::uint16_t>({0x3C00, 0x4000, 0x0000, 0x3800}), 1, TulDtype::Float16}, {1, 2, 0, 0.5f}},
      {{le_bytes<double>({0.1, 2, 3, 4}), 1, TulDtype::Float64}, {0.1f, 2, 3, 4}},
      {{le_bytes<std::int8_t>({1, 2, 3, 4}), 1, TulDtype::Int8}, {1, 2, 3, 4}},
      {{le_bytes<std::uint16_t>({1, 2, 3, 65535}), 1, TulDtype::Uint16}, {1, 2, 3, 65535}},
      {{le_bytes<std::int32_t>({1, 2, 3, 16777217}), 1, TulDtype::Int32}, {1, 2, 3, 16777216}},
      {{le_bytes<std::uint32_t>({1, 2, 3, 4}), 1, TulDtype::Uint32}, {1, 2, 3, 4}},
  };
  for (const auto& [array, expected] : converted) {
    auto r = validate_primary_dpf(with_dpfs({{"m", array}}, 4), "m");
    ASSERT_TRUE(r.has_value() && r->has_value()) << dtype_name(array.dtype);
    EXPECT_EQ((*r)->values, expected) << dtype_name(array.dtype);
  }
  for (TulDtype wide : {TulDtype::Int64, TulDtype::Uint64}) {
    // 32 zero bytes fill four 8-byte rows; both 64-bit integer types are refused as
    // UnsupportedDtype, not as InvalidArgument.
    auto r = validate_primary_dpf(with_dpfs({{"m", {std::vector<std::uint8_t>(32, 0), 1, wide}}}, 4), "m");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), TulError::Kind::UnsupportedDtype);
    EXPECT_EQ(r.error().message(), "primary DPF 'm' uses unsupported scalar dtype " + std::string(dtype_name(wide)));
  }
  // A signed integer below 0 is a negative value.
  const StoredArray int16{le_bytes<std::int16_t>({0, 5, -2, 1}), 1, TulDtype::Int16};
  // The -2 at row 2 is a negative value, reported like a float one.
  auto negative = validate_primary_dpf(with_dpfs({{"m", int16}}, 4), "m");
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().message(), "primary DPF 'm' contains a negative value at row 2");
}

TEST(MaskVoxels, GridOrderRowsAndLookup) {
  // 2 x 3 x 4 grid with five masked voxels.
  FixelGrid grid({2, 3, 4});
  const std::vector<std::array<std::uint32_t, 3>> masked{{1, 2, 3}, {0, 0, 1}, {1, 0, 0}, {0, 2, 0}, {0, 1, 3}};
  // Voxels are added out of order and without fixels.
  for (const auto& p : masked) grid.voxel(p, {});
  auto index = mask_voxel_list(grid.build());
  ASSERT_TRUE(index.has_value());
  const std::vector<std::array<std::uint32_t, 3>> in_grid_order{{0, 0, 1}, {0, 1, 3}, {0, 2, 0}, {1, 0, 0}, {1, 2, 3}};
  // The list comes back sorted by the C-order grid index (x × 3 + y) × 4 + z.
  EXPECT_EQ(index->voxels, in_grid_order);
  EXPECT_EQ(index->dims, (std::array<std::uint64_t, 3>{2, 3, 4}));
  // grid_rows has one slot per grid cell, 2 × 3 × 4 = 24, holding kNoRow outside the mask.
  ASSERT_EQ(index->grid_rows.size(), 24u);
  std::size_t inside = 0;
  for (std::size_t g = 0; g < 24; ++g) {
    if (index->grid_rows[g] == MaskVoxelIndex::kNoRow) continue;
    const auto& p = index->voxels[index->grid_rows[g]];
    EXPECT_EQ((p[0] * 3 + p[1]) * 4 + p[2], g);
    ++inside;
  }
  EXPECT_EQ(inside, 5u);
}

// A mask count that disagrees with NB_VOXELS is a format error.
TEST(MaskVoxels, CountMustMatchTheHeader) {
  FixelGrid grid({5, 1, 1});
  for (std::uint32_t x = 0; x < 5; ++x) grid.voxel({x, 0, 0}, {});
  TulContainer c = grid.build();
  c.header.nb_voxels = 4;
  auto r = mask_voxel_list(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(display_of(r.error()), "format error: mask contains 5 voxels but NB_VOXELS is 4");
}

// Of the 26 neighbour steps only the 13 that come after the origin in (dx, dy, dz) order are kept:
// one of each opposite pair.
TEST(HalfNeighbourhood, LexicographicSuccessorsOfTheOrigin) {
  std::vector<GridStep> expected;
  bool after_origin = false;
  for (int dx = -1; dx <= 1; ++dx) {
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dz = -1; dz <= 1; ++dz) {
        if (after_origin) expected.push_back({dx, dy, dz});
        if (dx == 0 && dy == 0 && dz == 0) after_origin = true;
      }
    }
  }
  const auto& steps = half_neighbourhood_offsets();
  ASSERT_EQ(expected.size(), 13u);
  EXPECT_EQ(std::vector<GridStep>(steps.begin(), steps.end()), expected);
}

// A single-voxel grid with the given row-major affine.
TulContainer with_affine(std::array<double, 16> affine) { return FixelGrid({1, 1, 1}, affine).build(); }

TEST(Geometry, SingularLinearPartsAreRefused) {
  // The third matrix has determinant 1e200 × 1e-100 × 1e-100 = 1, yet is refused because 1e200
  // squared overflows a double.
  const std::array<double, 16> refused[] = {
      {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},   // a zero column
      {1, 1, 0, 0, 2, 2, 0, 0, 3, 3, 1, 0, 0, 0, 0, 1},   // two equal columns
      {1e200, 0, 0, 0, 0, 1e-100, 0, 0, 0, 0, 1e-100, 0, 0, 0, 0, 1},  // a column whose squared length overflows
  };
  for (const auto& affine : refused) {
    auto r = fixel_qc_geometry(with_affine(affine));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(display_of(r.error()), "format error: VOXEL_TO_RASMM has a singular linear part");
  }
  // A NaN determinant is not refused.
  EXPECT_TRUE(fixel_qc_geometry(with_affine({kNaN, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1})).has_value());
}

TEST(Geometry, HalfStepsAndInverse) {
  auto iso = fixel_qc_geometry(with_affine(test::diagonal_affine(2, 2, 2)));
  ASSERT_TRUE(iso.has_value());
  // Half steps are unit world directions of the 13 offsets, in the same order: (0,0,1), then
  // (0,1,-1), and (1,1,1) last.
  EXPECT_EQ(iso->half_steps[0], (std::array<float, 3>{0, 0, 1}));
  EXPECT_EQ(iso->half_steps[1], (std::array<float, 3>{0, 0.70710677f, -0.70710677f}));
  EXPECT_EQ(iso->half_steps[12], (std::array<float, 3>{0.57735026f, 0.57735026f, 0.57735026f}));
  auto unit = fixel_qc_geometry(with_affine(test::diagonal_affine(1, 1, 1)));
  // A uniform voxel scale does not change the unit directions.
  EXPECT_EQ(iso->half_steps, unit->half_steps);

  auto aniso = fixel_qc_geometry(with_affine(test::diagonal_affine(1, 1, 3)));
  // With 3 mm along z the step (0,1,-1) becomes (0,1,-3) in world, divided by sqrt(10).
  EXPECT_NEAR(aniso->half_steps[1][1], 1 / std::sqrt(10.0), 1e-7);
  EXPECT_NEAR(aniso->half_steps[1][2], -3 / std::sqrt(10.0), 1e-7);
  EXPECT_EQ(aniso->half_steps[1][0], 0.0f);

  // A sheared, rotated affine: inverse * linear is the identity.
  const std::array<double, 16> affine{0.2, -1.9, 0.3, 5, 1.7, 0.1, -0.4, -3, 0.25, 0.5, 2.2, 7, 0, 0, 0, 1};
  auto g = fixel_qc_geometry(with_affine(affine));
  ASSERT_TRUE(g.has_value());
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      // linear is the top-left 3 × 3 block of the row-major affine.
      EXPECT_EQ(g->linear[r][c], affine[r * 4 + c]);
      double sum = 0;
      for (int k = 0; k < 3; ++k) sum += g->inverse[r][k] * g->linear[k][c];
      EXPECT_NEAR(sum, r == c ? 1.0 : 0.0, 1e-14);
    }
  }
}

TEST(Summaries, CountMeanMedian) {
  // The second argument is the sum the caller supplies; mean = sum / count.
  const ValueSummary odd = summarize_values({3, 1, 2}, 6.0);
  EXPECT_EQ(odd.count, 3u);
  EXPECT_EQ(odd.mean, 2.0);
  EXPECT_EQ(odd.median, 2.0f);
  const ValueSummary even = summarize_values({4, 1, 3, 2}, 10.0);
  EXPECT_EQ(even.mean, 2.5);
  // An even count averages the two middle values: 2 and 3 give 2.5.
  EXPECT_EQ(even.median, 2.5f);
  // The mean uses the caller's sum.
  EXPECT_EQ(summarize_values({1, 1}, 5.0).mean, 2.5);
  // An empty list has count 0 and neither mean nor median.
  const ValueSummary empty = summarize_values({}, 0.0);
  EXPECT_EQ(empty.count, 0u);
  EXPECT_FALSE(empty.mean.has_value());
  EXPECT_FALSE(empty.median.has_value());
  // Even counts with repeated middle values.
  EXPECT_EQ(summarize_values({5, 1, 5, 9, 5, 0}, 25.0).median, 5.0f);
}

// Each broken container must make every mode throw InternalFailure rather than return an error
// value.
TEST(BrokenContainers, EndEveryModeWithAnInternalFailure) {
  const TulContainer valid =
      FixelGrid({3, 1, 1}).fixel({0, 0, 0}, {1, 0, 0}).fixel({1, 0, 0}, {1, 0, 0}).fixel({2, 0, 0}, {1, 0, 0}).build();
  const struct {
    const char* what;
    // Each breakage edits a copy of the valid container in place.
    void (*breakage)(TulContainer&);
  } cases[] = {
      {"decreasing offsets", [](TulContainer& c) { c.offsets = le_bytes<std::uint32_t>({0, 2, 1, 3}); }},
      {"offsets beyond the fixels", [](TulContainer& c) { c.offsets = le_bytes<std::uint32_t>({0, 1, 2, 4}); }},
      {"a partial direction", [](TulContainer& c) { c.directions.pop_back(); }},
      {"a partial offset", [](TulContainer& c) { c.offsets.push_back(0); }},
  };
  for (const auto& c : cases) {
    TulContainer broken = valid;
    c.breakage(broken);
    for (FixelQcMode mode : {FixelQcMode::Classification, FixelQcMode::Continuity, FixelQcMode::Clusters}) {
      EXPECT_THROW((void)run_fixel_qc_mode(broken, test::qc_options(test::kOff, 15.0f), mode, test::kOff),
                   InternalFailure)
          << c.what << " " << static_cast<int>(mode);
    }
  }
}

}  // namespace
}  // namespace tul
