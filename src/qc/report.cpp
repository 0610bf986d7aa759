/*
 * Assembles the diffusion QC report: shape checks, volume counts, the pair metrics over the grid
 * and over the mask, and the outlier-slice test, then turns the finished report into warnings and
 * JSON. compute_qc_report runs the pair metrics and the outlier detection side by side with
 * tbb::parallel_invoke. Only when the preferred neighbouring correlation or contrast ratio is NaN
 * does it walk the data again, looking for non-finite voxels or constant volumes. qc_warnings and
 * nan_cause read only the report, so they depend on the fields that extra walk leaves set.
 * qc_report_json writes absent and non-finite numbers as null.
 */
#include "qc/report.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include <tbb/parallel_invoke.h>

#include "core/format.hpp"
#include "qc/correlation.hpp"

namespace orvane {

namespace {

// A neighbouring correlation strictly below 0.4, or a contrast ratio strictly below 1.1, triggers
// its warning; a NaN compares false against both and gets its own message instead.
constexpr double kNdcLowQuality = 0.4;
constexpr double kContrastPoor = 1.1;

// A value with three decimals ("0.350"); NaN as "NaN".
std::string three_decimals(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Fixed notation writes every integer digit, so the largest finite double needs over 300
  // characters; 400 leaves room for the sign, point and three decimals. For example, 0.35 gives
  // "0.350" and 1e20 gives twenty-one digits followed by ".000".
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 3);
  require(ec == std::errc(), "number formatting failed");
  return std::string(buffer, end);
}

// JSON has no NaN or infinity, so those values become null, the same as an absent value.
nlohmann::json number(double value) { return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(); }
nlohmann::json optional_number(const std::optional<double>& value) {
  return value ? number(*value) : nlohmann::json();
}

nlohmann::json options_json(const OutlierSliceOptions& options) {
  return {{"axis", options.axis},
          {"min_voxels", options.min_voxels},
          {"smoothing_sigma", number(options.smoothing_sigma)},
          {"threshold", number(options.threshold)}};
}

// The value over the mask when the report has one, otherwise the value over the whole grid.
std::optional<double> preferred(const std::optional<double>& masked, const std::optional<double>& all) {
  return masked ? masked : all;
}

bool is_nan(const std::optional<double>& value) { return value && std::isnan(*value); }

// The voxels (of the mask, or of the grid) holding a NaN or infinite value
// in a diffusion-weighted volume: what makes every correlation over them NaN.
std::uint64_t count_nonfinite_voxels(const DataView& data, const GradientTable& table, double threshold,
                                     const std::optional<MaskView>& mask) {
  // Weighted volumes use the same strict b > threshold test as the report's volume counts, so a
  // NaN b-value never makes a volume weighted.
  std::vector<std::size_t> weighted;
  for (std::size_t n = 0; n < table.bvals.size(); ++n) {
    if (table.bvals[n] > threshold) weighted.push_back(n);
  }
  std::uint64_t count = 0;
  for (auto walk = masked_voxel_iter(spatial_shape(data), mask); auto v = walk.next();) {
    const auto& [x, y, z] = *v;
    const auto nonfinite = [&](std::size_t n) { return !std::isfinite(data(x, y, z, n)); };
    // A voxel counts once, however many of its weighted volumes are non-finite.
    if (std::any_of(weighted.begin(), weighted.end(), nonfinite)) ++count;
  }
  return count;
}

// The diffusion-weighted volumes whose every value over the voxels (of the
// mask, or of the grid) is the same: a correlation with one is 0 / 0.
std::uint64_t count_constant_volumes(const DataView& data, const GradientTable& table, double threshold,
                                     const std::optional<MaskView>& mask) {
  std::uint64_t count = 0;
  for (std::size_t n = 0; n < table.bvals.size(); ++n) {
    if (!(table.bvals[n] > threshold)) continue;
    std::optional<float> first;
    bool constant = true;
    for (auto walk = masked_voxel_iter(spatial_shape(data), mask); auto v = walk.next();) {
      const auto& [x, y, z] = *v;
      const float value = data(x, y, z, n);
      // A NaN never equals the first value, so a volume holding a NaN is not constant unless only
      // one voxel is walked.
      if (!first) first = value;
      if (value != *first) {
        constant = false;
        break;
      }
    }
    // An empty walk sets no first value, so an empty mask counts no constant volume; nan_cause
    // names that case on its own.
    if (first && constant) ++count;
  }
  return count;
}

// Why a metric over the report's voxels is not a number.
std::string nan_cause(const QcReport& report) {
  const std::string_view where = report.masked ? "the mask" : "the image";
  // Causes are tried in this order: non-finite values, an empty mask, then a constant volume.
  // constant_volumes is only counted when no non-finite voxel was found, so its branch sees a
  // count only in that case.
  if (report.nonfinite_voxels && *report.nonfinite_voxels > 0) {
    const std::uint64_t n = *report.nonfinite_voxels;
    return format_message("{} {} in {} {} a NaN or infinite value in a diffusion-weighted volume",
                          {std::to_string(n), n == 1 ? "voxel" : "voxels", std::string(where),
                           n == 1 ? "holds" : "hold"});
  }
  if (report.masked && report.mask_voxels == std::uint64_t{0}) return "the mask selects no voxel";
  if (report.constant_volumes && *report.constant_volumes > 0) {
    return format_message("a diffusion-weighted volume is constant over {}, which leaves its correlation undefined",
                          {std::string(where)});
  }
  // No cause was found: none is named.
  return format_message("a correlation over {} is undefined, though no diffusion-weighted volume is constant there "
                        "and no value is NaN or infinite",
                        {std::string(where)});
}

}  // namespace

