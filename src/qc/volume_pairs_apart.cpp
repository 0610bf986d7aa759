// Correlations of a series whose volumes are stretches of memory apart
// (Fortran order and the like). Walking the voxels in list order would jump
// across each volume's memory, so every block of the list is read in memory
// order into a buffer first and then summed in list order. Each task owns a
// few rows (volumes) and walks all blocks, so no task waits for another.
#include <algorithm>
#include <cstdint>
#include <numeric>

#include "core/parallel.hpp"
#include "qc/volume_pairs_impl.hpp"

namespace orvane::volume_pairs {

namespace {

// Planes of the first axis per block. The list runs along that axis
// slowest, while memory (in Fortran order) runs along it fastest: a block of
// sixteen planes uses every float of the cache lines it reads.
constexpr std::size_t kPlanesPerBlock = 16;

// The blocks of the walk: runs of whole planes.
struct Blocks {
  std::vector<std::size_t> start;  // one per block, then the list's length
  std::size_t largest = 0;

  explicit Blocks(const VoxelWalk& walk) {
    require(!walk.plane_start.empty() && walk.plane_start.back() == walk.offsets.size(),
            "voxel walk: plane starts do not match the list");
    const std::size_t n_planes = walk.plane_start.size() - 1;
    for (std::size_t x = 0; x < n_planes; x += kPlanesPerBlock) start.push_back(walk.plane_start[x]);
    start.push_back(walk.plane_start[n_planes]);
    for (std::size_t b = 0; b + 1 < start.size(); ++b) largest = std::max(largest, size(b));
  }
  std::size_t count() const { return start.size() - 1; }
  std::size_t size(std::size_t b) const { return start[b + 1] - start[b]; }
};

// Rows summed side by side in the first walk.
constexpr std::size_t kRowLanes = 4;
// Partners whose products one walk keeps in registers.
constexpr std::size_t kPartnerChunk = 2;

// Every block's voxels in memory order: their positions in the block and
// their offsets.
struct MemoryOrder {
  std::vector<std::size_t> position;
  std::vector<std::ptrdiff_t> offset;
};

MemoryOrder memory_order(const PairProblem& problem, const Blocks& blocks) {
  const std::vector<std::ptrdiff_t>& offsets = problem.walk->offsets;
  const std::size_t n = offsets.size();
  MemoryOrder order{std::vector<std::size_t>(n), std::vector<std::ptrdiff_t>(n)};
  parallel_for(blocks.count(), [&](std::size_t b) {
    const std::size_t j0 = blocks.start[b], m = blocks.size(b);
    std::size_t* block = order.position.data() + j0;
    std::iota(block, block + m, std::size_t{0});
    std::sort(block, block + m, [&](std::size_t x, std::size_t y) {
      return offsets[j0 + x] != offsets[j0 + y] ? offsets[j0 + x] < offsets[j0 + y] : x < y;
    });
    for (std::size_t i = 0; i < m; ++i) order.offset[j0 + i] = offsets[j0 + block[i]];
  });
  return order;
}

// A task's buffers: the values of its rows over one block, in list order.
class RowBuffers {
 public:
  RowBuffers(const PairProblem& problem, const Blocks& blocks, const MemoryOrder& order, std::size_t max_rows)
      : problem_(problem), blocks_(blocks), order_(order), values_(max_rows * blocks.largest) {}

  // Reads the rows over block `b`; returns its number of voxels.
  std::size_t gather(std::size_t b, std::span<const std::size_t> rows) {
    const std::size_t j0 = blocks_.start[b], m = blocks_.size(b);
    const std::size_t* position = order_.position.data() + j0;
    const std::ptrdiff_t* offset = order_.offset.data() + j0;
    // One row at a time: a single stream through memory for the processor
    // to follow.
    for (std::size_t l = 0; l < rows.size(); ++l) {
      const std::byte* volume = problem_.base + problem_.row_offsets[rows[l]];
      float* out = values_.data() + l * blocks_.largest;
      for (std::size_t i = 0; i < m; ++i) out[position[i]] = load_float(volume + offset[i]);
    }
    return m;
  }
  const float* row(std::size_t l) const { return values_.data() + l * blocks_.largest; }
  const std::uint8_t* flags(std::size_t b) const { return problem_.walk->in_subset.data() + blocks_.start[b]; }
  std::size_t n_blocks() const { return blocks_.count(); }

