/*
 * Picks and checks the per-fixel primary metric, turns a threshold rule into a number (fixed, Otsu
 * or quantile) and tests metrics against it, indexes the masked voxels, and gives the 13 forward
 * neighbour steps with their unit world directions, plus mean and median summaries.
 * resolve_qc_threshold runs once over the whole population. passes_qc_threshold then takes that
 * result and the same rule kind, because whether the comparison is strict, inclusive or pass-all
 * depends on the kind. mask_voxel_list and fixel_qc_geometry give the spatial frame: grid index to
 * voxel row, and voxel steps to world directions.
 */
#include "tul/fixel_qc.hpp"

#include <algorithm>
#include <cmath>

#include "fixel_qc/fixel_qc_support.hpp"
#include "tul/message.hpp"
#include "tul/typed_view.hpp"

namespace tul {
namespace {

// Per-fixel arrays tried, in order, when no primary metric is requested.
constexpr std::array<std::string_view, 3> kPrimaryCandidates{"amplitude", "afd", "qa"};
// The classification's own per-fixel array: never a metric.
constexpr std::string_view kReservedClassName = "qc_class";

// Determinant by cofactor expansion along the first row.
double determinant(const std::array<std::array<double, 3>, 3>& m) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// Transposed cofactors divided by the determinant.
std::array<std::array<double, 3>, 3> inverse_of(const std::array<std::array<double, 3>, 3>& m, double det) {
  std::array<std::array<double, 3>, 3> inv{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      // Cofactor (c, r): the minor without row c and column r, signed.
      const int r0 = c == 0 ? 1 : 0, r1 = c == 2 ? 1 : 2;
      const int c0 = r == 0 ? 1 : 0, c1 = r == 2 ? 1 : 2;
      // r0 and r1 are the two rows other than c, and c0 and c1 the two columns other than r, in
      // ascending order (c = 1 gives rows 0 and 2), so minor is the 2x2 determinant that is left.
      const double minor = m[r0][c0] * m[r1][c1] - m[r0][c1] * m[r1][c0];
      // The sign (-1)^(r+c) is the same for cofactor (c, r); the caller refuses det == 0 before
      // calling.
      inv[r][c] = ((r + c) % 2 == 0 ? minor : -minor) / det;
    }
  }
  return inv;
}

}  // namespace

