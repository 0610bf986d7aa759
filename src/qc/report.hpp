#pragma once
// The one-call quality report of a diffusion-weighted series and its
// warnings.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "inputs/gradient_table.hpp"
#include "qc/dwi_views.hpp"
#include "qc/outlier_slices.hpp"

namespace orvane {

struct QcOptions {
  double b0_threshold = 50.0;
  OutlierSliceOptions outlier_slices;
};

struct QcReport {
  std::array<std::uint64_t, 3> dimensions{};  // X, Y, Z
  std::uint64_t n_volumes = 0;
  std::uint64_t n_dwi_volumes = 0;  // b > threshold; NaN never counts
  std::uint64_t n_b0_volumes = 0;   // the rest, NaN b-values included
  double max_b = 0.0;               // folded from 0 skipping NaN
  std::optional<std::uint64_t> mask_voxels;
  std::optional<double> ndc;
  std::optional<double> ndc_masked;
  std::optional<double> dwi_contrast_ratio;
  std::optional<double> dwi_contrast_ratio_masked;
  // The contrast ratio's denominators (the mean correlation of each volume
  // with its contrast volume), for the warnings; not serialised.
  std::optional<double> contrast_mean;
  std::optional<double> contrast_mean_masked;
  // Whether a mask was given, and, when a metric the warnings read is NaN,
  // the voxels (of the mask, or of the grid without one) holding a NaN or
  // infinite value in a diffusion-weighted volume, for the warnings; not
  // serialised.
  bool masked = false;
  std::optional<std::uint64_t> nonfinite_voxels;
  // When no such voxel is found: the diffusion-weighted volumes constant
  // over the same voxels; not serialised.
  std::optional<std::uint64_t> constant_volumes;
  OutlierSliceResult outlier_slices;
  QcOptions options;
};

CoreResult<QcReport> compute_qc_report(const DataView& data, const GradientTable& table,
                                       const std::optional<MaskView>& mask, const QcOptions& options);

// The NDC warning (below 0.4) and the contrast warning (below 1.1), each on
// the masked value when there is one. A contrast ratio whose denominator is
// not positive cannot be read against 1.1 (anti-correlated contrast volumes
// mean strong directional contrast, yet give a negative ratio): its warning
// says so instead, whatever the ratio. A value that is not a number warns
// with its cause: voxels holding a non-finite value, a mask that selects no
// voxel, or a volume constant over the voxels, each named only when found
// to hold.
std::vector<std::string> qc_warnings(const QcReport& report);

// Sorted keys at every level; absent and non-finite values are null.
nlohmann::json qc_report_json(const QcReport& report);

}  // namespace orvane