 private:
  const PairProblem& problem_;
  const Blocks& blocks_;
  const MemoryOrder& order_;
  std::vector<float> values_;
};

// The running sums of up to kRowLanes rows over every block.
template <bool Subset>
void sum_rows(RowBuffers& buffers, std::span<const std::size_t> rows, double* sums,
              double* sums_subset) {
  double sum[kRowLanes] = {}, sum_subset[kRowLanes] = {};
  for (std::size_t b = 0; b < buffers.n_blocks(); ++b) {
    const std::size_t m = buffers.gather(b, rows);
    const float* v[kRowLanes];
    for (std::size_t l = 0; l < kRowLanes; ++l) v[l] = buffers.row(l < rows.size() ? l : 0);
    const std::uint8_t* flags = Subset ? buffers.flags(b) : nullptr;
    for (std::size_t j = 0; j < m; ++j) {
      for (std::size_t l = 0; l < kRowLanes; ++l) sum[l] += v[l][j];
      if constexpr (Subset) {
        if (flags[j]) {
          for (std::size_t l = 0; l < kRowLanes; ++l) sum_subset[l] += v[l][j];
        }
      }
    }
  }
  for (std::size_t l = 0; l < rows.size(); ++l) {
    sums[l] = sum[l];
    sums_subset[l] = sum_subset[l];
  }
}

// A pair lane seen from the row of its first volume.
struct PartnerLane {
  std::size_t row = 0;
  std::size_t lane = 0;
};

// One row over every block: its squared deviations (when `Squares`) and its
// products with P partners, each in list order.
template <bool Subset, bool Squares, std::size_t P>
void sum_row_products(RowBuffers& buffers, std::size_t row, const PartnerLane* partners,
                      const double* means, const double* means_subset, LaneSums& out) {
  std::size_t rows[P + 1] = {row};
  for (std::size_t t = 0; t < P; ++t) rows[t + 1] = partners[t].row;
  double squares = 0.0, squares_subset = 0.0;
  double c[P + 1] = {}, cs[P + 1] = {};
  const double mean = means[row], mean_subset = means_subset[row];
  double other_mean[P + 1] = {}, other_mean_subset[P + 1] = {};
  for (std::size_t t = 0; t < P; ++t) {
    other_mean[t] = means[partners[t].row];
    other_mean_subset[t] = means_subset[partners[t].row];
  }
  for (std::size_t b = 0; b < buffers.n_blocks(); ++b) {
    const std::size_t m = buffers.gather(b, {rows, P + 1});
    const float* own = buffers.row(0);
    const float* other[P + 1] = {};
    for (std::size_t t = 0; t < P; ++t) other[t] = buffers.row(t + 1);
    const std::uint8_t* flags = Subset ? buffers.flags(b) : nullptr;
    for (std::size_t j = 0; j < m; ++j) {
      const double value = own[j];
      const double d = value - mean;
      if constexpr (Squares) squares += d * d;
      for (std::size_t t = 0; t < P; ++t) c[t] += d * (static_cast<double>(other[t][j]) - other_mean[t]);
      if constexpr (Subset) {
        if (flags[j]) {
          const double ds = value - mean_subset;
          if constexpr (Squares) squares_subset += ds * ds;
          for (std::size_t t = 0; t < P; ++t) {
            cs[t] += ds * (static_cast<double>(other[t][j]) - other_mean_subset[t]);
          }
        }
      }
    }
  }
  if constexpr (Squares) {
    out.all[row] = squares;
    out.subset[row] = squares_subset;
  }
  for (std::size_t t = 0; t < P; ++t) {
    out.all[partners[t].lane] = c[t];
    out.subset[partners[t].lane] = cs[t];
  }
}

// Every lane of one row: its squares with its first partners, then the
// other partners a chunk at a time.
template <bool Subset>
void sum_row_lanes(RowBuffers& buffers, std::size_t row,
                   std::span<const PartnerLane> partners, const double* means, const double* means_subset,
                   LaneSums& out) {
  std::size_t first = 0;
  do {
    const std::size_t count = std::min(kPartnerChunk, partners.size() - first);
    const PartnerLane* chunk = partners.data() + first;
    auto run = [&]<bool Squares, std::size_t P>() {
      sum_row_products<Subset, Squares, P>(buffers, row, chunk, means, means_subset, out);
    };
    if (first == 0) {
      if (count == 0) run.template operator()<true, 0>();
      if (count == 1) run.template operator()<true, 1>();
      if (count == 2) run.template operator()<true, 2>();
    } else {
      if (count == 1) run.template operator()<false, 1>();
      if (count == 2) run.template operator()<false, 2>();
    }
    first += count;
  } while (first < partners.size());
}

}  // namespace

LaneSums sum_lanes_apart(const PairProblem& problem) {
  const std::size_t n = problem.n_voxels(), n_rows = problem.n_rows();
  const bool subset = problem.with_subset();
  const Blocks blocks(*problem.walk);
  const MemoryOrder order = memory_order(problem, blocks);

  // The means.
  std::vector<double> sums(n_rows, 0.0), sums_subset(n_rows, 0.0);
  const std::size_t n_row_groups = (n_rows + kRowLanes - 1) / kRowLanes;
  parallel_for(n_row_groups, [&](std::size_t g) {
    const std::size_t first = g * kRowLanes, count = std::min(kRowLanes, n_rows - first);
    std::size_t rows[kRowLanes];
    for (std::size_t l = 0; l < count; ++l) rows[l] = first + l;
    RowBuffers buffers(problem, blocks, order, kRowLanes);
    if (subset) {
      sum_rows<true>(buffers, {rows, count}, sums.data() + first, sums_subset.data() + first);
    } else {
      sum_rows<false>(buffers, {rows, count}, sums.data() + first, sums_subset.data() + first);
    }
  });
  std::vector<double> means(n_rows), means_subset(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    means[r] = sums[r] / static_cast<double>(n);
    means_subset[r] = sums_subset[r] / static_cast<double>(problem.n_subset);
  }

  // The lanes, each owned by the task of its first row.
  LaneSums out{std::vector<double>(problem.lanes.size(), 0.0), std::vector<double>(problem.lanes.size(), 0.0)};
  std::vector<std::vector<PartnerLane>> partners(n_rows);
  for (std::size_t l = n_rows; l < problem.lanes.size(); ++l) {
    partners[problem.lanes[l].a].push_back({problem.lanes[l].b, l});
  }
  parallel_for(n_rows, [&](std::size_t r) {
    RowBuffers buffers(problem, blocks, order, kPartnerChunk + 1);
    if (subset) {
      sum_row_lanes<true>(buffers, r, partners[r], means.data(), means_subset.data(), out);
    } else {
      sum_row_lanes<false>(buffers, r, partners[r], means.data(), means_subset.data(), out);
    }
  });
  return out;
}

}  // namespace orvane::volume_pairs
