/*
 * Labels each fixel as excluded, unsupported or supported, then summarises the container's
 * per-fixel arrays by label. fixel_coherence_classify marks fixels whose primary metric passes the
 * threshold as unsupported candidates. classify_neighbour_support then promotes a candidate to
 * supported when it points along a step to a neighbouring masked voxel that holds a candidate
 * aligned with it within the angle. Counts, metric-weighted fractions and per-class summaries of
 * each single-column DPF other than qc_class follow, and the labels are returned as qc_class.
 */
#include "tul/fixel_classification.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "fixel_qc/fixel_qc_support.hpp"
#include "tul/container_access.hpp"
#include "tul/message.hpp"
#include "tul/numbers.hpp"
#include "tul/typed_view.hpp"

namespace tul {
namespace {

using Dir = std::array<float, 3>;

// The absolute value makes opposite-signed axes count as aligned, since a fixel's direction has no
// sign.
float abs_dot(const Dir& a, const Dir& b) { return std::abs(a[0] * b[0] + a[1] * b[1] + a[2] * b[2]); }

// Both labels count, so a fixel promoted earlier still supports others.
bool is_candidate(std::uint8_t c) { return c == kFixelUnsupported || c == kFixelSupported; }

// Promotes the unsupported fixels of `own` that point along the step `e`
// when a candidate of `other` agrees with them.
void promote_along(std::span<const Dir> directions, std::size_t own_begin, std::size_t own_end,
                   std::size_t other_begin, std::size_t other_end, const Dir& e, float cos_a,
                   std::span<std::uint8_t> classes) {
  // Only unsupported fixels change, and only to supported, which is still a candidate. Promotion
  // therefore never changes who can support whom, and the result does not depend on voxel or step
  // order.
  for (std::size_t a = own_begin; a < own_end; ++a) {
    // A fixel must itself lie within the angle of the step before a neighbour can support it.
    if (classes[a] != kFixelUnsupported || abs_dot(e, directions[a]) < cos_a) continue;
    for (std::size_t b = other_begin; b < other_end; ++b) {
      // The first agreeing candidate is enough, so the search stops there.
      if (is_candidate(classes[b]) && abs_dot(directions[b], directions[a]) >= cos_a) {
        classes[a] = kFixelSupported;
        break;
      }
    }
  }
}

// Per-class value lists of one per-fixel array.
struct ClassValues {
  std::vector<float> supported, unsupported;
  double supported_sum = 0.0, unsupported_sum = 0.0;
};

// Converts the array to float and splits it by label. Excluded fixels and non-finite values are
// dropped, and sums are kept in double to limit rounding over many fixels.
Result<DpfClassSummary> summarize_dpf(const std::string& name, const StoredArray& array,
                                      std::span<const std::uint8_t> classes) {
  Result<std::vector<float>> converted = to_f32_vec(array);
  if (!converted) {
    // A dtype error is reworded to name the DPF. Any other conversion error is passed through
    // unchanged.
    if (converted.error().kind() == TulError::Kind::UnsupportedDtype) {
      return TulError::unsupported_dtype(
          format_message("DPF '{}' uses unsupported scalar dtype {}", {name, dtype_name(array.dtype)}));
    }
    return std::move(converted).error();
  }
  const std::vector<float>& values = *converted;
  require(values.size() == classes.size(), "per-fixel array rows do not match the fixels");
  ClassValues split;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float v = values[i];
    if (!std::isfinite(v)) continue;
    if (classes[i] == kFixelUnsupported) {
      split.unsupported.push_back(v);
      split.unsupported_sum += static_cast<double>(v);
    } else if (classes[i] == kFixelSupported) {
      split.supported.push_back(v);
      split.supported_sum += static_cast<double>(v);
    }
  }
  DpfClassSummary summary;
  summary.supported = summarize_values(std::move(split.supported), split.supported_sum);
  summary.unsupported = summarize_values(std::move(split.unsupported), split.unsupported_sum);
  return summary;
}

}  // namespace

void classify_neighbour_support(std::span<const std::array<float, 3>> directions,
                                std::span<const std::uint32_t> offsets, const MaskVoxelIndex& index,
                                const FixelQcGeometry& geometry, float cos_a, std::span<std::uint8_t> classes) {
  const GridShape grid = grid_shape_of(index);
  // offsets works like compressed-row pointers: voxel k owns fixels offsets[k] up to offsets[k +
  // 1], so there is one more offset than voxels.
  require(offsets.size() == index.voxels.size() + 1, "offset rows do not match the masked voxels");
  require(classes.size() == directions.size(), "one class per fixel is needed");
  // Offsets must be non-decreasing and within the fixel count, so every slice taken below stays
  // inside directions and classes.
  for (std::size_t k = 0; k + 1 < offsets.size(); ++k) {
    require(offsets[k] <= offsets[k + 1] && offsets[k + 1] <= directions.size(), "offsets out of order");
  }

  const auto& steps = half_neighbourhood_offsets();
  for (std::size_t k = 0; k < index.voxels.size(); ++k) {
    const std::size_t own_begin = offsets[k], own_end = offsets[k + 1];
    if (own_begin == own_end) continue;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      std::size_t q = 0;
      // step_inside fails at the grid edge. Otherwise q is the neighbour's flat grid index.
      if (!grid.step_inside(index.voxels[k], steps[i], q)) continue;
      const std::size_t row = index.grid_rows[q];
      // A neighbour outside the mask has no row and so no fixels.
      if (row == MaskVoxelIndex::kNoRow) continue;
      const std::size_t other_begin = offsets[row], other_end = offsets[row + 1];
      if (other_begin == other_end) continue;
      const Dir& e = geometry.half_steps[i];
      promote_along(directions, own_begin, own_end, other_begin, other_end, e, cos_a, classes);
      // The pair is tested in both roles with the same step e: own fixels backed by the
      // neighbour's, then the neighbour's backed by own.
      promote_along(directions, other_begin, other_end, own_begin, own_end, e, cos_a, classes);
    }
  }
}

