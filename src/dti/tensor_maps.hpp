#pragma once
// The robust tensor fit of a whole volume and its parameter maps.
#include <cstdint>
#include <optional>

#include "core/array.hpp"
#include "core/core_error.hpp"
#include "dti/restore_fit.hpp"
#include "inputs/dwi_input.hpp"
#include "tul/graddev.hpp"

namespace orvane {

// Every map is C-ordered on the data's grid and zero outside the mask (and
// where a voxel's fit failed).
struct TensorMaps {
  NdArray<float, 3> s0;
  NdArray<float, 3> fa;
  NdArray<float, 3> md;
  NdArray<float, 3> outlier_fraction;
  NdArray<float, 4> tensor;         // Dxx, Dxy, Dxz, Dyy, Dyz, Dzz
  NdArray<float, 4> principal_dir;  // in the frame of the gradient directions
  std::optional<NdArray<std::uint32_t, 3>> iterations;  // with diagnostics only
  std::optional<NdArray<std::uint8_t, 3>> converged;    // 0 or 1, with diagnostics only
};

// Fits every masked voxel in parallel on the current pool; the result does
// not depend on the number of workers. `field` is an optional
// gradient-deviation field on the data's grid.
CoreResult<TensorMaps> fit_restore_volume(const DwiInput& dwi, const RestoreOptions& options, bool diagnostics,
                                          const tul::GradDevField* field = nullptr);

}  // namespace orvane
