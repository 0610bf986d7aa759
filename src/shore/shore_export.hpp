#pragma once
// The SHORE export up to a filled container builder: every grid brought to
// RAS+, the SH order resolved and checked, the mask chosen, the SH rows,
// scalars and fixels projected, and the microstructure maps added.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shore/basis.hpp"
#include "core/array.hpp"
#include "core/core_error.hpp"
#include "shore/shore_export_options.hpp"
#include "tul/nifti_canon.hpp"
#include "tul/stream.hpp"

namespace orvane {

// A caller volume as given, before reorientation.
struct NamedVolumeView {
  std::string name;
  StridedView<float, 3> volume;
};

// The SH order the export writes: `lmax` as given, or `radial_order`
// rounded down to even. The export refuses an odd one and one above
// `radial_order`.
std::uint32_t shore_export_lmax(std::optional<std::uint32_t> lmax, std::uint32_t radial_order);

// `coefficients` (X, Y, Z, K) and the optional mask (X, Y, Z, one byte per
// voxel) may have any memory layout; `affine` is their voxel-to-world matrix.
// Nothing is written to disk.
CoreResult<tul::TulStreamWriter> export_shore_container(const StridedView<float, 4>& coefficients,
                                                        const tul::Affine& affine,
                                                        const std::optional<StridedView<std::uint8_t, 3>>& mask,
                                                        const ShoreBasis& basis,
                                                        std::span<const NamedVolumeView> volumes,
                                                        const ShoreExportOptions& options);

// The arrays an export with these choices computes itself, by map: the
// per-voxel "gfa" (with peaks), "anisotropic_power" and the microstructure
// maps, and the per-fixel "qa", "amplitude" and "dispersion" (with peaks). A
// caller volume of one of the per-voxel names would be replaced by the
// computed one.
struct ShoreExportArrayNames {
  std::vector<std::string> dpv;
  std::vector<std::string> dpf;
};
ShoreExportArrayNames shore_export_array_names(bool peaks, bool anisotropic_power, bool microstructure);

// 1 for every voxel with a coefficient that is non-zero or NaN, else 0; C
// order over (X, Y, Z) of the canonical (X, Y, Z, K) volume.
NdArray<std::uint8_t, 3> default_export_mask(const NdArray<float, 4>& coefficients);

}  // namespace orvane
