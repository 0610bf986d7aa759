// Correlations of a series whose volumes lie side by side at each voxel
// (C order): blocks of voxels walked by every task in turn, so that a block
// is read from memory once and then from cache, and sixteen volumes come
// with each cache line.
#include <algorithm>
#include <cstring>

#include "core/lanes.hpp"
#include "core/parallel.hpp"
#include "qc/volume_pairs_impl.hpp"

namespace orvane::volume_pairs {

namespace {

// Voxels per block: small enough that a block's deviation rows (about a
// megabyte for ~140 volumes) stay in a core's own cache between being
// written and being multiplied. Every sum still runs over the voxels in
// order, so the block size does not change a bit.
constexpr std::size_t kBlockVoxels = 1024;
// Doubles from one deviation row to the next: a block plus one cache line,
// so that rows read side by side do not compete for the same cache sets.
constexpr std::size_t kRowStride = kBlockVoxels + 8;
// Volumes read together by one task.
constexpr std::size_t kGroup = 16;
// Rows of a short or scattered group summed side by side.
constexpr std::size_t kRowLanes = 4;
// How many voxels ahead a task asks for the cache lines it will read.
constexpr std::size_t kPrefetchAhead = 16;
// Running sums of products handled side by side by one task.
constexpr std::size_t kDotLanes = 8;

using namespace lanes;

// Consecutive rows handled by one task. When its sixteen volumes are
// adjacent in memory they are loaded as one piece per voxel and summed two
// by two in vector registers; each lane is still a sum of its own, in list
// order.
struct RowGroup {
  std::size_t first = 0, count = 0;
  bool packed = false;
};

std::vector<RowGroup> row_groups(std::span<const std::ptrdiff_t> row_offsets) {
  std::vector<RowGroup> groups;
  for (std::size_t first = 0; first < row_offsets.size(); first += kGroup) {
    RowGroup g{first, std::min(kGroup, row_offsets.size() - first), false};
    g.packed = g.count == kGroup;
    for (std::size_t r = first + 1; g.packed && r < first + g.count; ++r) {
      g.packed = row_offsets[r] - row_offsets[r - 1] == static_cast<std::ptrdiff_t>(sizeof(float));
    }
    groups.push_back(g);
  }
  return groups;
}

// One block of the walk as a task reads it.
struct Block {
  const PairProblem* problem;
  std::size_t start = 0, size = 0;

  std::ptrdiff_t offset(std::size_t j) const { return problem->walk->offsets[start + j]; }
  bool in_subset(std::size_t j) const { return problem->walk->in_subset[start + j] != 0; }
  double value(std::size_t j, std::size_t row) const {
    return load_float(problem->base + offset(j) + problem->row_offsets[row]);
  }
  void packed_values(std::size_t j, const RowGroup& g, float* values) const {
    std::memcpy(values, problem->base + offset(j) + problem->row_offsets[g.first], kGroup * sizeof(float));
  }
  void prefetch_packed(std::size_t j, const RowGroup& g) const {
    if (j >= size) return;
    const std::ptrdiff_t at = offset(j) + problem->row_offsets[g.first];
    prefetch(problem->base, at);
    prefetch(problem->base, at + static_cast<std::ptrdiff_t>((kGroup - 1) * sizeof(float)));
  }
};

template <bool Subset>
void add_packed_values(const Block& block, const RowGroup& g, double* sums, double* sums_subset) {
  constexpr std::size_t pairs = kGroup / 2;
  Double2 sum[pairs], sum_subset[pairs];
  for (std::size_t t = 0; t < pairs; ++t) {
    sum[t] = Double2{sums[2 * t], sums[2 * t + 1]};
    sum_subset[t] = Double2{sums_subset[2 * t], sums_subset[2 * t + 1]};
  }
  for (std::size_t j = 0; j < block.size; ++j) {
    block.prefetch_packed(j + kPrefetchAhead, g);
    float packed[kGroup];
    block.packed_values(j, g, packed);
    Double2 v[pairs];
    for (std::size_t t = 0; t < pairs; ++t) v[t] = Double2{packed[2 * t], packed[2 * t + 1]};
    for (std::size_t t = 0; t < pairs; ++t) sum[t] += v[t];
    if constexpr (Subset) {
      if (block.in_subset(j)) {
        for (std::size_t t = 0; t < pairs; ++t) sum_subset[t] += v[t];
      }
    }
  }
  for (std::size_t t = 0; t < pairs; ++t) {
    sums[2 * t] = sum[t][0];
    sums[2 * t + 1] = sum[t][1];
    sums_subset[2 * t] = sum_subset[t][0];
    sums_subset[2 * t + 1] = sum_subset[t][1];
  }
}

// Up to kRowLanes rows from `first`; missing lanes repeat the first row and
// are not written back.
template <bool Subset>
void add_row_values(const Block& block, std::size_t first, std::size_t count, double* sums, double* sums_subset) {
  std::size_t row[kRowLanes];
  double sum[kRowLanes], sum_subset[kRowLanes];
  for (std::size_t l = 0; l < kRowLanes; ++l) {
    const std::size_t r = l < count ? l : 0;
    row[l] = first + r;
    sum[l] = sums[r];
    sum_subset[l] = sums_subset[r];
  }
  for (std::size_t j = 0; j < block.size; ++j) {
    double v[kRowLanes];
    for (std::size_t l = 0; l < kRowLanes; ++l) v[l] = block.value(j, row[l]);
    for (std::size_t l = 0; l < kRowLanes; ++l) sum[l] += v[l];
    if constexpr (Subset) {
      if (block.in_subset(j)) {
        for (std::size_t l = 0; l < kRowLanes; ++l) sum_subset[l] += v[l];
      }
    }
  }
  for (std::size_t l = 0; l < count; ++l) {
    sums[l] = sum[l];
    sums_subset[l] = sum_subset[l];
  }
}

// Adds the group's values over a block (and over its subset voxels) to the
// running sums of the group's rows.
template <bool Subset>
void add_values(const Block& block, const RowGroup& g, double* sums, double* sums_subset) {
  if (g.packed) {
    add_packed_values<Subset>(block, g, sums, sums_subset);
    return;
  }
  for (std::size_t r = 0; r < g.count; r += kRowLanes) {
    add_row_values<Subset>(block, g.first + r, std::min(kRowLanes, g.count - r), sums + r, sums_subset + r);
  }
}

// rows[r][i] = the value of row r at the block's voxel positions[i], minus
// the row's mean.
void fill_deviations(const Block& block, const RowGroup& g, const double* means, std::span<const std::size_t> positions,
                     double* rows) {
  if (g.packed) {
    for (std::size_t i = 0; i < positions.size(); ++i) {
      if (i + kPrefetchAhead < positions.size()) block.prefetch_packed(positions[i + kPrefetchAhead], g);
      float packed[kGroup];
      block.packed_values(positions[i], g, packed);
      for (std::size_t r = 0; r < kGroup; ++r) {
        rows[(g.first + r) * kRowStride + i] = static_cast<double>(packed[r]) - means[g.first + r];
      }
    }
    return;
  }
  for (std::size_t r = g.first; r < g.first + g.count; ++r) {
    double* out = rows + r * kRowStride;
    for (std::size_t i = 0; i < positions.size(); ++i) out[i] = block.value(positions[i], r) - means[r];
  }
}

// Σ over n positions of rows[a] · rows[b] for up to kDotLanes lanes from
// `first`; missing lanes repeat the first lane and are not written back.
void add_products(const double* rows, std::size_t n, std::span<const DotLane> lanes, std::size_t first,
                  double* sums) {
  const std::size_t count = std::min(kDotLanes, lanes.size() - first);
  const double* a[kDotLanes];
  const double* b[kDotLanes];
  double sum[kDotLanes];
  for (std::size_t l = 0; l < kDotLanes; ++l) {
    const std::size_t lane = first + (l < count ? l : 0);
    a[l] = rows + lanes[lane].a * kRowStride;
    b[l] = rows + lanes[lane].b * kRowStride;
    sum[l] = sums[lane];
  }
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t l = 0; l < kDotLanes; ++l) sum[l] += a[l][j] * b[l][j];
  }
  for (std::size_t l = 0; l < count; ++l) sums[first + l] = sum[l];
}

}  // namespace

