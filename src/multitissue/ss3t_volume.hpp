#pragma once
// The SS3T fit of a whole series: the plan is built once, every masked voxel
// is fitted on the pool, and the per-voxel results are scattered into
// zero-filled maps (so voxels outside the mask read 0 everywhere).
#include <cstdint>
#include <optional>

#include "core/array.hpp"
#include "core/core_error.hpp"
#include "inputs/dwi_input.hpp"
#include "multitissue/ss3t.hpp"

namespace orvane {

struct Ss3tVolumeResult {
  Ss3tPlan plan;
  NdArray<float, 4> wm;  // X x Y x Z x widest_wm_coefficients
  NdArray<float, 3> gm;
  NdArray<float, 3> csf;
  // With diagnostics:
  std::optional<NdArray<std::uint32_t, 3>> iterations;
  std::optional<NdArray<float, 3>> residual_l2;
  std::optional<NdArray<std::uint8_t, 3>> converged;
  // With diagnostics and two or more candidates:
  std::optional<NdArray<std::uint8_t, 3>> chosen_lmax;
  std::optional<NdArray<float, 3>> bic;
};

CoreResult<Ss3tVolumeResult> fit_ss3t_volume(const DwiInput& input, const Ss3tResponses& responses,
                                             const Ss3tOptions& options, bool diagnostics);

}  // namespace orvane