Result<FixelClassificationResult> fixel_coherence_classify(const TulContainer& container,
                                                           const FixelQcOptions& options) {
  if (auto angle = check_qc_angle(options.angle_degrees); !angle) return std::move(angle).error();
  Result<PrimaryMetric> metric = choose_primary_dpf(container, options.primary);
  if (!metric) return std::move(metric).error();
  // The threshold is resolved over the primary metric of all fixels.
  Result<std::optional<float>> threshold = resolve_qc_threshold(metric->values, options.threshold);
  if (!threshold) return std::move(threshold).error();
  // The cosine is computed in float. For example, 30 degrees gives a cos_a of about 0.866.
  const float cos_a = std::cos(options.angle_degrees * kRadiansPerDegreeF);
  Result<MaskVoxelIndex> index = mask_voxel_list(container);
  if (!index) return std::move(index).error();
  Result<FixelQcGeometry> geometry = fixel_qc_geometry(container);
  if (!geometry) return std::move(geometry).error();

  const FixelLayout layout = fixel_layout(container, index->voxels.size());
  const std::vector<float>& values = metric->values;
  require(container.header.nb_peaks == layout.fixel_count(), "NB_PEAKS does not match the directions");
  require(values.size() == layout.fixel_count(), "primary metric rows do not match the fixels");

  FixelClassificationResult result;
  result.metric = metric->name;
  result.threshold = *threshold;
  result.n_fixels = container.header.nb_peaks;

  // Every fixel starts excluded, and only those passing the threshold become unsupported
  // candidates.
  std::vector<std::uint8_t> classes(layout.fixel_count(), kFixelExcluded);
  for (std::size_t f = 0; f < classes.size(); ++f) {
    if (passes_qc_threshold(options.threshold.kind, result.threshold, values[f])) classes[f] = kFixelUnsupported;
  }
  classify_neighbour_support(layout.directions, layout.offsets, *index, *geometry, cos_a, classes);

  double supported_sum = 0.0, unsupported_sum = 0.0;
  for (std::size_t f = 0; f < classes.size(); ++f) {
    if (classes[f] == kFixelUnsupported) {
      ++result.n_unsupported;
      unsupported_sum += static_cast<double>(values[f]);
    } else if (classes[f] == kFixelSupported) {
      ++result.n_supported;
      supported_sum += static_cast<double>(values[f]);
    }
  }
  result.n_candidates = result.n_supported + result.n_unsupported;
  result.n_excluded = result.n_fixels - result.n_candidates;
  // With 30 supported and 10 unsupported, the ratio is 3.0. With no unsupported fixels, it keeps
  // its default.
  if (result.n_unsupported > 0) {
    result.support_ratio = static_cast<double>(result.n_supported) / static_cast<double>(result.n_unsupported);
  }
  const double candidate_sum = supported_sum + unsupported_sum;
  // The fractions weight each candidate by its metric value rather than counting fixels, and they
  // are left unset when the candidates' sum is not positive.
  if (candidate_sum > 0.0) {
    result.supported_fraction = supported_sum / candidate_sum;
    result.unsupported_fraction = unsupported_sum / candidate_sum;
  }

  std::vector<std::string_view> names = dpf_names(container);
  // Sorting the names makes the order of skipped_dpfs the same from run to run.
  std::sort(names.begin(), names.end());
  for (std::string_view name_view : names) {
    // The label array itself is not summarised against the labels.
    if (name_view == "qc_class") continue;
    const std::string name(name_view);
    const StoredArray& array = container.dpf.find(name_view)->second;
    // Only single-column arrays can be split per fixel. Wider ones are listed as skipped.
    if (array.ncols != 1) {
      result.skipped_dpfs.push_back(name);
      continue;
    }
    Result<DpfClassSummary> summary = summarize_dpf(name, array, classes);
    // One failing DPF aborts the whole result.
    if (!summary) return std::move(summary).error();
    result.dpf_summaries.emplace(name, std::move(summary).value());
  }
  result.qc_class = std::move(classes);
  return result;
}

}  // namespace tul
