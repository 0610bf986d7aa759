#include "qc/correlation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/parallel.hpp"

namespace orvane {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Voxels per block: a block of a C-ordered series of ~100 volumes is a few
// megabytes, so the workers that walk it read it from cache.
constexpr std::size_t kBlockVoxels = 4096;

float load_float(const std::byte* p) { return StridedView<float, 4>::load(p); }

std::ptrdiff_t voxel_offset(const DataView& data, const Voxel& v) {
  return static_cast<std::ptrdiff_t>(v[0]) * data.stride(0) + static_cast<std::ptrdiff_t>(v[1]) * data.stride(1) +
         static_cast<std::ptrdiff_t>(v[2]) * data.stride(2);
}

// The running sums of one volume over the walk (and its subset).
struct VolumeSums {
  std::ptrdiff_t offset = 0;  // byte offset of the volume
  double sum = 0.0, sum_subset = 0.0;
  double mean = 0.0, mean_subset = 0.0;
  double squares = 0.0, squares_subset = 0.0;
};

// A pair seen from its first volume: where the partner is and which cross
// sums it owns.
struct PartnerRef {
  std::ptrdiff_t offset = 0;
  double mean = 0.0, mean_subset = 0.0;
  std::size_t pair = 0;
};

// Running sums of the first pass handled side by side by one work item:
// each keeps its own order, and together they keep the processor busy.
constexpr std::size_t kLanes = 4;

// Adds the values of up to kLanes volumes over a block of voxels (and over
// its subset) to their running sums, in list order.
template <bool Subset>
void add_values(const std::byte* base, std::span<const std::ptrdiff_t> offsets, std::span<const std::uint8_t> flags,
                std::span<VolumeSums> volumes) {
  // Missing lanes repeat the first volume and are not written back.
  std::ptrdiff_t at[kLanes];
  double sum[kLanes], sum_subset[kLanes];
  for (std::size_t l = 0; l < kLanes; ++l) {
    const VolumeSums& v = volumes[l < volumes.size() ? l : 0];
    at[l] = v.offset;
    sum[l] = v.sum;
    sum_subset[l] = v.sum_subset;
  }
  for (std::size_t j = 0; j < offsets.size(); ++j) {
    const std::byte* voxel = base + offsets[j];
    double value[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) value[l] = load_float(voxel + at[l]);
    for (std::size_t l = 0; l < kLanes; ++l) sum[l] += value[l];
    if constexpr (Subset) {
      if (flags[j]) {
        for (std::size_t l = 0; l < kLanes; ++l) sum_subset[l] += value[l];
      }
    }
  }
  for (std::size_t l = 0; l < volumes.size(); ++l) {
    volumes[l].sum = sum[l];
    volumes[l].sum_subset = sum_subset[l];
  }
}

// Partners whose cross sums one walk of a block keeps in registers.
constexpr std::size_t kPartnerChunk = 2;

// The deviations of one volume over a block: its squared deviations when
// `Squares`, and the cross products with P partners.
template <bool Subset, bool Squares, std::size_t P>
void add_deviations(const std::byte* base, std::span<const std::ptrdiff_t> offsets, std::span<const std::uint8_t> flags,
                    VolumeSums& volume, const PartnerRef* partners, double* cross, double* cross_subset) {
  double squares = volume.squares, squares_subset = volume.squares_subset;
  const double mean = volume.mean, mean_subset = volume.mean_subset;
  double c[P + 1] = {}, cs[P + 1] = {};
  std::ptrdiff_t other[P + 1] = {};
  double other_mean[P + 1] = {}, other_mean_subset[P + 1] = {};
  for (std::size_t t = 0; t < P; ++t) {
    c[t] = cross[partners[t].pair];
    if constexpr (Subset) cs[t] = cross_subset[partners[t].pair];
    other[t] = partners[t].offset;
    other_mean[t] = partners[t].mean;
    other_mean_subset[t] = partners[t].mean_subset;
  }
  const std::byte* column = base + volume.offset;
  for (std::size_t j = 0; j < offsets.size(); ++j) {
    const std::byte* voxel = base + offsets[j];
    const double value = load_float(column + offsets[j]);
    const double d = value - mean;
    if constexpr (Squares) squares += d * d;
    double others[P + 1];
    for (std::size_t t = 0; t < P; ++t) {
      others[t] = load_float(voxel + other[t]);
      c[t] += d * (others[t] - other_mean[t]);
    }
    if constexpr (Subset) {
      if (flags[j]) {
        const double ds = value - mean_subset;
        if constexpr (Squares) squares_subset += ds * ds;
        for (std::size_t t = 0; t < P; ++t) cs[t] += ds * (others[t] - other_mean_subset[t]);
      }
    }
  }
  volume.squares = squares;
  volume.squares_subset = squares_subset;
  for (std::size_t t = 0; t < P; ++t) {
    cross[partners[t].pair] = c[t];
    if constexpr (Subset) cross_subset[partners[t].pair] = cs[t];
  }
}

// The block walk of one volume: squares with its first chunk of partners,
// then the remaining partners chunk by chunk, each walk in list order.
template <bool Subset>
void add_volume_deviations(const std::byte* base, std::span<const std::ptrdiff_t> offsets,
                           std::span<const std::uint8_t> flags, VolumeSums& volume,
                           std::span<const PartnerRef> partners, double* cross, double* cross_subset) {
  std::size_t first = 0;
  do {
    const std::size_t count = std::min(kPartnerChunk, partners.size() - first);
    const PartnerRef* chunk = partners.data() + first;
    const bool squares = first == 0;
    if (squares) {
      if (count == 0) add_deviations<Subset, true, 0>(base, offsets, flags, volume, chunk, cross, cross_subset);
      if (count == 1) add_deviations<Subset, true, 1>(base, offsets, flags, volume, chunk, cross, cross_subset);
      if (count == 2) add_deviations<Subset, true, 2>(base, offsets, flags, volume, chunk, cross, cross_subset);
    } else {
      if (count == 1) add_deviations<Subset, false, 1>(base, offsets, flags, volume, chunk, cross, cross_subset);
      if (count == 2) add_deviations<Subset, false, 2>(base, offsets, flags, volume, chunk, cross, cross_subset);
    }
    first += count;
  } while (first < partners.size());
}

// Walks the voxels block by block; within a block each item (a volume, or a
// few side by side) is one task of the pool and walks the block in list
// order, so every running sum keeps list order whatever the thread count.
template <class F>
void for_blocks(std::size_t n_voxels, std::size_t n_items, F&& item) {
  for (std::size_t j0 = 0; j0 < n_voxels; j0 += kBlockVoxels) {
    const std::size_t j1 = std::min(n_voxels, j0 + kBlockVoxels);
    parallel_for(n_items, [&](std::size_t k) { item(k, j0, j1); });
  }
}

// The pairs to correlate for both metrics: the neighbour pairs first, then
// for each triple (volume, neighbour, contrast volume) its contrast pair.
struct MetricPlan {
  std::vector<VolumePair> pairs;
  std::size_t n_neighbor = 0;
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
    if (!neighbor) continue;
    plan.triple_neighbor.push_back(*neighbor);
    plan.pairs.push_back(contrast);
  }
  return plan;
}

