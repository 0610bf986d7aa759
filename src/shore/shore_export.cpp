#include "shore/shore_export.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/format.hpp"
#include "core/internal_failure.hpp"
#include "shore/microstructure_maps.hpp"
#include "shore/microstructure_metadata.hpp"
#include "shore/shore_projection.hpp"
#include "tul/canonicalize.hpp"

namespace orvane {
namespace {

// The affine's axis orientation with every voxel axis that has no world axis
// of its own (none found, or one already given to a lower voxel axis) sent
// to world x with sign +1.
tul::OrientationCode export_orientation(const tul::Affine& affine) {
  tul::OrientationCode code = tul::affine_axis_orientation(affine);
  for (std::size_t a = 0; a < 3; ++a) {
    bool taken = code[a].axis == tul::AxisOrientation::kUnassigned;
    for (std::size_t b = 0; b < a && !taken; ++b) taken = code[b].axis == code[a].axis;
    if (taken) code[a] = tul::AxisOrientation{0, 1};
  }
  return code;
}

CoreError from_tul(const tul::TulError& error) { return CoreError::other(error.display()); }

// Every coefficient of degree l > 0 is zero (either sign): the propagator
// is isotropic. Its ODF is then constant, and a constant ODF has no peak.
bool isotropic_propagator(const NdArray<float, 4>& coefficients, const Voxel& v, const ShoreBasis& basis) {
  const auto& s = coefficients.shape();
  const float* c = coefficients.data() + ((v[0] * s[1] + v[1]) * s[2] + v[2]) * s[3];
  for (std::size_t k = 0; k < basis.size(); ++k) {
    if (basis.indices[k].l > 0 && c[k] != 0.0f) return false;  // NaN is not zero
  }
  return true;
}

// The axis of each voxel for RTAP and RTPP: the direction of its first
// fixel; without one, where the propagator is isotropic, the z axis; else
// none, so that both maps are NaN there.
//
// Any axis serves an isotropic propagator, and to the last bit: along an
// axis, RTAP and RTPP add each block's coefficients weighted by its
// harmonics at that axis, and every block of l > 0 adds a sum of zeros,
// while the l = 0 blocks' single harmonic is the same constant at every
// axis. So z gives what any other axis would.
std::vector<VoxelAxis> microstructure_axes(const std::vector<std::optional<std::array<float, 3>>>& first,
                                           const NdArray<float, 4>& coefficients, std::span<const Voxel> voxels,
                                           const ShoreBasis& basis) {
  require(first.size() == voxels.size(), "one first-fixel entry per masked voxel");
  std::vector<VoxelAxis> axes(voxels.size());
  for (std::size_t i = 0; i < voxels.size(); ++i) {
    if (first[i]) {
      axes[i] = VoxelAxis{true, (*first[i])[0], (*first[i])[1], (*first[i])[2]};
    } else if (isotropic_propagator(coefficients, voxels[i], basis)) {
      axes[i] = VoxelAxis{true, 0.0f, 0.0f, 1.0f};
    }
  }
  return axes;
}

}  // namespace

ShoreExportWork shore_export_work(const ShoreExportOptions& options) {
  const FormatContents& held = options.contents;
  ShoreExportWork work;
  work.anisotropic_power = options.anisotropic_power && held.holds_voxel_map(kShoreAnisotropicPowerName);
  for (const char* name : kMicrostructureScalarNames) {
    work.microstructure = work.microstructure || (options.microstructure && held.holds_voxel_map(name));
  }
  work.peaks = options.peaks && (held.fixels || work.microstructure);
  work.axes = work.microstructure;
  work.gfa = work.peaks && held.holds_voxel_map(kShoreGfaName);
  return work;
}

ShoreExportArrayNames shore_export_array_names(bool peaks, bool anisotropic_power, bool microstructure) {
  ShoreExportArrayNames names;
  if (anisotropic_power) names.dpv.emplace_back(kShoreAnisotropicPowerName);
  if (peaks) {
    names.dpv.emplace_back(kShoreGfaName);
    for (std::string_view name : {kShoreQaName, kShoreAmplitudeName, kShoreDispersionName}) names.dpf.emplace_back(name);
  }
  if (microstructure) {
    for (const char* name : kMicrostructureScalarNames) names.dpv.emplace_back(name);
  }
  return names;
}

NdArray<std::uint8_t, 3> default_export_mask(const NdArray<float, 4>& coefficients) {
  const auto& s = coefficients.shape();
  NdArray<std::uint8_t, 3> mask({s[0], s[1], s[2]});
  const std::size_t n_voxels = s[0] * s[1] * s[2];
  for (std::size_t v = 0; v < n_voxels; ++v) {
    const float* c = coefficients.data() + v * s[3];
    for (std::size_t k = 0; k < s[3]; ++k) {
      if (c[k] != 0.0f) {  // NaN compares unequal, so it keeps the voxel
        mask.data()[v] = 1;
        break;
      }
    }
  }
  return mask;
}

std::uint32_t shore_export_lmax(std::optional<std::uint32_t> lmax, std::uint32_t radial_order) {
  return lmax.value_or(radial_order & ~std::uint32_t{1});
}

CoreResult<tul::TulStreamWriter> export_shore_container(const StridedView<float, 4>& coefficients,
                                                        const tul::Affine& affine,
                                                        const std::optional<StridedView<std::uint8_t, 3>>& mask,
                                                        const ShoreBasis& basis,
                                                        std::span<const NamedVolumeView> volumes,
                                                        const ShoreExportOptions& options) {
  // Every ODF and scalar of a basis with ζ outside its range is non-finite.
  if (auto refusal = check_shore_zeta(basis.zeta)) return unexpected(CoreError::other(std::move(*refusal)));
  const tul::OrientationCode code = export_orientation(affine);
  auto canonical = tul::canonicalize_coefficients(coefficients, affine, code);
  if (!canonical) return unexpected(from_tul(canonical.error()));
  const auto& grid = canonical->volume.shape();

  const std::uint32_t lmax = shore_export_lmax(options.lmax, basis.radial_order);
  if (lmax % 2 != 0) return unexpected(CoreError::other("lmax must be even, got " + std::to_string(lmax)));
  if (lmax > basis.radial_order) {
    return unexpected(CoreError::other(format_message(
        "lmax {} exceeds radial_order {}; the SHORE basis has no ℓ > radial_order blocks",
        {std::to_string(lmax), std::to_string(basis.radial_order)})));
  }

  NdArray<std::uint8_t, 3> kept;
  if (mask) {
    auto canonical_mask = tul::canonicalize_mask(*mask, code);
    if (!canonical_mask) return unexpected(from_tul(canonical_mask.error()));
    const auto& m = canonical_mask->shape();
    if (m[0] != grid[0] || m[1] != grid[1] || m[2] != grid[2]) {
      // The mask and the maps are laid out alike (one reorientation moves
      // them all): where every map agrees with the mask, the coefficients
      // are the ones that differ.
      const bool maps_agree =
          !volumes.empty() && std::all_of(volumes.begin(), volumes.end(), [&](const NamedVolumeView& named) {
            return named.volume.shape() == mask->shape();
          });
      if (maps_agree) {
        return unexpected(CoreError::other(
            format_message("coefficient spatial shape {} does not match the canonical shape {} that the mask and every "
                           "diagnostic DPV share",
                           {format_shape({grid[0], grid[1], grid[2]}), format_shape(m)})));
      }
      return unexpected(CoreError::other(format_message("mask canonical shape {} does not match coefficient spatial shape {}",
                                                        {format_shape(m), format_shape({grid[0], grid[1], grid[2]})})));
    }
    kept = std::move(*canonical_mask);
  } else {
    kept = default_export_mask(canonical->volume);
  }

  std::vector<NamedVolume> canonical_volumes;
  canonical_volumes.reserve(volumes.size());
  for (const NamedVolumeView& named : volumes) {
    auto volume = tul::canonicalize_volume3(named.volume, affine, code);
    if (!volume) return unexpected(from_tul(volume.error()));
    canonical_volumes.push_back(NamedVolume{named.name, std::move(*volume)});
  }

  const tul::Affine to_caller = tul::orientation_transform(code, coefficients.shape());
  auto projection = project_shore_to_stream(canonical->volume, canonical->affine, kept, basis, lmax,
                                            canonical_volumes, to_caller, options);
  if (!projection) return unexpected(projection.error());

  if (shore_export_work(options).microstructure) {
    const StridedView<float, 4> view(canonical->volume);
    require(projection->first_directions.has_value(), "the first fixels are found wherever the maps are written");
    const std::vector<VoxelAxis> axes =
        microstructure_axes(*projection->first_directions, canonical->volume, projection->voxels, basis);
    const MicrostructureMaps maps = microstructure_maps(basis, view, projection->voxels,
                                                       std::span<const VoxelAxis>(axes), *options.microstructure);
    microstructure_metadata(projection->writer, maps);
  }
  return std::move(projection->writer);
}

}  // namespace orvane