CoreResult<QcReport> compute_qc_report(const DataView& data, const GradientTable& table,
                                       const std::optional<MaskView>& mask, const QcOptions& options) {
  if (auto checked = check_dwi_shapes(data, table.size(), mask); !checked) return unexpected(checked.error());

  const double threshold = options.b0_threshold;
  QcReport report;
  for (double b : table.bvals) {
    // A NaN b-value fails both tests: it is not counted as diffusion-weighted and takes no part in
    // max_b.
    if (b > threshold) ++report.n_dwi_volumes;
    if (!std::isnan(b)) report.max_b = std::max(report.max_b, b);
  }
  report.n_volumes = data.shape(3);
  // Every volume not counted as diffusion-weighted counts as b0, NaN b-values included. For
  // example, 70 volumes with 64 above the threshold give 6.
  report.n_b0_volumes = report.n_volumes - report.n_dwi_volumes;
  report.dimensions = {data.shape(0), data.shape(1), data.shape(2)};
  if (mask) {
    std::uint64_t count = 0;
    // Counts the voxels the mask selects by walking the mask's own grid.
    for (auto walk = masked_voxel_iter(mask->shape(), mask); walk.next();) ++count;
    report.mask_voxels = count;
  }

  // The outlier-slice refusals reach the caller after the metrics, which
  // cannot fail: checking first only spares their work.
  if (auto checked = check_outlier_slice_inputs(data, mask, options.outlier_slices); !checked) {
    return unexpected(checked.error());
  }
  // Both metrics over the grid and the mask come from one walk of the data;
  // the outlier-slice test runs beside it on the same pool, each writing only
  // its own results.
  QcPairMetrics metrics;
  std::optional<CoreResult<OutlierSliceResult>> outliers;
  tbb::parallel_invoke([&] { metrics = compute_pair_metrics(data, table, mask, threshold); },
                       [&] { outliers.emplace(detect_outlier_slices(data, mask, options.outlier_slices)); });
  report.ndc = metrics.all.ndc;
  report.dwi_contrast_ratio = metrics.all.contrast_ratio;
  report.contrast_mean = metrics.all.contrast_mean;
  if (metrics.masked) {
    report.ndc_masked = metrics.masked->ndc;
    report.dwi_contrast_ratio_masked = metrics.masked->contrast_ratio;
    report.contrast_mean_masked = metrics.masked->contrast_mean;
  }
  // parallel_invoke has returned, so the second task has emplaced the optional and dereferencing
  // it is defined. The metrics are already copied before its error is looked at.
  if (!*outliers) return unexpected(outliers->error());
  report.outlier_slices = std::move(*outliers).value();
  report.options = options;
  report.masked = mask.has_value();
  // The extra walks run only when the value a warning would show is NaN; a report with finite
  // metrics reads the data no further.
  if (is_nan(preferred(report.ndc_masked, report.ndc)) ||
      is_nan(preferred(report.dwi_contrast_ratio_masked, report.dwi_contrast_ratio))) {
    report.nonfinite_voxels = count_nonfinite_voxels(data, table, threshold, mask);
    if (*report.nonfinite_voxels == 0) report.constant_volumes = count_constant_volumes(data, table, threshold, mask);
  }
  return report;
}

