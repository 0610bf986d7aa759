/*
 * Tests for the quality-control pieces, each against a plain or slower form of the same result.
 * Fused correlations of volume pairs, taken over the whole image and a mask in one walk, must
 * match a per-pair two-pass correlation bit for bit, in both C-order and volume-major memory.
 * Outlier-slice ratios computed in groups of volumes and runs of slices must match one volume at a
 * time, and each form of weighted_rows must match the double-precision sum. Other tests cover
 * Gaussian kernel sizes, mirror folding at array edges, slice layout buckets, the exact warning
 * texts and their thresholds, and the key order and nulls of the JSON report.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "qc/correlation.hpp"
#include "qc/outlier_slices.hpp"
#include "qc/report.hpp"
#include "qc/weighted_rows.hpp"

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Byte comparison makes a NaN equal only to the same NaN bits, and tells -0 from +0, which == does
// not.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Each seed gives the same series within one standard library, so a failing case repeats. Values
// are normal around 100 with spread 15.
NdArray<float, 4> random_series(const Shape<4>& shape, unsigned seed) {
  NdArray<float, 4> data(shape);
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(100.0f, 15.0f);
  for (float& v : data.flat()) v = noise(rng);
  return data;
}

// A view of `data` whose memory runs volume-major (as a Fortran-ordered
// array would), holding the same values.
struct VolumeMajor {
  // Owns the values that view points into. Moving the struct moves the vector's buffer without
  // copying, so the view built inside volume_major stays valid after return.
  std::vector<float> memory;
  DataView view;
};
VolumeMajor volume_major(const NdArray<float, 4>& data) {
  const auto& s = data.shape();
  VolumeMajor out{std::vector<float>(data.size()), {}};
  for (std::size_t x = 0; x < s[0]; ++x)
    for (std::size_t y = 0; y < s[1]; ++y)
      for (std::size_t z = 0; z < s[2]; ++z)
        for (std::size_t v = 0; v < s[3]; ++v) out.memory[((v * s[2] + z) * s[1] + y) * s[0] + x] = data(x, y, z, v);
  const auto f = static_cast<std::ptrdiff_t>(sizeof(float));
  const auto sx = static_cast<std::ptrdiff_t>(s[0]), sy = static_cast<std::ptrdiff_t>(s[1]),
             sz = static_cast<std::ptrdiff_t>(s[2]);
  // Strides are in bytes. For the 21×19×23 test volume, stepping one volume jumps 4 × 9,177 bytes.
  out.view = DataView(out.memory.data(), s, {f, f * sx, f * sx * sy, f * sx * sy * sz});
  return out;
}

void expect_two_pass_correlations(std::size_t n_volumes, const std::vector<VolumePair>& pairs) {
  // More voxels than one block, so the walk crosses block boundaries.
  const NdArray<float, 4> data = random_series({21, 19, 23, n_volumes}, 1);
  NdArray<bool, 3> mask({21, 19, 23});
  std::mt19937 rng(2);
  // About two voxels in three fall inside the mask, so both lists are large and they differ.
  for (bool& m : mask.flat()) m = rng() % 3 != 0;
  const StridedView<bool, 3> mask_view(mask);

  // C order reads sixteen adjacent volumes at once; the volume-major copy
  // reads them one by one.
  const VolumeMajor fortran = volume_major(data);
  for (const DataView& view : {DataView(data), fortran.view}) {
    const std::vector<Voxel> all = voxels_in_optional_mask(spatial_shape(view), std::nullopt);
    const std::vector<Voxel> inside = voxels_in_optional_mask(spatial_shape(view), mask_view);
    // The walk with a subset yields correlations over every voxel and over the mask in one pass.
    // The plain masked walk yields only the masked values in .all and leaves .subset empty.
    const PairCorrelations fused = correlate_volume_pairs(view, voxel_walk_with_subset(view, mask_view), pairs);
    const PairCorrelations masked = correlate_volume_pairs(view, voxel_walk(view, mask_view), pairs);
    ASSERT_EQ(fused.all.size(), pairs.size());
    ASSERT_EQ(fused.subset.size(), pairs.size());
    EXPECT_TRUE(masked.subset.empty());
    for (std::size_t p = 0; p < pairs.size(); ++p) {
      // The reference correlations come from explicit voxel lists: all voxels for the whole image
      // and the mask voxels for the subset.
      const double r_all = volume_correlation(view, all, pairs[p].volume, pairs[p].partner);
      const double r_mask = volume_correlation(view, inside, pairs[p].volume, pairs[p].partner);
      EXPECT_TRUE(same_bits(fused.all[p], r_all)) << p;
      EXPECT_TRUE(same_bits(fused.subset[p], r_mask)) << p;
      EXPECT_TRUE(same_bits(masked.all[p], r_mask)) << p;
      if (pairs[p].volume == pairs[p].partner) {
        // A volume paired with itself must come out at 1 within four ulps, since the two-pass form
        // divides a sum by itself up to rounding.
        EXPECT_DOUBLE_EQ(fused.all[p], 1.0);
      }
    }
  }
}

TEST(CorrelateVolumePairs, EqualsTheTwoPassCorrelationToTheLastBit) {
  // A few volumes, one of them first in many pairs.
  expect_two_pass_correlations(7, {{2, 0}, {2, 1}, {2, 3}, {2, 4}, {2, 6}, {0, 2}, {5, 5}, {6, 1}});
  // Forty volumes of which 3 .. 39 take part: two full groups of sixteen
  // side by side and a short one.
  std::vector<VolumePair> pairs;
  // Partners stay in 3..39. v = 18 gives 3 + 126 mod 37 = 18, a self pair inside the groups. v =
  // 39 gives partner 17.
  for (std::uint64_t v = 3; v < 40; ++v) pairs.push_back({v, 3 + (v * 7) % 37});
  pairs.push_back({39, 39});
  expect_two_pass_correlations(40, pairs);
}

TEST(CorrelateVolumePairs, EmptyListsGiveNaN) {
  const NdArray<float, 4> data = random_series({3, 3, 3, 2}, 3);
  const DataView view(data);
  NdArray<bool, 3> none({3, 3, 3});
  const std::vector<VolumePair> pairs{{0, 1}};
  // An all-false mask leaves the subset with no voxel, so its correlation is NaN while the
  // whole-image one stays finite.
  const PairCorrelations r = correlate_volume_pairs(view, voxel_walk_with_subset(view, StridedView<bool, 3>(none)), pairs);
  EXPECT_FALSE(std::isnan(r.all[0]));
  EXPECT_TRUE(std::isnan(r.subset[0]));
  EXPECT_TRUE(std::isnan(volume_correlation(view, {}, 0, 1)));
  // Volume index 2 is out of range for a two-volume series, and the call throws instead of reading
  // past the data.
  EXPECT_THROW(correlate_volume_pairs(view, voxel_walk(view, std::nullopt), std::vector<VolumePair>{{0, 2}}),
               InternalFailure);
}

TEST(GaussianKernel, RadiusAndWeights) {
  // Sizes fit 2r + 1, with r the whole part of 4σ + 0.5. σ = 0.1 gives 0.9, so r is 0 and the
  // kernel is one tap. σ = 2 gives 8.5, so r is 8 and there are 17 taps.
  EXPECT_EQ(gaussian_kernel(0.0), std::vector<double>{1.0});
  EXPECT_EQ(gaussian_kernel(0.1), std::vector<double>{1.0});
  EXPECT_EQ(gaussian_kernel(0.125).size(), 3u);  // 4σ + 0.5 = 1 exactly
  const std::vector<double> k = gaussian_kernel(2.0);
  ASSERT_EQ(k.size(), 17u);
  double sum = 0.0;
  for (std::size_t i = 0; i < k.size(); ++i) {
    EXPECT_EQ(k[i], k[k.size() - 1 - i]);
    sum += k[i];
  }
  EXPECT_NEAR(sum, 1.0, 1e-15);
  // Neighbouring taps of a Gaussian at offsets 0 and 1 differ by a factor of exp(1/(2σ²)), which
  // is exp(0.125) for σ = 2.
  EXPECT_NEAR(k[8] / k[9], std::exp(0.125), 1e-15);
  // The largest allowed σ gives radius 4096. Twice that σ, or a NaN σ, throws instead of
  // allocating.
  EXPECT_EQ(gaussian_kernel(kMaxSmoothingSigma).size(), 8193u);
  EXPECT_THROW(gaussian_kernel(kMaxSmoothingSigma * 2), InternalFailure);
  EXPECT_THROW(gaussian_kernel(kNaN), InternalFailure);
}

TEST(MirrorIndex, FoldsBackAndForth) {
  const std::size_t n = 4;
  const std::vector<std::pair<std::ptrdiff_t, std::size_t>> cases{
      {0, 0}, {3, 3}, {-1, 0}, {-2, 1}, {4, 3}, {5, 2}, {7, 0}, {8, 0}, {9, 1}, {-5, 3}, {-8, 0}, {-9, 0}, {-100, 3}};
  for (auto [d, expected] : cases) EXPECT_EQ(mirror_index(d, n), expected) << d;
  EXPECT_EQ(mirror_index(-3, 1), 0u);
  // An empty axis has no index to fold to, so it throws.
  EXPECT_THROW(mirror_index(0, 0), InternalFailure);
}

TEST(OutlierSlices, GroupedVolumesAndSliceRunsEqualSingleVolumes) {
  // Forty slices along axis 1: the work is split into runs of slices as well
  // as groups of volumes.
  const NdArray<float, 4> data = random_series({11, 40, 9, 19}, 4);
  const DataView view(data);
  // Axis 1 and the value 5 go to slice_layout below, and σ 1.3 goes to the kernel, so the
  // reference is built with the same settings as the grouped run.
  const OutlierSliceOptions options{1, 5, 1.3, 2.5};
  auto result = detect_outlier_slices(view, std::nullopt, options);
  ASSERT_TRUE(result);
  const SliceLayout layout = slice_layout(view, std::nullopt, 1, 5);
  const std::vector<double> kernel = gaussian_kernel(1.3);
  for (std::size_t v = 0; v < 19; ++v) {
    const std::vector<double> single = slice_outlier_ratios(view, v, layout, kernel);
    // Every volume and slice ratio must have the same bits as the single-volume path, across the
    // 19-volume groups and the 40-slice runs.
    for (std::size_t s = 0; s < 40; ++s) EXPECT_TRUE(same_bits(single[s], result->ratio(v, s))) << v << " " << s;
  }
}

TEST(OutlierSlices, LayoutBucketsFollowListOrder) {
  NdArray<bool, 3> mask({3, 4, 5});
  mask(0, 1, 2) = mask(2, 0, 2) = mask(1, 3, 2) = mask(1, 1, 0) = true;
  const NdArray<float, 4> data({3, 4, 5, 1});
  const SliceLayout layout = slice_layout(DataView(data), StridedView<bool, 3>(mask), 2, 1);
  const std::vector<std::size_t> bucket(layout.bucket(2).begin(), layout.bucket(2).end());
  // Slice 2's bucket lists in-plane positions as x·4 + y, in x-major order: (0,1) is 1, (1,3) is
  // 7, (2,0) is 8. The order is not the order in which the mask was set.
  EXPECT_EQ(bucket, (std::vector<std::size_t>{0 * 4 + 1, 1 * 4 + 3, 2 * 4 + 0}));
  EXPECT_EQ(layout.eligible, (std::vector<std::uint8_t>{0, 0, 1, 0, 0}));
  EXPECT_EQ(layout.tested, layout.eligible);
  // Slices 1 to 3 are read, each in the rows of slice 2's voxels.
  for (std::size_t s = 0; s < 5; ++s) {
    const auto rows = layout.rows_read_of(s);
    const bool read = s >= 1 && s <= 3;
    EXPECT_EQ(layout.read(s), read);
    EXPECT_EQ(std::vector<std::uint8_t>(rows.begin(), rows.end()),
              read ? (std::vector<std::uint8_t>{1, 1, 1}) : (std::vector<std::uint8_t>{0, 0, 0}));
  }
}

TEST(WeightedRows, EveryFormGivesTheSameBitsAsTheDefinition) {
  std::mt19937 rng(6);
  std::uniform_real_distribution<double> value(-1e3, 1e3);
  const std::vector<double> kernel = gaussian_kernel(1.7);
  // Counts include zero, one, and values on either side of multiples of 16 with odd remainders, so
  // every loop tail is reached.
  for (std::size_t n : {0u, 1u, 15u, 16u, 33u, 96u, 101u}) {
    std::vector<std::vector<double>> rows(kernel.size(), std::vector<double>(n));
    std::vector<const double*> sources;
    for (auto& row : rows) {
      for (double& v : row) v = value(rng);
      sources.push_back(row.data());
    }
    std::vector<float> portable(n), dispatched(n), wide(n);
    weighted_rows_portable(kernel, sources.data(), n, portable.data());
    weighted_rows(kernel, sources.data(), n, dispatched.data());
    if (weighted_rows_wide_available()) weighted_rows_wide(kernel, sources.data(), n, wide.data());
    for (std::size_t j = 0; j < n; ++j) {
      double sum = 0.0;
      // The definition sums in double in kernel order and rounds to float once. Every form must
      // reproduce that rounding exactly.
      for (std::size_t k = 0; k < kernel.size(); ++k) sum += kernel[k] * rows[k][j];
      EXPECT_EQ(portable[j], static_cast<float>(sum)) << n << " " << j;
      EXPECT_EQ(dispatched[j], portable[j]);
      if (weighted_rows_wide_available()) {
        EXPECT_EQ(wide[j], portable[j]);
      }
    }
  }
}

QcReport report_with(std::optional<double> ndc, std::optional<double> ndc_masked, std::optional<double> ratio,
                     std::optional<double> ratio_masked) {
  QcReport report;
  // Thirty diffusion-weighted volumes keep the too-few-volumes warning out of these cases.
  report.n_dwi_volumes = 30;
  report.ndc = ndc;
  report.ndc_masked = ndc_masked;
  report.dwi_contrast_ratio = ratio;
  report.dwi_contrast_ratio_masked = ratio_masked;
  return report;
}

TEST(QcWarnings, ThresholdsAndTexts) {
  const std::string ndc_035 = "neighboring DWI correlation 0.350 is below 0.4 (Yeh et al. 2019 low-quality threshold)";
  EXPECT_EQ(qc_warnings(report_with(0.35, std::nullopt, 1.1, std::nullopt)), std::vector<std::string>{ndc_035});
  // The masked ratio 1.0999 prints as 1.100 with three decimals, yet it is still below 1.1 and
  // warned about.
  EXPECT_EQ(qc_warnings(report_with(0.9, 0.35, 2.0, 1.0999)),
            (std::vector<std::string>{ndc_035, "DWI contrast ratio 1.100 is below 1.1 (conventionally poor)"}));
  // The masked value is the one tested when present.
  EXPECT_TRUE(qc_warnings(report_with(0.1, 0.4, 0.5, 1.3)).empty());
  // NaN is no value below a threshold: the warning gives its cause.
  QcReport empty_mask = report_with(0.9, kNaN, std::nullopt, std::nullopt);
  empty_mask.masked = true;
  empty_mask.mask_voxels = 0;
  EXPECT_EQ(qc_warnings(empty_mask), std::vector<std::string>{"neighboring DWI correlation is not a number (NaN) "
                                                              "because the mask selects no voxel"});
  QcReport nonfinite = report_with(kNaN, std::nullopt, 1.5, std::nullopt);
  nonfinite.nonfinite_voxels = 3;
  EXPECT_EQ(qc_warnings(nonfinite),
            std::vector<std::string>{"neighboring DWI correlation is not a number (NaN) because 3 voxels in the "
                                     "image hold a NaN or infinite value in a diffusion-weighted volume"});
  // Minus infinity is below the threshold and is printed as -inf.
  EXPECT_EQ(qc_warnings(report_with(std::nullopt, std::nullopt, -std::numeric_limits<double>::infinity(), std::nullopt)),
            std::vector<std::string>{"DWI contrast ratio -inf is below 1.1 (conventionally poor)"});
  EXPECT_TRUE(qc_warnings(report_with(std::nullopt, std::nullopt, std::nullopt, std::nullopt)).empty());
}

// Below two diffusion-weighted volumes neither metric has a pair: the report
// says so rather than show None alone.
TEST(QcWarnings, TooFewDiffusionWeightedVolumesAreNamed) {
  for (const std::uint64_t n : {0, 1}) {
    QcReport report = report_with(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    report.n_dwi_volumes = n;
    // The threshold is echoed into the text as given, here 75.5.
    report.options.b0_threshold = 75.5;
    EXPECT_EQ(qc_warnings(report),
              std::vector<std::string>{"neighboring DWI correlation and DWI contrast ratio are not measured: they "
                                       "need at least two diffusion-weighted volumes (b above b0_threshold 75.5), "
                                       "and the series has " +
                                       std::to_string(n)});
  }
}

// A NaN metric names a constant volume as its cause only when one was found;
// a cause that was not found is not named.
TEST(QcWarnings, ANanCauseIsNamedOnlyWhenItHolds) {
  struct Case {
    bool masked;
    std::optional<std::uint64_t> constant_volumes;
    std::string cause;
  };
  const std::vector<Case> cases{
      {false, 1, "a diffusion-weighted volume is constant over the image, which leaves its correlation undefined"},
      {true, 2, "a diffusion-weighted volume is constant over the mask, which leaves its correlation undefined"},
      {false, 0, "a correlation over the image is undefined, though no diffusion-weighted volume is constant there "
                 "and no value is NaN or infinite"},
      {true, std::nullopt, "a correlation over the mask is undefined, though no diffusion-weighted volume is "
                           "constant there and no value is NaN or infinite"},
  };
  for (const Case& c : cases) {
    QcReport report = c.masked ? report_with(0.9, kNaN, std::nullopt, std::nullopt)
                               : report_with(kNaN, std::nullopt, std::nullopt, std::nullopt);
    report.masked = c.masked;
    if (c.masked) report.mask_voxels = 5;
    report.nonfinite_voxels = 0;
    // Zero constant volumes and an unset count both lead to the generic cause text. Only a
    // positive count names a constant volume.
    report.constant_volumes = c.constant_volumes;
    EXPECT_EQ(qc_warnings(report),
              std::vector<std::string>{"neighboring DWI correlation is not a number (NaN) because " + c.cause});
  }
}

// A ratio whose denominator is not positive is not read against 1.1: its
// warning gives the denominator instead, taken from the same voxels as the
// ratio (the masked pair when there is a mask).
TEST(QcWarnings, ContrastRatioWithDenominatorNotPositive) {
  const auto with_means = [](std::optional<double> ratio, std::optional<double> ratio_masked,
                             std::optional<double> mean, std::optional<double> mean_masked) {
    QcReport report = report_with(0.9, std::nullopt, ratio, ratio_masked);
    report.contrast_mean = mean;
    report.contrast_mean_masked = mean_masked;
    return qc_warnings(report);
  };
  const auto not_meaningful = [](const std::string& ratio, const std::string& mean) {
    return std::vector<std::string>{"DWI contrast ratio " + ratio +
                                    " is not meaningful because the mean correlation with the contrast volumes (" +
                                    mean + ") is not positive"};
  };
  // A denominator of -0.1234 is printed to three decimals as -0.123.
  EXPECT_EQ(with_means(-7.17, std::nullopt, -0.1234, std::nullopt), not_meaningful("-7.170", "-0.123"));
  // Both means negative: a ratio above 1.1 that says nothing either.
  EXPECT_EQ(with_means(2.5, std::nullopt, -0.2, std::nullopt), not_meaningful("2.500", "-0.200"));
  EXPECT_EQ(with_means(std::numeric_limits<double>::infinity(), std::nullopt, 0.0, std::nullopt),
            not_meaningful("inf", "0.000"));
  EXPECT_EQ(with_means(kNaN, std::nullopt, 0.0, std::nullopt), not_meaningful("NaN", "0.000"));
  // The masked pair decides when present, whatever the unmasked one holds.
  EXPECT_EQ(with_means(3.0, -4.0, 0.2, -0.25), not_meaningful("-4.000", "-0.250"));
  // The masked ratio 1.5 over a positive mean 0.4 passes, even though the unmasked pair would
  // warn.
  EXPECT_TRUE(with_means(-4.0, 1.5, -0.25, 0.4).empty());
  // A positive denominator keeps the threshold test; a NaN one (no voxel)
  // keeps the warning of a ratio that is not a number.
  EXPECT_EQ(with_means(1.05, std::nullopt, 0.5, std::nullopt),
            std::vector<std::string>{"DWI contrast ratio 1.050 is below 1.1 (conventionally poor)"});
  // Exactly 1.1 is not below 1.1, so there is no warning.
  EXPECT_TRUE(with_means(1.1, std::nullopt, 0.5, std::nullopt).empty());
  QcReport empty_mask = report_with(0.9, std::nullopt, 3.0, kNaN);
  empty_mask.contrast_mean = 0.2;
  // A NaN masked mean, as from an empty mask, falls back to the not-a-number warning instead of
  // the denominator text.
  empty_mask.contrast_mean_masked = kNaN;
  empty_mask.masked = true;
  empty_mask.mask_voxels = 0;
  EXPECT_EQ(qc_warnings(empty_mask),
            std::vector<std::string>{"DWI contrast ratio is not a number (NaN) because the mask selects no voxel"});
}

TEST(QcReportJson, SortedKeysAndNullForNonFinite) {
  QcReport report = report_with(kNaN, std::nullopt, std::numeric_limits<double>::infinity(), 1.5);
  report.max_b = std::numeric_limits<double>::infinity();
  report.mask_voxels = 7;
  report.outlier_slices.flagged = {{1, 2}, {3, 4}};
  report.options.outlier_slices.threshold = kNaN;
  const nlohmann::json json = qc_report_json(report);
  std::vector<std::string> keys;
  // nlohmann::json objects keep their keys in a sorted map, so iteration order here is
  // alphabetical.
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"dimensions", "dwi_contrast_ratio", "dwi_contrast_ratio_masked",
                                            "mask_voxels", "max_b", "n_b0_volumes", "n_dwi_volumes", "n_volumes",
                                            "ndc", "ndc_masked", "options", "outlier_slices"}));
  // NaN and infinite values are written as null, since JSON has no form for them.
  EXPECT_TRUE(json["ndc"].is_null() && json["ndc_masked"].is_null() && json["dwi_contrast_ratio"].is_null());
  EXPECT_TRUE(json["max_b"].is_null());
  EXPECT_EQ(json["dwi_contrast_ratio_masked"], 1.5);
  EXPECT_EQ(json["mask_voxels"], 7u);
  EXPECT_EQ(json["outlier_slices"]["flagged"].dump(), "[[1,2],[3,4]]");
  EXPECT_TRUE(json["options"]["outlier_slices"]["threshold"].is_null());
  // The axis is left at its default in report_with, and 2 is what is serialized.
  EXPECT_EQ(json["options"]["outlier_slices"]["axis"], 2u);
}

}  // namespace
}  // namespace orvane
