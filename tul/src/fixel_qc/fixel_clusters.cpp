#include "tul/fixel_clusters.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "fixel_qc/fixel_qc_support.hpp"
#include "tul/numbers.hpp"

namespace tul {
namespace {

// Only the steps within 35 degrees of a fixel's axis are searched.
constexpr double kStepCone = 0.8191520442889918;
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// One of the 26 neighbour steps with its unit world direction and length.
struct NeighbourStep {
  Vec3 direction{};
  GridStep step{};
  double length = 0.0;
};

std::array<NeighbourStep, 26> neighbour_steps(const std::array<std::array<double, 3>, 3>& linear) {
  std::array<NeighbourStep, 26> steps{};
  std::size_t n = 0;
  for (std::int32_t dx = -1; dx <= 1; ++dx) {
    for (std::int32_t dy = -1; dy <= 1; ++dy) {
      for (std::int32_t dz = -1; dz <= 1; ++dz) {
        if (dx == 0 && dy == 0 && dz == 0) continue;
        NeighbourStep& s = steps[n++];
        s.step = {dx, dy, dz};
        const Vec3 w = world_step(linear, s.step);
        s.length = std::sqrt(dot(w, w));
        s.direction = {w[0] / s.length, w[1] / s.length, w[2] / s.length};
      }
    }
  }
  return steps;
}

// A link from one end of a fixel (slot 0 ahead, slot 1 behind) to a fixel of
// a neighbouring voxel. `slot` is the target's slot that should lead back.
struct FixelLink {
  bool present = false;
  std::size_t target = 0;
  std::size_t slot = 0;
  double distance = 0.0;
};

// A link that both ends agree on.
struct MutualLink {
  std::size_t target = kNone;
  double distance = 0.0;
};

struct LinkSearch {
  const std::array<NeighbourStep, 26>& steps;
  const MaskVoxelIndex& index;
  const GridShape& grid;
  const FixelLayout& layout;
  const std::vector<Vec3>& unit;
  const std::vector<std::uint8_t>& passing;
  double cos_a;