LaneSums sum_lanes_side_by_side(const PairProblem& problem) {
  const std::size_t n = problem.n_voxels(), n_rows = problem.n_rows();
  const bool subset = problem.with_subset();
  const std::vector<RowGroup> groups = row_groups(problem.row_offsets);
  auto block_at = [&](std::size_t j0) { return Block{&problem, j0, std::min(kBlockVoxels, n - j0)}; };

  // The means: each task adds its rows' values over a block, block after block.
  std::vector<double> sums(n_rows, 0.0), sums_subset(n_rows, 0.0);
  for (std::size_t j0 = 0; j0 < n; j0 += kBlockVoxels) {
    const Block block = block_at(j0);
    parallel_for(groups.size(), [&](std::size_t g) {
      const std::size_t first = groups[g].first;
      if (subset) {
        add_values<true>(block, groups[g], sums.data() + first, sums_subset.data() + first);
      } else {
        add_values<false>(block, groups[g], sums.data() + first, sums_subset.data() + first);
      }
    });
  }
  std::vector<double> means(n_rows), means_subset(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    means[r] = sums[r] / static_cast<double>(n);
    means_subset[r] = sums_subset[r] / static_cast<double>(problem.n_subset);
  }

  // The lanes: a block's deviations first, then every lane over them.
  LaneSums out{std::vector<double>(problem.lanes.size(), 0.0), std::vector<double>(problem.lanes.size(), 0.0)};
  const std::size_t n_lane_groups = (problem.lanes.size() + kDotLanes - 1) / kDotLanes;
  std::vector<double> rows(n_rows * kRowStride), subset_rows(subset ? n_rows * kRowStride : 0);
  std::vector<std::size_t> all_positions(kBlockVoxels), subset_positions;
  for (std::size_t j = 0; j < kBlockVoxels; ++j) all_positions[j] = j;
  subset_positions.reserve(kBlockVoxels);
  for (std::size_t j0 = 0; j0 < n; j0 += kBlockVoxels) {
    const Block block = block_at(j0);
    subset_positions.clear();
    for (std::size_t j = 0; subset && j < block.size; ++j) {
      if (block.in_subset(j)) subset_positions.push_back(j);
    }
    parallel_for(groups.size(), [&](std::size_t g) {
      fill_deviations(block, groups[g], means.data(), {all_positions.data(), block.size}, rows.data());
      if (subset) fill_deviations(block, groups[g], means_subset.data(), subset_positions, subset_rows.data());
    });
    parallel_for(n_lane_groups, [&](std::size_t g) {
      add_products(rows.data(), block.size, problem.lanes, g * kDotLanes, out.all.data());
      if (subset) add_products(subset_rows.data(), subset_positions.size(), problem.lanes, g * kDotLanes, out.subset.data());
    });
  }
  return out;
}

}  // namespace orvane::volume_pairs
