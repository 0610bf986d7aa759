#pragma once
// How consistently the principal diffusion directions of a tensor fit
// continue from voxel to neighbouring voxel: the directions and the FA become
// a fixel container on the canonical RAS+ grid (at most one fixel per masked
// voxel, the FA as its "amplitude"), on which the dominant-fixel continuity
// and its threshold elasticity are run.
#include <array>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/array.hpp"
#include "core/core_error.hpp"
#include "tul/tul_error.hpp"

namespace orvane {

// The options of the check, both single precision.
struct FixelCoherenceParams {
  float quantile = 0.1f;        // FA quantile used as the evaluation threshold
  float angle_degrees = 15.0f;  // alignment tolerance of the continuity test
};

struct FixelCoherenceReport {
  std::optional<double> coherence;
  std::optional<double> threshold_elasticity;
  std::uint64_t evaluated_voxels = 0;
  std::uint64_t connected_voxels = 0;
  std::optional<float> fa_threshold;  // the resolved FA quantile; absent without fixels
  FixelCoherenceParams options;
};

// Row-major voxel-to-world matrix.
using VoxelToWorld = std::array<std::array<double, 4>, 4>;

// Runs the check. `principal_dir` (X, Y, Z, 3) holds image-axis directions
// that the affine's column-normalised linear part maps to world axes, or
// world directions already when `world_directions` is set; `fa` and `mask`
// are (X, Y, Z). Sequential; the inputs are only read.
CoreResult<FixelCoherenceReport> fixel_coherence_from_principal_dirs(const StridedView<float, 4>& principal_dir,
                                                                     const StridedView<float, 3>& fa,
                                                                     const StridedView<bool, 3>& mask,
                                                                     const VoxelToWorld& affine, bool world_directions,
                                                                     const FixelCoherenceParams& params);

// "fixel coherence: {display}" for a failure of the fixel QC.
CoreError fixel_qc_error(const tul::TulError& error);
// "fixel coherence TUL: {display}" for a container that fails validation.
CoreError fixel_container_error(const tul::TulError& error);

// The report as a JSON object (keys sorted; absent and non-finite values null).
nlohmann::json fixel_coherence_report_json(const FixelCoherenceReport& report);

}  // namespace orvane