// Sums in pair (triple) order, then divides by the count.
DwiPairMetrics metrics_from(const MetricPlan& plan, const std::vector<double>& r) {
  DwiPairMetrics metrics;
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
    metrics.contrast_ratio = (neighbor_sum / n) / (contrast_sum / n);
  }
  return metrics;
}

}  // namespace

double volume_correlation(const DataView& data, std::span<const Voxel> voxels, std::size_t a, std::size_t b) {
  require(a < data.shape(3) && b < data.shape(3), "volume_correlation: volume index beyond the data");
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
  return ab / std::sqrt(aa * bb);
}

VoxelWalk voxel_walk(const DataView& data, const std::optional<MaskView>& mask) {
  VoxelWalk walk;
  auto voxels = masked_voxel_iter(spatial_shape(data), mask);
  while (auto v = voxels.next()) walk.offsets.push_back(voxel_offset(data, *v));
  return walk;
}

VoxelWalk voxel_walk_with_subset(const DataView& data, const MaskView& subset) {
  VoxelWalk walk;
  walk.with_subset = true;
  const std::size_t n = element_count(spatial_shape(data));
  walk.offsets.reserve(n);
  walk.in_subset.reserve(n);
  auto voxels = masked_voxel_iter(spatial_shape(data), std::nullopt);
  while (auto v = voxels.next()) {
    walk.offsets.push_back(voxel_offset(data, *v));
    walk.in_subset.push_back(subset((*v)[0], (*v)[1], (*v)[2]) ? 1 : 0);
  }
  return walk;
}

