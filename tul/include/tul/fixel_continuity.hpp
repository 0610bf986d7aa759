#pragma once
// Dominant-fixel continuity: does each voxel's dominant fixel (its fixel with
// the largest primary metric) continue into the voxel one grid step along its
// direction, or failing that the one behind? The coherence is the
// metric-weighted fraction of evaluated voxels that are connected.
#include <cstdint>
#include <optional>
#include <string>

#include "tul/container.hpp"
#include "tul/fixel_qc.hpp"
#include "tul/result.hpp"

namespace tul {

struct FixelCoherenceResult {
  // Dominant metric summed over connected voxels / summed over evaluated
  // voxels; absent unless the evaluated sum is greater than 0.
  std::optional<double> coherence;
  std::string metric;               // the primary per-fixel array
  std::optional<float> threshold;   // the resolved threshold
  std::uint64_t evaluated_voxels = 0;    // non-zero dominant direction, metric passes
  std::uint64_t connected_voxels = 0;    // evaluated and aligned ahead or behind
  std::uint64_t voxels_with_fixels = 0;  // mask voxels with at least one fixel
  float angle_degrees = 0.0f;
};

// Runs the continuity mode. Thresholds: Otsu over the dominant metric of the
// whole grid (zeros of empty and unmasked voxels included), Quantile over the
// dominant metric of the voxels that have a non-zero dominant direction.
Result<FixelCoherenceResult> dominant_fixel_continuity(const TulContainer& container, const FixelQcOptions& options);

// The grid step of a world direction d: inverse * d scaled to unit length,
// each component rounded half away from zero (so -1, 0 or 1). A component
// that is not a number gives 0.
GridStep continuity_step(const std::array<std::array<double, 3>, 3>& inverse, const std::array<double, 3>& d);

}  // namespace tul
