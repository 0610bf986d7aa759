/*
 * Computes the neighbouring DWI correlation and the contrast ratio by first planning which volume
 * pairs to correlate, correlating them all in one pass, then averaging by the plan's layout.
 * plan_metrics puts the neighbour pairs first and appends one contrast pair for each volume that
 * also has a neighbour pair, recording which neighbour pair goes with it. metrics_from reads the
 * correlation vector back by that same layout. The two single-metric functions check shapes first;
 * compute_pair_metrics expects shapes already checked and yields both metrics over all voxels and,
 * with a mask, over the mask.
 */
#include "qc/correlation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>


namespace orvane {

namespace {

// Returned for an empty voxel list, so no value is given rather than a misleading 0.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The pairs to correlate for both metrics: the neighbour pairs first, then
// for each triple (volume, neighbour, contrast volume) its contrast pair.
struct MetricPlan {
  std::vector<VolumePair> pairs;
  std::size_t n_neighbor = 0;
  // Entry t belongs to the contrast pair stored at pairs[n_neighbor + t].
  std::vector<std::size_t> triple_neighbor;  // the neighbour pair of each triple
};

MetricPlan plan_metrics(const GradientTable& table, double threshold, bool with_contrast) {
  MetricPlan plan;
  plan.pairs = neighbor_pairs(table, threshold);
  plan.n_neighbor = plan.pairs.size();
  if (!with_contrast) return plan;
  // Volume -> its neighbour pair, for lookups only.
  std::vector<std::optional<std::size_t>> neighbor_of(table.size());
  for (std::size_t p = 0; p < plan.n_neighbor; ++p) neighbor_of[plan.pairs[p].volume] = p;
  for (const VolumePair& contrast : contrast_pairs(table, threshold)) {
    const auto neighbor = neighbor_of[contrast.volume];
    // A contrast pair whose volume has no neighbour pair is dropped, so the ratio's numerator and
    // denominator average over the same volumes.
    if (!neighbor) continue;
    plan.triple_neighbor.push_back(*neighbor);
    plan.pairs.push_back(contrast);
  }
  return plan;
}

// Sums in pair (triple) order, then divides by the count.
DwiPairMetrics metrics_from(const MetricPlan& plan, const std::vector<double>& r) {
  DwiPairMetrics metrics;
  // With neighbour r = 0.8, 0.6, 0.7 and triples on the first and third at contrast r 0.5 each:
  // ndc = 0.7, but the ratio's numerator averages only the triples' neighbours, (0.8 + 0.7) / 2 =
  // 0.75, giving 0.75 / 0.5 = 1.5.
  if (plan.n_neighbor > 0) {
    double sum = 0.0;
    for (std::size_t p = 0; p < plan.n_neighbor; ++p) sum += r[p];
    metrics.ndc = sum / static_cast<double>(plan.n_neighbor);
  }
  const std::size_t n_triples = plan.triple_neighbor.size();
  if (n_triples > 0) {
    double neighbor_sum = 0.0, contrast_sum = 0.0;
    for (std::size_t t = 0; t < n_triples; ++t) {
      neighbor_sum += r[plan.triple_neighbor[t]];
      contrast_sum += r[plan.n_neighbor + t];
    }
    const double n = static_cast<double>(n_triples);
    metrics.contrast_mean = contrast_sum / n;
    metrics.contrast_ratio = (neighbor_sum / n) / *metrics.contrast_mean;
  }
  return metrics;
}

}  // namespace

double volume_correlation(const DataView& data, std::span<const Voxel> voxels, std::size_t a, std::size_t b) {
  require(a < data.shape(3) && b < data.shape(3), "volume_correlation: volume index beyond the data");
  // Two passes, means first, avoid the cancellation of a one-pass sum of products. For a = 1, 2, 3
  // and b = 2, 4, 6 the deviations give ab = 4, aa = 2, bb = 8, so r = 4 / sqrt(16) = 1.
  if (voxels.empty()) return kNaN;
  double sum_a = 0.0, sum_b = 0.0;
  for (const Voxel& v : voxels) {
    sum_a += data(v[0], v[1], v[2], a);
    sum_b += data(v[0], v[1], v[2], b);
  }
  const double n = static_cast<double>(voxels.size());
  const double mean_a = sum_a / n, mean_b = sum_b / n;
  double ab = 0.0, aa = 0.0, bb = 0.0;
  for (const Voxel& v : voxels) {
    const double da = data(v[0], v[1], v[2], a) - mean_a;
    const double db = data(v[0], v[1], v[2], b) - mean_b;
    ab += da * db;
    aa += da * da;
    bb += db * db;
  }
  // A constant volume makes aa or bb zero, giving 0 / 0, that is NaN.
  return ab / std::sqrt(aa * bb);
}

CoreResult<std::optional<double>> compute_neighboring_dwi_correlation(const DataView& data, const GradientTable& table,
                                                                      const std::optional<MaskView>& mask,
                                                                      double threshold) {
  if (auto checked = check_dwi_shapes(data, table.size(), mask); !checked) return unexpected(checked.error());
  const MetricPlan plan = plan_metrics(table, threshold, false);
  // Without any pair the result is absent and the data is never walked.
  if (plan.pairs.empty()) return std::optional<double>();
  const PairCorrelations r = correlate_volume_pairs(data, voxel_walk(data, mask), plan.pairs);
  return metrics_from(plan, r.all).ndc;
}

CoreResult<std::optional<double>> compute_dwi_contrast_ratio(const DataView& data, const GradientTable& table,
                                                             const std::optional<MaskView>& mask, double threshold) {
  if (auto checked = check_dwi_shapes(data, table.size(), mask); !checked) return unexpected(checked.error());
  MetricPlan plan = plan_metrics(table, threshold, true);
  // The check is on triples, not pairs: neighbour pairs alone yield no ratio.
  if (plan.triple_neighbor.empty()) return std::optional<double>();
  const PairCorrelations r = correlate_volume_pairs(data, voxel_walk(data, mask), plan.pairs);
  return metrics_from(plan, r.all).contrast_ratio;
}

QcPairMetrics compute_pair_metrics(const DataView& data, const GradientTable& table,
                                   const std::optional<MaskView>& mask, double threshold) {
  // No shape check here; the caller must already have checked the shapes.
  const MetricPlan plan = plan_metrics(table, threshold, true);
  QcPairMetrics metrics;
  // masked is present whenever a mask is given, even with no pairs, so its presence tracks the
  // mask.
  if (mask) metrics.masked.emplace();
  if (plan.pairs.empty()) return metrics;
  // With a mask, one walk yields both the all-voxel and the subset correlations, so both metric
  // sets come from the same pass.
  const VoxelWalk walk = mask ? voxel_walk_with_subset(data, *mask) : voxel_walk(data, std::nullopt);
  const PairCorrelations r = correlate_volume_pairs(data, walk, plan.pairs);
  metrics.all = metrics_from(plan, r.all);
  if (mask) metrics.masked = metrics_from(plan, r.subset);
  return metrics;
}

}  // namespace orvane
