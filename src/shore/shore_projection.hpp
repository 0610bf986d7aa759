#pragma once
// Canonical SHORE coefficients as the content of an orientation container:
// one tournier07 SH row per masked voxel (optionally scaled by the global QA
// maximum), the caller's per-voxel volumes, the anisotropic power and, when
// asked, one fixel per refined peak with its QA, amplitude and dispersion
// plus the per-voxel GFA.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shore/basis.hpp"
#include "core/array.hpp"
#include "core/core_error.hpp"
#include "inputs/voxels.hpp"
#include "shore/shore_export_options.hpp"
#include "tul/nifti_canon.hpp"
#include "tul/stream.hpp"

namespace orvane {

// A caller volume on the canonical grid, stored under `name`.
struct NamedVolume {
  std::string name;
  NdArray<float, 3> volume;
};

struct ShoreProjection {
  tul::TulStreamWriter writer;
  // Masked voxels, x outermost and z innermost: the row order of every
  // per-voxel array.
  std::vector<Voxel> voxels;
  // Only when the microstructure maps are written: each voxel's first fixel
  // direction (found whether or not the fixels are written), absent for a
  // voxel without fixels.
  std::optional<std::vector<std::optional<std::array<float, 3>>>> first_directions;
};

// `coefficients` (X, Y, Z, K) and `mask` (X, Y, Z, one byte per voxel, 1 for
// kept) lie on the canonical grid of `affine`; `to_caller` maps a voxel
// index of that grid to the caller's (`tul::orientation_transform`), for
// the messages. Nothing is written to disk; notes and progress lines go to
// the standard error stream unless quiet.
CoreResult<ShoreProjection> project_shore_to_stream(const NdArray<float, 4>& coefficients,
                                                    const tul::Affine& affine,
                                                    const NdArray<std::uint8_t, 3>& mask,
                                                    const ShoreBasis& basis, std::uint32_t lmax,
                                                    std::span<const NamedVolume> volumes,
                                                    const tul::Affine& to_caller,
                                                    const ShoreExportOptions& options);

// The anisotropic power of one tournier07 row of degree lmax:
// max(ln S - ln floor, 0) with S the degree-weighted power of the l >= 2
// bands; 0 below degree 2 or for S <= 0, NaN for S NaN.
float anisotropic_power_of_row(std::span<const float> row, std::uint32_t lmax, double floor);

}  // namespace orvane