std::vector<std::string> qc_warnings(const QcReport& report) {
  std::vector<std::string> warnings;
  // Below two diffusion-weighted volumes there is no pair: neither metric
  // has a value, which the report would otherwise show only as None.
  if (report.n_dwi_volumes < 2) {
    warnings.push_back(format_message(
        "neighboring DWI correlation and DWI contrast ratio are not measured: they need at least two "
        "diffusion-weighted volumes (b above b0_threshold {}), and the series has {}",
        {format_message_number(report.options.b0_threshold), std::to_string(report.n_dwi_volumes)}));
  }
  // The masked correlation takes precedence. A NaN gets a cause from nan_cause, while a finite
  // value below the threshold gets a plain warning.
  if (auto ndc = preferred(report.ndc_masked, report.ndc); ndc && std::isnan(*ndc)) {
    warnings.push_back("neighboring DWI correlation is not a number (NaN) because " + nan_cause(report));
  } else if (ndc && *ndc < kNdcLowQuality) {
    warnings.push_back(format_message("neighboring DWI correlation {} is below {} (Yeh et al. 2019 low-quality threshold)",
                                      {three_decimals(*ndc), format_message_number(kNdcLowQuality)}));
  }
  // The denominator comes from the same voxels as the ratio it divides.
  const bool masked = report.dwi_contrast_ratio_masked.has_value();
  const std::optional<double> ratio = masked ? report.dwi_contrast_ratio_masked : report.dwi_contrast_ratio;
  const std::optional<double> denominator = masked ? report.contrast_mean_masked : report.contrast_mean;
  // A non-positive mean is reported first, even when the ratio itself is NaN or infinite. A NaN
  // mean fails this comparison and falls through to the later tests.
  if (ratio && denominator && *denominator <= 0.0) {
    warnings.push_back(format_message(
        "DWI contrast ratio {} is not meaningful because the mean correlation with the contrast volumes ({}) is "
        "not positive",
        {three_decimals(*ratio), three_decimals(*denominator)}));
  } else if (ratio && std::isnan(*ratio)) {
    warnings.push_back("DWI contrast ratio is not a number (NaN) because " + nan_cause(report));
  } else if (ratio && *ratio < kContrastPoor) {
    warnings.push_back(format_message("DWI contrast ratio {} is below {} (conventionally poor)",
                                      {three_decimals(*ratio), format_message_number(kContrastPoor)}));
  }
  return warnings;
}

nlohmann::json qc_report_json(const QcReport& report) {
  nlohmann::json flagged = nlohmann::json::array();
  // Each flagged slice becomes a two-element array [volume, slice], in the order of the result's
  // list.
  for (const SlicePair& pair : report.outlier_slices.flagged) flagged.push_back({pair.volume, pair.slice});
  auto optional_count = [](const std::optional<std::uint64_t>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
  // Counts are written as numbers, while metrics and b-values go through number or
  // optional_number. The outlier options appear twice: once as the result applied them and once as
  // they were requested.
  return {
      {"dimensions", report.dimensions},
      {"n_volumes", report.n_volumes},
      {"n_dwi_volumes", report.n_dwi_volumes},
      {"n_b0_volumes", report.n_b0_volumes},
      {"max_b", number(report.max_b)},
      {"mask_voxels", optional_count(report.mask_voxels)},
      {"ndc", optional_number(report.ndc)},
      {"ndc_masked", optional_number(report.ndc_masked)},
      {"dwi_contrast_ratio", optional_number(report.dwi_contrast_ratio)},
      {"dwi_contrast_ratio_masked", optional_number(report.dwi_contrast_ratio_masked)},
      {"outlier_slices", {{"flagged", flagged}, {"options", options_json(report.outlier_slices.options)}}},
      {"options",
       {{"b0_threshold", number(report.options.b0_threshold)},
        {"outlier_slices", options_json(report.options.outlier_slices)}}},
  };
}

}  // namespace orvane
