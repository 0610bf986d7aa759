/*
 * Measures how often each voxel's strongest fixel continues into a neighbour whose strongest fixel
 * points the same way. dominant_fixel_continuity picks, per masked voxel, the fixel with the
 * largest primary metric and stores its metric and direction in dense grid arrays. It resolves the
 * threshold over those values. Each passing voxel then steps one voxel along the direction rounded
 * by continuity_step, and failing that one voxel back. coherence is the metric-weighted share of
 * evaluated voxels that connect.
 */
#include "tul/fixel_continuity.hpp"

#include <cmath>
#include <span>
#include <vector>

#include "fixel_qc/fixel_qc_support.hpp"
#include "tul/numbers.hpp"

namespace tul {
namespace {

// Rounds a unit-vector component half away from zero to -1, 0 or 1 without
// converting a float to an integer: NaN compares false everywhere and gives 0.
std::int32_t unit_step(double u) {
  // For example, a normalised vector (0.8, 0.6, 0) rounds to the step (1, 1, 0), and a component
  // of 0.4 gives 0.
  const double r = std::round(u);
  if (r >= 1.0) return 1;
  if (r <= -1.0) return -1;
  return 0;
}

// Whether the dominant direction nd agrees with d within the angle, the
// signs ignored.
bool aligned(const Vec3& d, double d_length, const Vec3& nd, double cos_a) {
  // Multiplying the lengths avoids normalising either vector. A zero-length nd, from an empty or
  // unmasked voxel, never aligns.
  const double lengths = d_length * std::sqrt(dot(nd, nd));
  return lengths > 0.0 && std::abs(dot(d, nd)) >= lengths * cos_a;
}

}  // namespace

GridStep continuity_step(const std::array<std::array<double, 3>, 3>& inverse, const std::array<double, 3>& d) {
  Vec3 v{};
  // The inverse maps a world direction into voxel index space, so the rounded step follows the
  // grid's own axes.
  for (int r = 0; r < 3; ++r) v[r] = inverse[r][0] * d[0] + inverse[r][1] * d[1] + inverse[r][2] * d[2];
  const double length = std::sqrt(dot(v, v));
  return {unit_step(v[0] / length), unit_step(v[1] / length), unit_step(v[2] / length)};
}

Result<FixelCoherenceResult> dominant_fixel_continuity(const TulContainer& container, const FixelQcOptions& options) {
  if (auto angle = check_qc_angle(options.angle_degrees); !angle) return std::move(angle).error();
  Result<PrimaryMetric> metric = choose_primary_dpf(container, options.primary);
  if (!metric) return std::move(metric).error();
  Result<FixelQcGeometry> geometry = fixel_qc_geometry(container);
  if (!geometry) return std::move(geometry).error();
  Result<MaskVoxelIndex> index = mask_voxel_list(container);
  if (!index) return std::move(index).error();

  const GridShape grid = grid_shape(container);
  const FixelLayout layout = fixel_layout(container, index->voxels.size());
  const std::vector<float>& values = metric->values;
  require(values.size() == layout.fixel_count(), "primary metric rows do not match the fixels");

  FixelCoherenceResult result;
  result.metric = metric->name;
  result.angle_degrees = options.angle_degrees;

  // Dominant fixel of every voxel: the largest metric, the first on ties.
  std::vector<float> dominant_metric(grid.size, 0.0f);
  // Voxels without fixels keep a zero direction, which marks them as absent in the loops below.
  std::vector<Vec3> dominant_direction(grid.size, Vec3{0.0, 0.0, 0.0});
  for (std::size_t k = 0; k < index->voxels.size(); ++k) {
    const std::size_t begin = layout.begin(k), end = layout.end(k);
    if (begin == end) continue;
    std::size_t best = begin;
    for (std::size_t f = begin + 1; f < end; ++f) {
      if (values[f] > values[best]) best = f;
    }
    const auto& p = index->voxels[k];
    const std::size_t g = grid.index(p[0], p[1], p[2]);
    dominant_metric[g] = values[best];
    const auto& dir = layout.directions[best];
    dominant_direction[g] = {static_cast<double>(dir[0]), static_cast<double>(dir[1]), static_cast<double>(dir[2])};
    ++result.voxels_with_fixels;
  }

  // The population the rule is resolved over.
  std::vector<float> population;
  std::span<const float> resolved_over;
  // Otsu is resolved over every grid voxel, including the zeros of voxels without fixels. Quantile
  // uses only voxels with a dominant fixel. Any other kind gets an empty span.
  if (options.threshold.kind == QcThresholdKind::Otsu) {
    resolved_over = dominant_metric;
  } else if (options.threshold.kind == QcThresholdKind::Quantile) {
    for (std::size_t g = 0; g < grid.size; ++g) {
      if (dot(dominant_direction[g], dominant_direction[g]) > 0.0) population.push_back(dominant_metric[g]);
    }
    resolved_over = population;
  }
  Result<std::optional<float>> threshold = resolve_qc_threshold(resolved_over, options.threshold);
  if (!threshold) return std::move(threshold).error();
  result.threshold = *threshold;

  const double cos_a = std::cos(static_cast<double>(options.angle_degrees) * kRadiansPerDegree);
  const std::size_t yz = grid.ny * grid.nz;
  double evaluated_sum = 0.0;
  double connected_sum = 0.0;
  for (std::size_t g = 0; g < grid.size; ++g) {
    const Vec3& d = dominant_direction[g];
    const double squared = dot(d, d);
    if (squared == 0.0) continue;
    const float m = dominant_metric[g];
    if (!passes_qc_threshold(options.threshold.kind, result.threshold, m)) continue;
    ++result.evaluated_voxels;
    evaluated_sum += static_cast<double>(m);

    const GridStep step = continuity_step(geometry->inverse, d);
    // The flat index is decoded as x = g / (ny * nz), y = (g / nz) % ny and z = g % nz. For
    // example, with ny = 4 and nz = 5, g = 27 gives (1, 1, 2).
    const std::array<std::uint32_t, 3> p{static_cast<std::uint32_t>(g / yz),
                                         static_cast<std::uint32_t>((g / grid.nz) % grid.ny),
                                         static_cast<std::uint32_t>(g % grid.nz)};
    const double length = std::sqrt(squared);
    std::size_t q = 0;
    // The forward step is tried first and then the backward one, since a fixel's axis is unsigned
    // and the tract may continue either way.
    bool connected = grid.step_inside(p, step, q) && aligned(d, length, dominant_direction[q], cos_a);
    if (!connected) {
      const GridStep back{-step[0], -step[1], -step[2]};
      connected = grid.step_inside(p, back, q) && aligned(d, length, dominant_direction[q], cos_a);
    }
    if (connected) {
      ++result.connected_voxels;
      connected_sum += static_cast<double>(m);
    }
  }
  // When no evaluated voxel has a positive metric, coherence keeps its default.
  if (evaluated_sum > 0.0) result.coherence = connected_sum / evaluated_sum;
  return result;
}

}  // namespace tul