// a < b is false whenever either side is NaN; the second clause puts every number before NaN, and
// two NaNs count as equal.
bool ascending_nan_last(float a, float b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

Result<Ok> check_qc_angle(float angle_degrees) {
  // Accepts 0 to 90 inclusive; NaN and infinities fail isfinite and are refused.
  if (std::isfinite(angle_degrees) && angle_degrees >= 0.0f && angle_degrees <= 90.0f) return Ok{};
  return TulError::invalid_argument(
      format_message(kQcAngleRefusal,
                     {format_message_number(angle_degrees)}));
}

// Returns an empty optional for Off, or for a quantile of an empty population; only Override and
// Quantile look at rule.value.
Result<std::optional<float>> resolve_qc_threshold(std::span<const float> values, QcThreshold rule) {
  switch (rule.kind) {
    case QcThresholdKind::Otsu:
      return std::optional<float>(otsu_threshold(values));
    case QcThresholdKind::Zero:
      return std::optional<float>(0.0f);
    case QcThresholdKind::Off:
      return std::optional<float>();
    case QcThresholdKind::Override:
      if (!std::isfinite(rule.value)) {
        return TulError::invalid_argument("numeric threshold override must be finite");
      }
      return std::optional<float>(rule.value);
    case QcThresholdKind::Quantile: {
      const float q = rule.value;
      // The negated test also refuses a NaN q; excluding 1 keeps the rank below n.
      if (!(q >= 0.0f && q < 1.0f)) {
        return TulError::invalid_argument(
            format_message(kQcQuantileRefusal, {format_message_number(q)}));
      }
      if (values.empty()) return std::optional<float>();
      const double n = static_cast<double>(values.size());
      // Zero-based rank in ascending order: 10 values with q = 0.25 give rank 2, the third
      // smallest.
      const auto rank = static_cast<std::size_t>(std::floor(n * static_cast<double>(q)));
      require(rank < values.size(), "quantile rank beyond the population");
      // nth_element reorders, so it works on a copy; NaNs sort last, so a NaN is picked only when
      // the rank reaches past every number.
      std::vector<float> copy(values.begin(), values.end());
      std::nth_element(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(rank), copy.end(),
                       ascending_nan_last);
      return std::optional<float>(copy[rank]);
    }
  }
  fail("unknown threshold rule");
}

// Quantile keeps values equal to the threshold and passes nothing when none was resolved; the
// other rules need a strictly larger metric and use 0 without a threshold. A NaN metric passes
// only under Off.
bool passes_qc_threshold(QcThresholdKind kind, std::optional<float> threshold, float metric) {
  switch (kind) {
    case QcThresholdKind::Off:
      return true;
    case QcThresholdKind::Quantile:
      return threshold.has_value() && metric >= *threshold;
    case QcThresholdKind::Otsu:
    case QcThresholdKind::Zero:
    case QcThresholdKind::Override:
      return metric > threshold.value_or(0.0f);
  }
  fail("unknown threshold rule");
}

float otsu_threshold(std::span<const float> values) {
  if (values.empty()) return 0.0f;
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  for (float v : values) {
    if (std::isnan(v)) continue;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // No spread to split (all non-NaN values equal, or a bound infinite): returns lo when it is
  // positive, else 0.
  if (!std::isfinite(lo) || !std::isfinite(hi) || lo >= hi) return lo > 0.0f ? lo : 0.0f;

  constexpr std::size_t kBins = 256;
  std::array<std::uint64_t, kBins> histogram{};
  const float range = hi - lo;
  for (float v : values) {
    // Rounded half away from zero and clamped; a NaN position (a NaN value,
    // or an overflowing range) lands in bin 0 and is never cast.
    const float position = std::round((v - lo) / range * 255.0f);
    std::size_t bin = 0;
    if (position >= 255.0f) {
      bin = kBins - 1;
    } else if (position > 0.0f) {
      bin = static_cast<std::size_t>(position);
    }
    ++histogram[bin];
  }

  // NaN values are still counted in n and sit in bin 0, the background side of every cut.
  double total_sum = 0.0;
  for (std::size_t t = 0; t < kBins; ++t) total_sum += static_cast<double>(t) * static_cast<double>(histogram[t]);
  const std::uint64_t n = values.size();
  std::uint64_t weight_back = 0;
  double sum_back = 0.0;
  double best_variance = -std::numeric_limits<double>::infinity();
  std::size_t best_bin = 0;
  // Maximises wb * wf * (mean_back - mean_fore)^2 over cut bins t, and the strict > keeps the
  // lowest bin among ties. For values 0, 1, 2, 3 the bins are 0, 85, 170 and 255. Cuts give 86700,
  // then 115600 at bin 85, then 86700 again. Bin 85 wins and maps back to 0 + 3 * 85/255 = 1.0.
  for (std::size_t t = 0; t < kBins; ++t) {
    weight_back += histogram[t];
    if (weight_back == 0) continue;
    const std::uint64_t weight_fore = n - weight_back;
    if (weight_fore == 0) break;
    sum_back += static_cast<double>(t) * static_cast<double>(histogram[t]);
    const double wb = static_cast<double>(weight_back);
    const double wf = static_cast<double>(weight_fore);
    const double mean_back = sum_back / wb;
    const double mean_fore = (total_sum - sum_back) / wf;
    const double diff = mean_back - mean_fore;
    const double variance = diff * diff * (wf * wb);
    if (variance > best_variance) {
      best_variance = variance;
      best_bin = t;
    }
  }
  return lo + range * (static_cast<float>(best_bin) / 255.0f);
}

// A missing name gives an empty optional, not an error, so the caller can try another name. A
// present array must have one column, convert to float32 and hold only finite, non-negative
// values; the first bad row is named.
Result<std::optional<PrimaryMetric>> validate_primary_dpf(const TulContainer& container, std::string_view name) {
  const auto found = container.dpf.find(name);
  if (found == container.dpf.end()) return std::optional<PrimaryMetric>();
  const StoredArray& array = found->second;
  const std::string owned_name(name);
  if (array.ncols != 1) {
    return TulError::invalid_argument(format_message("primary DPF '{}' has {} columns; expected a scalar field",
                                                     {owned_name, decimal(array.ncols)}));
  }
  Result<std::vector<float>> converted = to_f32_vec(array);
  if (!converted) {
    if (converted.error().kind() == TulError::Kind::UnsupportedDtype) {
      return TulError::unsupported_dtype(format_message("primary DPF '{}' uses unsupported scalar dtype {}",
                                                        {owned_name, dtype_name(array.dtype)}));
    }
    return std::move(converted).error();
  }
  std::vector<float> values = std::move(converted).value();
  for (std::size_t row = 0; row < values.size(); ++row) {
    const float v = values[row];
    if (!std::isfinite(v)) {
      return TulError::invalid_argument(
          format_message("primary DPF '{}' contains a non-finite value at row {}", {owned_name, decimal(row)}));
    }
    if (v < 0.0f) {
      return TulError::invalid_argument(
          format_message("primary DPF '{}' contains a negative value at row {}", {owned_name, decimal(row)}));
    }
  }
  return std::optional<PrimaryMetric>(PrimaryMetric{owned_name, std::move(values)});
}

// A requested name must exist, pass validation and not be the classification array. Otherwise the
// first candidate that is present and valid wins. A candidate that is present but invalid is noted
// in the final message and skipped; an absent one is skipped silently.
Result<PrimaryMetric> choose_primary_dpf(const TulContainer& container, const std::optional<std::string>& requested) {
  if (requested) {
    if (*requested == kReservedClassName) {
      return TulError::invalid_argument(format_message(
          "'{}' is a reserved QC classification DPF and cannot be used as the primary metric", {kReservedClassName}));
    }
    Result<std::optional<PrimaryMetric>> metric = validate_primary_dpf(container, *requested);
    if (!metric) return std::move(metric).error();
    if (!metric.value()) {
      return TulError::invalid_argument(format_message("requested primary DPF '{}' does not exist", {*requested}));
    }
    return std::move(*metric.value());
  }

  std::vector<std::string> notes;
  for (std::string_view candidate : kPrimaryCandidates) {
    Result<std::optional<PrimaryMetric>> metric = validate_primary_dpf(container, candidate);
    if (!metric) {
      notes.push_back(format_message("{}: {}", {candidate, metric.error().display()}));
    } else if (metric.value()) {
      return std::move(*metric.value());
    }
  }
  std::string message = "no usable primary DPF metric found; tried amplitude, afd, qa";
  if (!notes.empty()) {
    message += " (";
    for (std::size_t i = 0; i < notes.size(); ++i) {
      if (i > 0) message += "; ";
      message += notes[i];
    }
    message += ")";
  }
  return TulError::invalid_argument(std::move(message));
}

// Voxels are listed with x slowest and z fastest, the order of GridShape::index. grid_rows maps
// each grid index to its row in voxels, or to kNoRow outside the mask.
Result<MaskVoxelIndex> mask_voxel_list(const TulContainer& container) {
  MaskVoxelIndex index;
  index.dims = container.header.dimensions;
  const GridShape grid = grid_shape(container);
  index.grid_rows.assign(grid.size, MaskVoxelIndex::kNoRow);
  const std::size_t yz = grid.ny * grid.nz;
  for (std::size_t i = 0; i < grid.size; ++i) {
    if (container.mask[i] == 0) continue;
    index.grid_rows[i] = index.voxels.size();
    // With dimensions 2 x 3 x 4, yz = 12, and i = 17 decodes to x = 1, y = 5 / 4 = 1 and z = 5 % 4
    // = 1.
    index.voxels.push_back({static_cast<std::uint32_t>(i / yz), static_cast<std::uint32_t>((i % yz) / grid.nz),
                            static_cast<std::uint32_t>((i % yz) % grid.nz)});
  }
  if (index.voxels.size() != container.header.nb_voxels) {
    return TulError::format(format_message("mask contains {} voxels but NB_VOXELS is {}",
                                           {decimal(index.voxels.size()), decimal(container.header.nb_voxels)}));
  }
  return index;
}

// One step from each opposite pair of the 26 neighbours: those whose first nonzero component is
// positive, so walking them from every voxel meets each neighbouring pair once.
const std::array<GridStep, 13>& half_neighbourhood_offsets() {
  static constexpr std::array<GridStep, 13> kSteps{{
      {0, 0, 1},
      {0, 1, -1},
      {0, 1, 0},
      {0, 1, 1},
      {1, -1, -1},
      {1, -1, 0},
      {1, -1, 1},
      {1, 0, -1},
      {1, 0, 0},
      {1, 0, 1},
      {1, 1, -1},
      {1, 1, 0},
      {1, 1, 1},
  }};
  return kSteps;
}

Result<FixelQcGeometry> fixel_qc_geometry(const TulContainer& container) {
  FixelQcGeometry geometry;
  // voxel_to_rasmm is read as a row-major 4x4; only its upper-left 3x3 block is used.
  const auto& affine = container.header.voxel_to_rasmm;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) geometry.linear[r][c] = affine[static_cast<std::size_t>(r * 4 + c)];
  }
  const auto& l = geometry.linear;
  const double det = determinant(l);

  // Scaling each column to unit length exposes a linear part that is singular
  // only through an overflowing column.
  std::array<std::array<double, 3>, 3> unit_columns = l;
  for (int c = 0; c < 3; ++c) {
    const double length = std::sqrt(l[0][c] * l[0][c] + l[1][c] * l[1][c] + l[2][c] * l[2][c]);
    for (int r = 0; r < 3; ++r) unit_columns[r][c] = l[r][c] / length;
  }
  if (det == 0.0 || determinant(unit_columns) == 0.0) {
    return TulError::format("VOXEL_TO_RASMM has a singular linear part");
  }
  geometry.inverse = inverse_of(l, det);

  const auto& steps = half_neighbourhood_offsets();
  // One float unit direction per step, in the same order as half_neighbourhood_offsets.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::array<double, 3> w = world_step(l, steps[i]);
    const double length = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
    for (int r = 0; r < 3; ++r) geometry.half_steps[i][r] = static_cast<float>(w[r] / length);
  }
  return geometry;
}

// values is taken by value because nth_element reorders it, and sum only sets the mean. An empty
// list keeps the default mean and median. For even n the median averages the element at n/2 with
// the largest element below it: 4, 1, 3, 2 gives (3 + 2) / 2 = 2.5.
ValueSummary summarize_values(std::vector<float> values, double sum) {
  ValueSummary summary;
  const std::size_t n = values.size();
  summary.count = n;
  if (n == 0) return summary;
  summary.mean = sum / static_cast<double>(n);
  const std::size_t half = n / 2;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(half);
  std::nth_element(values.begin(), middle, values.end(), ascending_nan_last);
  float median = *middle;
  if (n % 2 == 0) {
    const float below = *std::max_element(values.begin(), middle, ascending_nan_last);
    median = (median + below) * 0.5f;
  }
  summary.median = median;
  return summary;
}

}  // namespace tul
