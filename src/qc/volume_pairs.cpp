/*
 * Builds the voxel lists a correlation walks and turns per-lane sums into Pearson correlations.
 * The walk builders record each listed voxel's byte offset and where each first-axis plane starts
 * in the list. correlate_volume_pairs maps the volumes named by the pairs to ascending rows. It
 * sets up one squared-deviation lane per row and one product lane per pair, and passes them to the
 * side-by-side or the apart summer, chosen by the volume stride. Each correlation is a pair's lane
 * divided by the square root of its two rows' squared-deviation lanes.
 */
#include "qc/volume_pairs.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "qc/volume_pairs_impl.hpp"

namespace orvane {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::ptrdiff_t voxel_offset(const DataView& data, const Voxel& v) {
  return static_cast<std::ptrdiff_t>(v[0]) * data.stride(0) + static_cast<std::ptrdiff_t>(v[1]) * data.stride(1) +
         static_cast<std::ptrdiff_t>(v[2]) * data.stride(2);
}

}  // namespace

namespace {

// Walks the grid (or the mask's voxels) in list order, calling
// add(voxel) for each listed voxel and noting where each plane begins.
template <class F>
void walk_grid(const DataView& data, const std::optional<MaskView>& mask, VoxelWalk& walk, F&& add) {
  const Shape<3> grid = spatial_shape(data);
  walk.plane_start.assign(grid[0] + 1, 0);
  std::size_t next_plane = 0, count = 0;
  auto voxels = masked_voxel_iter(grid, mask);
  while (auto v = voxels.next()) {
    while (next_plane <= (*v)[0]) walk.plane_start[next_plane++] = count;
    add(*v);
    ++count;
  }
  while (next_plane <= grid[0]) walk.plane_start[next_plane++] = count;
}

}  // namespace

VoxelWalk voxel_walk(const DataView& data, const std::optional<MaskView>& mask) {
  VoxelWalk walk;
  walk_grid(data, mask, walk, [&](const Voxel& v) { walk.offsets.push_back(voxel_offset(data, v)); });
  return walk;
}

VoxelWalk voxel_walk_with_subset(const DataView& data, const MaskView& subset) {
  VoxelWalk walk;
  walk.with_subset = true;
  const std::size_t n = element_count(spatial_shape(data));
  walk.offsets.reserve(n);
  walk.in_subset.reserve(n);
  walk_grid(data, std::nullopt, walk, [&](const Voxel& v) {
    walk.offsets.push_back(voxel_offset(data, v));
    // The whole grid is listed, so every voxel gets one flag, keeping in_subset the same length as
    // offsets.
    walk.in_subset.push_back(subset(v[0], v[1], v[2]) ? 1 : 0);
  });
  return walk;
}

PairCorrelations correlate_volume_pairs(const DataView& data, const VoxelWalk& walk,
                                        std::span<const VolumePair> pairs) {
  using namespace volume_pairs;
  const std::size_t n_volumes = data.shape(3);
  const bool subset = walk.with_subset;
  require(!subset || walk.in_subset.size() == walk.offsets.size(), "voxel walk: subset flags do not match the list");
  PairCorrelations out;
  out.all.assign(pairs.size(), kNaN);
  if (subset) out.subset.assign(pairs.size(), kNaN);

  // The volumes that take part, ascending: the rows.
  std::vector<std::size_t> row_of(n_volumes, n_volumes);
  for (const VolumePair& pair : pairs) {
    require(pair.volume < n_volumes && pair.partner < n_volumes, "volume pair beyond the data");
    // Zero marks a volume that takes part; n_volumes marks one that does not.
    row_of[pair.volume] = 0;
    row_of[pair.partner] = 0;
  }
  std::vector<std::ptrdiff_t> row_offsets;
  for (std::size_t v = 0; v < n_volumes; ++v) {
    if (row_of[v] == n_volumes) continue;
    // Rows follow volume order; e.g. pairs (5,2) and (2,7) give volume 2 row 0, volume 5 row 1,
    // volume 7 row 2.
    row_of[v] = row_offsets.size();
    row_offsets.push_back(static_cast<std::ptrdiff_t>(v) * data.stride(3));
  }
  // Out-of-range pairs still fail first; with no voxel or no pair, every correlation stays NaN.
  if (walk.offsets.empty() || pairs.empty()) return out;

  // Lane r < n_rows: the squared deviations of row r; then one per pair.
  const std::size_t n_rows = row_offsets.size();
  std::vector<DotLane> lanes;
  lanes.reserve(n_rows + pairs.size());
  for (std::size_t r = 0; r < n_rows; ++r) lanes.push_back({r, r});
  for (const VolumePair& pair : pairs) lanes.push_back({row_of[pair.volume], row_of[pair.partner]});

  PairProblem problem;
  problem.base = data.base();
  problem.row_offsets = row_offsets;
  problem.walk = &walk;
  problem.lanes = lanes;
  // Counts the flagged voxels, which both summers use as the subset means' divisor.
  problem.n_subset = subset ? static_cast<std::size_t>(std::count(walk.in_subset.begin(), walk.in_subset.end(), 1)) : 0;
  // Volumes at most one float apart in memory lie side by side at each voxel.
  const bool side_by_side = std::abs(data.stride(3)) <= static_cast<std::ptrdiff_t>(sizeof(float));
  const LaneSums sums = side_by_side ? sum_lanes_side_by_side(problem) : sum_lanes_apart(problem);

  for (std::size_t p = 0; p < pairs.size(); ++p) {
    const std::size_t a = row_of[pairs[p].volume], b = row_of[pairs[p].partner], lane = n_rows + p;
    out.all[p] = sums.all[lane] / std::sqrt(sums.all[a] * sums.all[b]);
    // With an empty subset, the subset correlations are left as NaN.
    if (subset && problem.n_subset > 0) out.subset[p] = sums.subset[lane] / std::sqrt(sums.subset[a] * sums.subset[b]);
  }
  return out;
}

}  // namespace orvane
