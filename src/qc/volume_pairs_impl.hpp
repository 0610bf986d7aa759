#pragma once
// The two ways correlate_volume_pairs walks a series: one for series whose
// volumes lie side by side at each voxel (C order), one for series whose
// volumes are stretches of memory apart (Fortran order and the like).
#include <cstddef>
#include <span>
#include <vector>

#include "qc/volume_pairs.hpp"

namespace orvane::volume_pairs {

// A running sum of products over the walk: Σ dev_a · dev_b, the deviations
// taken from each row's mean. For a == b, the row's squared deviations.
struct DotLane {
  std::size_t a = 0, b = 0;  // rows
};

// The rows are the volumes that take part; lane r < n_rows is (r, r).
struct PairProblem {
  const std::byte* base = nullptr;
  std::span<const std::ptrdiff_t> row_offsets;  // byte offset of each row's volume
  const VoxelWalk* walk = nullptr;
  std::span<const DotLane> lanes;
  std::size_t n_subset = 0;  // listed voxels in the subset

  std::size_t n_rows() const { return row_offsets.size(); }
  std::size_t n_voxels() const { return walk->offsets.size(); }
  bool with_subset() const { return walk->with_subset; }
};

// One running sum per lane over the walk, and over its subset.
struct LaneSums {
  std::vector<double> all, subset;
};

// Means first (sums in list order), then the lanes (sums in list order).
LaneSums sum_lanes_side_by_side(const PairProblem& problem);
LaneSums sum_lanes_apart(const PairProblem& problem);

inline float load_float(const std::byte* p) { return StridedView<float, 4>::load(p); }

// Asks for the cache line holding an address that will be read soon. The
// address may lie past the series, which a prefetch tolerates.
inline void prefetch(const std::byte* base, std::ptrdiff_t offset) {
  __builtin_prefetch(
      reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(base) + static_cast<std::uintptr_t>(offset)));
}

}  // namespace orvane::volume_pairs