PairCorrelations correlate_volume_pairs(const DataView& data, const VoxelWalk& walk,
                                        std::span<const VolumePair> pairs) {
  const std::size_t n_volumes = data.shape(3);
  const bool subset = walk.with_subset;
  require(!subset || walk.in_subset.size() == walk.offsets.size(), "voxel walk: subset flags do not match the list");
  PairCorrelations out;
  out.all.assign(pairs.size(), kNaN);
  if (subset) out.subset.assign(pairs.size(), kNaN);

  // The volumes that take part, ascending; each is one work item.
  std::vector<std::size_t> item_of(n_volumes, n_volumes);
  for (const VolumePair& pair : pairs) {
    require(pair.volume < n_volumes && pair.partner < n_volumes, "volume pair beyond the data");
    item_of[pair.volume] = 0;
    item_of[pair.partner] = 0;
  }
  std::vector<VolumeSums> volumes;
  for (std::size_t v = 0; v < n_volumes; ++v) {
    if (item_of[v] == n_volumes) continue;
    item_of[v] = volumes.size();
    volumes.push_back(VolumeSums{static_cast<std::ptrdiff_t>(v) * data.stride(3)});
  }

  const std::size_t n = walk.offsets.size();
  const std::size_t n_subset = subset ? static_cast<std::size_t>(std::count(walk.in_subset.begin(), walk.in_subset.end(), 1)) : 0;
  const std::byte* base = data.base();
  auto offsets_of = [&](std::size_t j0, std::size_t j1) {
    return std::span<const std::ptrdiff_t>(walk.offsets.data() + j0, j1 - j0);
  };
  auto flags_of = [&](std::size_t j0, std::size_t j1) {
    return subset ? std::span<const std::uint8_t>(walk.in_subset.data() + j0, j1 - j0)
                  : std::span<const std::uint8_t>();
  };

  // First pass: the means.
  const std::size_t n_groups = (volumes.size() + kLanes - 1) / kLanes;
  for_blocks(n, n_groups, [&](std::size_t g, std::size_t j0, std::size_t j1) {
    const std::span<VolumeSums> group(volumes.data() + g * kLanes, std::min(kLanes, volumes.size() - g * kLanes));
    if (subset) {
      add_values<true>(base, offsets_of(j0, j1), flags_of(j0, j1), group);
    } else {
      add_values<false>(base, offsets_of(j0, j1), flags_of(j0, j1), group);
    }
  });
  for (VolumeSums& v : volumes) {
    v.mean = v.sum / static_cast<double>(n);
    v.mean_subset = v.sum_subset / static_cast<double>(n_subset);
  }

  // Second pass: squared deviations per volume, cross products per pair,
  // each pair owned by the item of its first volume.
  std::vector<std::vector<PartnerRef>> partners(volumes.size());
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    const VolumeSums& other = volumes[item_of[pairs[p].partner]];
    partners[item_of[pairs[p].volume]].push_back(PartnerRef{other.offset, other.mean, other.mean_subset, p});
  }
  std::vector<double> cross(pairs.size(), 0.0), cross_subset(subset ? pairs.size() : 0, 0.0);
  for_blocks(n, volumes.size(), [&](std::size_t k, std::size_t j0, std::size_t j1) {
    if (subset) {
      add_volume_deviations<true>(base, offsets_of(j0, j1), flags_of(j0, j1), volumes[k], partners[k], cross.data(),
                                  cross_subset.data());
    } else {
      add_volume_deviations<false>(base, offsets_of(j0, j1), flags_of(j0, j1), volumes[k], partners[k],
                                   cross.data(), nullptr);
    }
  });

  for (std::size_t p = 0; p < pairs.size(); ++p) {
    const VolumeSums& a = volumes[item_of[pairs[p].volume]];
    const VolumeSums& b = volumes[item_of[pairs[p].partner]];
    if (n > 0) out.all[p] = cross[p] / std::sqrt(a.squares * b.squares);
    if (subset && n_subset > 0) out.subset[p] = cross_subset[p] / std::sqrt(a.squares_subset * b.squares_subset);
  }
  return out;
}

CoreResult<std::optional<double>> compute_neighboring_dwi_correlation(const DataView& data, const GradientTable& table,
                                                                      const std::optional<MaskView>& mask,
                                                                      double threshold) {
  if (auto checked = check_dwi_shapes(data, table.size(), mask); !checked) return unexpected(checked.error());
  const MetricPlan plan = plan_metrics(table, threshold, false);
  if (plan.pairs.empty()) return std::optional<double>();
  const PairCorrelations r = correlate_volume_pairs(data, voxel_walk(data, mask), plan.pairs);
  return metrics_from(plan, r.all).ndc;
}

CoreResult<std::optional<double>> compute_dwi_contrast_ratio(const DataView& data, const GradientTable& table,
                                                             const std::optional<MaskView>& mask, double threshold) {
  if (auto checked = check_dwi_shapes(data, table.size(), mask); !checked) return unexpected(checked.error());
  MetricPlan plan = plan_metrics(table, threshold, true);
  if (plan.triple_neighbor.empty()) return std::optional<double>();
  const PairCorrelations r = correlate_volume_pairs(data, voxel_walk(data, mask), plan.pairs);
  return metrics_from(plan, r.all).contrast_ratio;
}

QcPairMetrics compute_pair_metrics(const DataView& data, const GradientTable& table,
                                   const std::optional<MaskView>& mask, double threshold) {
  const MetricPlan plan = plan_metrics(table, threshold, true);
  QcPairMetrics metrics;
  if (mask) metrics.masked.emplace();
  if (plan.pairs.empty()) return metrics;
  const VoxelWalk walk = mask ? voxel_walk_with_subset(data, *mask) : voxel_walk(data, std::nullopt);
  const PairCorrelations r = correlate_volume_pairs(data, walk, plan.pairs);
  metrics.all = metrics_from(plan, r.all);
  if (mask) metrics.masked = metrics_from(plan, r.subset);
  return metrics;
}

}  // namespace orvane