  // The best fixel along `axis` from the voxel at `p`: the highest
  // |cos between axes| x (step direction . axis), the first on ties.
  FixelLink best_along(const std::array<std::uint32_t, 3>& p, const Vec3& axis) const {
    FixelLink link;
    double best = -std::numeric_limits<double>::infinity();
    for (const NeighbourStep& s : steps) {
      const double along = dot(s.direction, axis);
      if (!(along >= kStepCone)) continue;
      std::size_t q = 0;
      if (!grid.step_inside(p, s.step, q)) continue;
      const std::size_t row = index.grid_rows[q];
      if (row == MaskVoxelIndex::kNoRow) continue;
      for (std::size_t j = layout.begin(row); j < layout.end(row); ++j) {
        if (!passing[j]) continue;
        const double c = dot(axis, unit[j]);
        if (!(std::abs(c) >= cos_a)) continue;
        const double score = std::abs(c) * along;
        if (score > best) {
          best = score;
          link = FixelLink{true, j, c > 0.0 ? std::size_t{1} : std::size_t{0}, s.length};
        }
      }
    }
    return link;
  }
};

// 1 for every fixel whose metric passes the threshold, 0 otherwise.
std::vector<std::uint8_t> passing_fixels(const std::vector<float>& values, const FixelQcOptions& options,
                                         std::optional<float> threshold) {
  std::vector<std::uint8_t> passing(values.size(), 0);
  for (std::size_t f = 0; f < values.size(); ++f) {
    passing[f] = passes_qc_threshold(options.threshold.kind, threshold, values[f]) ? 1 : 0;
  }
  return passing;
}

// The voxel row of every fixel.
std::vector<std::size_t> fixel_voxel_rows(const FixelLayout& layout, std::size_t n_voxels) {
  std::vector<std::size_t> voxel_of(layout.fixel_count(), kNone);
  for (std::size_t k = 0; k < n_voxels; ++k) {
    for (std::size_t f = layout.begin(k); f < layout.end(k); ++f) voxel_of[f] = k;
  }
  return voxel_of;
}

// Every fixel's direction scaled to unit length (a zero one stays zero).
std::vector<Vec3> unit_directions(const FixelLayout& layout) {
  std::vector<Vec3> unit(layout.fixel_count());
  for (std::size_t f = 0; f < unit.size(); ++f) {
    const auto& d = layout.directions[f];
    Vec3 u{static_cast<double>(d[0]), static_cast<double>(d[1]), static_cast<double>(d[2])};
    const double length = std::sqrt(dot(u, u));
    if (length != 0.0) u = {u[0] / length, u[1] / length, u[2] / length};
    unit[f] = u;
  }
  return unit;
}

// Links: the best fixel ahead (slot 0) and behind (slot 1) of every
// evaluated fixel.
std::vector<std::array<FixelLink, 2>> fixel_links(const LinkSearch& search, const std::vector<std::size_t>& voxel_of) {
  const std::size_t n_fixels = voxel_of.size();
  std::vector<std::array<FixelLink, 2>> links(n_fixels);
  for (std::size_t f = 0; f < n_fixels; ++f) {
    if (!search.passing[f]) continue;
    const auto& p = search.index.voxels[voxel_of[f]];
    const Vec3& d = search.unit[f];
    links[f][0] = search.best_along(p, d);
    links[f][1] = search.best_along(p, Vec3{-d[0], -d[1], -d[2]});
  }
  return links;
}

// Mutual links: the target's link in the expected slot leads back here.
std::vector<std::array<MutualLink, 2>> mutual_links(const std::vector<std::array<FixelLink, 2>>& links) {
  std::vector<std::array<MutualLink, 2>> mutual(links.size());
  for (std::size_t f = 0; f < links.size(); ++f) {
    for (std::size_t a = 0; a < 2; ++a) {
      const FixelLink& link = links[f][a];
      if (!link.present) continue;
      const FixelLink& back = links[link.target][link.slot];
      if (back.present && back.target == f && back.slot == a) mutual[f][a] = MutualLink{link.target, link.distance};
    }
  }
  return mutual;
}

struct FixelClusters {
  std::vector<std::size_t> cluster_of;  // per fixel; kNone when not evaluated
  std::vector<double> length;           // per cluster
  std::uint64_t n_closed = 0;           // clusters whose every fixel has both links
};

// Clusters: connected components of the mutual links, each link counted
// from both of its ends.
FixelClusters cluster_fixels(const std::vector<std::array<MutualLink, 2>>& mutual,
                             const std::vector<std::uint8_t>& passing) {
  const std::size_t n_fixels = mutual.size();
  FixelClusters clusters;
  clusters.cluster_of.assign(n_fixels, kNone);
  std::vector<std::size_t> stack;
  for (std::size_t start = 0; start < n_fixels; ++start) {
    if (!passing[start] || clusters.cluster_of[start] != kNone) continue;
    const std::size_t cluster = clusters.length.size();
    double running = 0.0;
    bool closed = true;
    clusters.cluster_of[start] = cluster;
    stack.push_back(start);
    while (!stack.empty()) {
      const std::size_t f = stack.back();
      stack.pop_back();
      std::size_t n_links = 0;
      for (const MutualLink& link : mutual[f]) {
        if (link.target == kNone) continue;
        running += link.distance;
        ++n_links;
        if (clusters.cluster_of[link.target] == kNone) {
          clusters.cluster_of[link.target] = cluster;
          stack.push_back(link.target);
        }
      }
      if (n_links != 2) closed = false;
    }
    clusters.length.push_back(running * 0.5);
    if (closed) ++clusters.n_closed;
  }
  return clusters;
}

// The cluster lengths weighted by the evaluated fixels' metric: their mean,
// the weight fractions at 20 and 40 mm and over, and the longest cluster.
void summarise_cluster_lengths(const FixelClusters& clusters, const std::vector<float>& values,
                               const std::vector<std::uint8_t>& passing, FixelClusterResult& result) {
  double weight = 0.0, weighted_length = 0.0, weight_20 = 0.0, weight_40 = 0.0;
  for (std::size_t f = 0; f < values.size(); ++f) {
    if (!passing[f]) continue;
    ++result.evaluated_fixels;
    const double m = static_cast<double>(values[f]);
    const double length = clusters.length[clusters.cluster_of[f]];
    weight += m;
    weighted_length += m * length;
    if (length >= 20.0) weight_20 += m;
    if (length >= 40.0) weight_40 += m;
  }
  if (weight > 0.0) {
    result.mean_cluster_length = weighted_length / weight;
    result.fraction_20mm = weight_20 / weight;
    result.fraction_40mm = weight_40 / weight;
  }
  for (double length : clusters.length) {
    if (std::isnan(length)) continue;
    if (!result.max_cluster_length || length > *result.max_cluster_length) result.max_cluster_length = length;
  }
}

}  // namespace

Result<FixelClusterResult> fixel_cluster_coherence(const TulContainer& container, const FixelQcOptions& options) {
  if (auto angle = check_qc_angle(options.angle_degrees); !angle) return std::move(angle).error();
  Result<PrimaryMetric> metric = choose_primary_dpf(container, options.primary);
  if (!metric) return std::move(metric).error();
  Result<std::optional<float>> threshold = resolve_qc_threshold(metric->values, options.threshold);
  if (!threshold) return std::move(threshold).error();

  const std::vector<float>& values = metric->values;
  const std::vector<std::uint8_t> passing = passing_fixels(values, options, *threshold);

  Result<FixelQcGeometry> geometry = fixel_qc_geometry(container);
  if (!geometry) return std::move(geometry).error();
  const std::array<NeighbourStep, 26> steps = neighbour_steps(geometry->linear);
  Result<MaskVoxelIndex> index = mask_voxel_list(container);
  if (!index) return std::move(index).error();
  const double cos_a = std::cos(static_cast<double>(options.angle_degrees) * kRadiansPerDegree);

  const GridShape grid = grid_shape(container);
  const FixelLayout layout = fixel_layout(container, index->voxels.size());
  require(values.size() == layout.fixel_count(), "primary metric rows do not match the fixels");

  const std::vector<std::size_t> voxel_of = fixel_voxel_rows(layout, index->voxels.size());
  const std::vector<Vec3> unit = unit_directions(layout);
  const LinkSearch search{steps, *index, grid, layout, unit, passing, cos_a};
  const FixelClusters clusters = cluster_fixels(mutual_links(fixel_links(search, voxel_of)), passing);

  FixelClusterResult result;
  result.n_closed_clusters = clusters.n_closed;
  result.n_clusters = clusters.length.size();
  summarise_cluster_lengths(clusters, values, passing, result);
  result.metric = metric->name;
  result.threshold = *threshold;
  result.angle_degrees = options.angle_degrees;
  return result;
}

}  // namespace tul
