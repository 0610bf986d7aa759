#include "export/ss3t_export.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "core/format.hpp"
#include "export/container_write.hpp"
#include "export/voxel_peaks.hpp"
#include "tul/canonicalize.hpp"
#include "tul/little_endian.hpp"
#include "tul/sh_basis.hpp"
#include "tul/stream.hpp"

namespace orvane {

namespace {

// Fixed peak-finder settings of this export.
constexpr tul::PeakFinderParams kPeakParams{.npeaks = 5, .relative_threshold = 0.5f, .min_separation_deg = 25.0f};

// The code with every world axis given to the first voxel axis naming it;
// voxel axes left over stay (0, +1).
tul::OrientationCode normalised_orientation(const tul::OrientationCode& code) {
  tul::OrientationCode out{{{0, 1}, {0, 1}, {0, 1}}};
  for (std::uint8_t w = 0; w < 3; ++w) {
    for (std::size_t v = 0; v < 3; ++v) {
      if (code[v].axis == w) {
        out[v] = tul::AxisOrientation{w, static_cast<std::int8_t>(code[v].sign == 1 ? 1 : -1)};
        break;
      }
    }
  }
  return out;
}

CoreError tul_failure(const tul::TulError& error) { return CoreError::other(error.display()); }

CoreError wrapped(std::string_view label, const tul::TulError& error) {
  return CoreError::other(std::string(label) + ": " + error.display());
}

std::string shape3(const std::array<std::size_t, 3>& s) { return format_shape({s[0], s[1], s[2]}); }
std::string shape4(const std::array<std::size_t, 4>& s) { return format_shape({s[0], s[1], s[2], s[3]}); }

bool same_grid(const std::array<std::size_t, 4>& volume, const std::array<std::size_t, 3>& grid) {
  return volume[0] == grid[0] && volume[1] == grid[1] && volume[2] == grid[2];
}

struct Candidate {
  float amplitude;
  std::array<float, 3> direction;
  float dispersion;
};

// The threshold that a positive median fraction sets: that fraction of the
// voxel maximum of rank floor(n/2) in ascending order (0 without maxima).
float amplitude_threshold(std::vector<float>& maxima, float absolute, float fraction) {
  if (!(fraction > 0.0f)) return absolute;
  if (maxima.empty()) return 0.0f;
  const auto rank = maxima.begin() + static_cast<std::ptrdiff_t>(maxima.size() / 2);
  std::nth_element(maxima.begin(), rank, maxima.end());
  return fraction * *rank;
}

struct VoxelIndex {
  std::size_t x, y, z;
};

template <class T, std::size_t N>
const std::byte* voxel_address(const StridedView<T, N>& view, std::size_t x, std::size_t y, std::size_t z) {
  return view.base() + static_cast<std::ptrdiff_t>(x) * view.stride(0) +
         static_cast<std::ptrdiff_t>(y) * view.stride(1) + static_cast<std::ptrdiff_t>(z) * view.stride(2);
}

// The channel values of one voxel of a canonical view.
void load_voxel(const StridedView<float, 4>& view, const VoxelIndex& v, std::span<float> out) {
  const std::byte* p = voxel_address(view, v.x, v.y, v.z);
  for (std::size_t c = 0; c < out.size(); ++c) {
    std::memcpy(&out[c], p + static_cast<std::ptrdiff_t>(c) * view.stride(3), sizeof(float));
  }
}

// The channel values of the listed voxels, voxel after voxel, as the
// little-endian float32 bytes of a container array.
std::vector<std::uint8_t> gathered_le_bytes(const StridedView<float, 4>& view, std::span<const VoxelIndex> voxels) {
  const std::size_t channels = view.shape(3);
  std::vector<std::uint8_t> bytes(voxels.size() * channels * sizeof(float));
  std::vector<float> row(channels);
  std::uint8_t* at = bytes.data();
  for (const VoxelIndex& v : voxels) {
    load_voxel(view, v, row);
    tul::store_le_block(row.data(), channels, at);
    at += channels * sizeof(float);
  }
  return bytes;
}

// The SH image holds the WM coefficients alone: it is written straight from
// the caller's volume, voxel by voxel, with no container, sampling or
// fixels. The container it stands for is still checked by the container's
// own rules (those that do not depend on the voxels: the coefficient count
// against the SH order), so that a request fails exactly as for every other
// format.
CoreResult<Placed> write_sh_image(const Ss3tExportRequest& request, const StridedView<float, 4>& wm,
                              const StridedView<std::uint8_t, 3>& mask, const std::array<double, 16>& affine) {
  const std::size_t n_coef = wm.shape(3);
  // The other formats sample the FOD at the degree its count gives, first.
  const tul::PeakFinder finder = tul::peak_finder_on_hemisphere(kPeakParams);
  if (auto sampling = tul::mrtrix_basis_from_count(finder.vertices(), n_coef); !sampling) {
    return unexpected(wrapped("sphere sampling plan", sampling.error()));
  }

  std::vector<std::uint8_t> empty_mask(wm.shape(0) * wm.shape(1) * wm.shape(2), 0);
  tul::TulStreamWriter shape = tul::new_stream_writer(affine, {wm.shape(0), wm.shape(1), wm.shape(2)},
                                                      std::move(empty_mask));
  tul::set_sh_basis(shape, request.lmax_wm, "tournier07");
  tul::add_sh_array(shape, kSs3tShName, {}, n_coef, tul::TulDtype::Float32);
  if (auto valid = tul::validate_stream(shape); !valid) {
    return unexpected(wrapped("TUL validation failed", valid.error()));
  }
  const std::size_t ny = wm.shape(1);
  const std::size_t nz = wm.shape(2);
  const tul::VoxelSource source = [&](std::uint64_t voxel, std::span<float> out) {
    const VoxelIndex v{voxel / (ny * nz), (voxel / nz) % ny, voxel % nz};
    if (*voxel_address(mask, v.x, v.y, v.z) == std::byte{0}) return false;
    load_voxel(wm, v, out);
    return true;
  };
  const std::array<std::uint64_t, 4> dims{wm.shape(0), wm.shape(1), wm.shape(2), n_coef};
  return write_sh_image_atomic(dims, affine, source, request.target, request.overwrite);
}

// The request's volumes as views on the canonical grid: they are read where
// they are, and nothing is copied before the container's own arrays are built.
struct CanonicalTissues {
  StridedView<float, 4> wm, gm, csf;
  std::optional<StridedView<float, 4>> noise;
  StridedView<std::uint8_t, 3> mask;
};

CoreResult<CanonicalTissues> canonical_tissues(const Ss3tExportRequest& request, const tul::OrientationCode& code) {
  auto wm = tul::canonical_view(request.wm, code);
  if (!wm) return unexpected(tul_failure(wm.error()));
  auto gm = tul::canonical_view(request.gm, code);
  if (!gm) return unexpected(tul_failure(gm.error()));
  auto csf = tul::canonical_view(request.csf, code);
  if (!csf) return unexpected(tul_failure(csf.error()));
  std::optional<StridedView<float, 4>> noise;
  if (request.noise_floor) {
    auto canonical = tul::canonical_view(*request.noise_floor, code);
    if (!canonical) return unexpected(tul_failure(canonical.error()));
    noise = *canonical;
  }
  auto mask = tul::canonical_view(request.mask, code);
  if (!mask) return unexpected(tul_failure(mask.error()));
  return CanonicalTissues{*wm, *gm, *csf, noise, *mask};
}

// The tissues share the mask's grid, GM, CSF and the noise floor have one
// channel each, and the WM FOD has coefficients to sample. Where the three
// tissue maps agree with each other, the mask is the one that differs and
// the refusal names it.
CoreResult<Ok> check_tissue_shapes(const CanonicalTissues& t) {
  const std::array<std::size_t, 3> grid = t.mask.shape();
  const auto& wm_shape = t.wm.shape();
  const auto& gm_shape = t.gm.shape();
  const auto& csf_shape = t.csf.shape();
  const std::array<std::size_t, 3> tissue_grid{wm_shape[0], wm_shape[1], wm_shape[2]};
  if (same_grid(gm_shape, tissue_grid) && same_grid(csf_shape, tissue_grid) && tissue_grid != grid) {
    return unexpected(CoreError::other("mask shape " + shape3(grid) +
                                       " does not match the tissue volumes' spatial shape " + shape3(tissue_grid) +
                                       ": wm=" + shape4(wm_shape) + " gm=" + shape4(gm_shape) +
                                       " csf=" + shape4(csf_shape)));
  }
  if (!same_grid(wm_shape, grid) || !same_grid(gm_shape, grid) || !same_grid(csf_shape, grid)) {
    return unexpected(CoreError::other("tissue volumes do not share spatial shape " + shape3(grid) +
                                       ": wm=" + shape4(wm_shape) + " gm=" + shape4(gm_shape) +
                                       " csf=" + shape4(csf_shape)));
  }
  if (gm_shape[3] != 1 || csf_shape[3] != 1) {
    return unexpected(CoreError::other("expected GM and CSF to have one channel each (l=0); got gm=" +
                                       std::to_string(gm_shape[3]) + " csf=" + std::to_string(csf_shape[3])));
  }
  if (t.noise && (!same_grid(t.noise->shape(), grid) || t.noise->shape(3) != 1)) {
    return unexpected(CoreError::other("noise-floor volume must be " + shape3(grid) + " with one channel; got " +
                                       shape4(t.noise->shape())));
  }
  // Without coefficients there is no FOD to sample.
  if (wm_shape[3] == 0) {
    return unexpected(CoreError::other("WM FOD volume has no SH coefficients: " + shape4(wm_shape)));
  }
  return Ok{};
}

std::array<double, 16> row_major(const tul::Affine& affine) {
  std::array<double, 16> out{};
  for (std::size_t r = 0; r < 4; ++r) {
    for (std::size_t c = 0; c < 4; ++c) out[r * 4 + c] = affine[r][c];
  }
  return out;
}

// Masked voxels, x outermost and z innermost: the canonical grid's order.
// The grid mask it fills holds 1 inside and 0 outside.
std::vector<VoxelIndex> masked_voxels(const StridedView<std::uint8_t, 3>& mask,
                                      std::vector<std::uint8_t>& grid_mask) {
  const std::array<std::size_t, 3> grid = mask.shape();
  grid_mask.assign(grid[0] * grid[1] * grid[2], 0);
  std::vector<VoxelIndex> voxels;
  std::size_t g = 0;
  for (std::size_t x = 0; x < grid[0]; ++x) {
    for (std::size_t y = 0; y < grid[1]; ++y) {
      for (std::size_t z = 0; z < grid[2]; ++z, ++g) {
        const bool inside = *voxel_address(mask, x, y, z) != std::byte{0};
        grid_mask[g] = inside ? 1 : 0;
        if (inside) voxels.push_back(VoxelIndex{x, y, z});
      }
    }
  }
  return voxels;
}

// The per-voxel arrays and the header records: WM coefficients, GM, CSF,
// the noise floor when given (each array only where the request's format
// holds it), the responses and the BIDS sidecar.
void add_voxel_arrays(tul::TulStreamWriter& writer, const Ss3tExportRequest& request, const CanonicalTissues& t,
                      std::span<const VoxelIndex> voxels) {
  tul::set_sh_basis(writer, request.lmax_wm, "tournier07");
  // Without the array its width is still checked: the peak search refuses
  // a count that is not the order's, as the container would.
  if (request.contents.sh) {
    tul::add_sh_array(writer, kSs3tShName, gathered_le_bytes(t.wm, voxels), t.wm.shape(3), tul::TulDtype::Float32);
  }
  // The maps written are the names the early checks protect: one list, each
  // name looked up with its volume.
  const std::array<std::pair<std::string_view, const StridedView<float, 4>*>, 3> volumes{{
      {kSs3tGmName, &t.gm},
      {kSs3tCsfName, &t.csf},
      {kSs3tNoiseFloorName, t.noise ? &*t.noise : nullptr},
  }};
  for (const std::string& name : ss3t_export_dpv_names(t.noise.has_value())) {
    if (!request.contents.holds_voxel_map(name)) continue;
    const auto named = std::find_if(volumes.begin(), volumes.end(), [&](const auto& entry) {
      return entry.first == name;
    });
    require(named != volumes.end() && named->second != nullptr, "an SS3T per-voxel map without its volume");
    tul::add_dpv_array(writer, name, gathered_le_bytes(*named->second, voxels), 1, tul::TulDtype::Float32);
  }
  tul::set_extra_header(writer, request.response_key,
                        ss3t_responses_json(*request.wm_response, *request.gm_response, *request.csf_response,
                                            request.step));
  if (request.sidecar) {
    tul::set_extra_header(writer, "bids", fod_bids_sidecar(*request.sidecar, request.source, request.affine));
  }
}

// Every voxel's refined peaks with their lobe dispersions, voxel after
// voxel, and each voxel's largest positive peak amplitude.
struct PeakCandidates {
  std::vector<std::uint8_t> counts;  // per voxel
  std::vector<Candidate> candidates;
  std::vector<float> maxima;
};

// The caller's index of a voxel given on the canonical view `canonical` of
// `volume`: the index whose address is the same.
VoxelIndex caller_index(const StridedView<float, 4>& volume, const StridedView<float, 4>& canonical,
                        const VoxelIndex& v) {
  const std::byte* at = voxel_address(canonical, v.x, v.y, v.z);
  for (std::size_t x = 0; x < volume.shape(0); ++x) {
    for (std::size_t y = 0; y < volume.shape(1); ++y) {
      for (std::size_t z = 0; z < volume.shape(2); ++z) {
        if (voxel_address(volume, x, y, z) == at) return {x, y, z};
      }
    }
  }
  require(false, "a canonical voxel outside the caller's volume");
  return v;
}

CoreResult<PeakCandidates> peak_candidates(const StridedView<float, 4>& wm, const StridedView<float, 4>& caller_wm,
                                           std::span<const VoxelIndex> voxels, std::uint64_t lmax) {
  const std::size_t n_coef = wm.shape(3);
  const tul::PeakFinder finder = tul::peak_finder_on_hemisphere(kPeakParams);
  auto sampling = tul::mrtrix_basis_from_count(finder.vertices(), n_coef);
  if (!sampling) return unexpected(wrapped("sphere sampling plan", sampling.error()));

  // Peaks are refined on the series of degree `lmax_wm`, which must be the
  // series the coefficients hold. The container validator refuses the same
  // mismatch; refusing it here keeps a degree the coefficients do not reach
  // away from the per-voxel work.
  if (tul::sh_coefficient_count(lmax, false) != n_coef) {
    return unexpected(wrapped("TUL validation failed",
                              tul::TulError::format(format_message(
                                  "SH array 'coefficients' has {} columns, expected {} for order {} (full_basis=false)",
                                  {std::to_string(n_coef), tul::sh_coefficient_count_text(lmax, false),
                                   std::to_string(lmax)}))));
  }
  std::vector<float> amplitudes(finder.n_vertices(), 0.0f);
  const HemisphereFmlsPlan plan = hemisphere_fmls_plan();
  HemisphereSegmenter segmenter = new_hemisphere_segmenter(plan);
  std::vector<float> dispersions;
  tul::PeakScratch scratch;
  std::vector<tul::Peak> peaks;
  const tul::ShBasisSpec spec{.kind = tul::ShBasisKind::Tournier07, .full_basis = false, .legacy = false, .lmax = lmax};

  PeakCandidates out;
  std::vector<float> row(n_coef);
  out.counts.reserve(voxels.size());
  for (const VoxelIndex& voxel : voxels) {
    load_voxel(wm, voxel, row);
    tul::apply_sh_matrix(*sampling, row, amplitudes);
    tul::find_refined_peaks(finder, amplitudes, row, spec, scratch, peaks);
    if (scratch.overflowed) {
      const VoxelIndex at = caller_index(caller_wm, wm, voxel);
      return unexpected(beyond_single_precision("WM FOD", {at.x, at.y, at.z}));
    }
    dispersions.clear();
    lobe_dispersion(segmenter, amplitudes, peaks, dispersions);
    out.counts.push_back(static_cast<std::uint8_t>(peaks.size()));
    float maximum = 0.0f;
    for (std::size_t k = 0; k < peaks.size(); ++k) {
      out.candidates.push_back(Candidate{peaks[k].value, peaks[k].direction, dispersions[k]});
      if (peaks[k].value > maximum) maximum = peaks[k].value;
    }
    if (maximum > 0.0f) out.maxima.push_back(maximum);
  }
  return out;
}

// The fixels whose amplitude reaches the threshold, with their offsets and
// their amplitude and dispersion arrays.
CoreResult<Ok> add_kept_fixels(tul::TulStreamWriter& writer, const PeakCandidates& found, float threshold) {
  std::vector<float> kept_amplitude;
  std::vector<float> kept_dispersion;
  std::uint64_t total = 0;
  std::size_t next = 0;
  for (std::uint8_t count : found.counts) {
    for (std::size_t k = 0; k < count; ++k, ++next) {
      const Candidate& c = found.candidates[next];
      if (!(c.amplitude >= threshold)) continue;
      writer.directions.push_back(c.direction);
      kept_amplitude.push_back(c.amplitude);
      kept_dispersion.push_back(c.dispersion);
      ++total;
    }
    if (total > std::numeric_limits<std::uint32_t>::max()) {
      return unexpected(CoreError::other("too many fixels for the container's 32-bit offsets"));
    }
    writer.offsets.push_back(static_cast<std::uint32_t>(total));
  }
  tul::add_dpf_array(writer, kSs3tAmplitudeName, values_to_le_bytes<float>(kept_amplitude), 1,
                     tul::TulDtype::Float32);
  tul::add_dpf_array(writer, kSs3tDispersionName, values_to_le_bytes<float>(kept_dispersion), 1,
                     tul::TulDtype::Float32);
  return Ok{};
}

}  // namespace

std::vector<std::string> ss3t_export_dpv_names(bool noise_floor) {
  std::vector<std::string> names{std::string(kSs3tGmName), std::string(kSs3tCsfName)};
  if (noise_floor) names.emplace_back(kSs3tNoiseFloorName);
  return names;
}

CoreResult<Placed> export_ss3t_container(const Ss3tExportRequest& request) {
  require(request.wm_response && request.gm_response && request.csf_response, "SS3T export without responses");
  const tul::OrientationCode code = normalised_orientation(tul::affine_axis_orientation(request.affine));
  auto tissues = canonical_tissues(request, code);
  if (!tissues) return unexpected(tissues.error());
  const tul::Affine canonical_affine = tul::reoriented_affine(request.affine, code, request.wm.shape());
  if (auto shapes = check_tissue_shapes(*tissues); !shapes) return unexpected(shapes.error());

  const std::array<double, 16> affine = row_major(canonical_affine);
  if (request.format == OutputFormat::MrtrixShImage) {
    return write_sh_image(request, tissues->wm, tissues->mask, affine);
  }

  const std::array<std::size_t, 3> grid = tissues->mask.shape();
  std::vector<std::uint8_t> grid_mask;
  const std::vector<VoxelIndex> voxels = masked_voxels(tissues->mask, grid_mask);
  tul::TulStreamWriter writer = tul::new_stream_writer(affine, {grid[0], grid[1], grid[2]}, std::move(grid_mask));
  add_voxel_arrays(writer, request, *tissues, voxels);

  auto found = peak_candidates(tissues->wm, request.wm, voxels, request.lmax_wm);
  if (!found) return unexpected(found.error());
  const float threshold = amplitude_threshold(found->maxima, request.amplitude_threshold, request.median_fraction);
  if (auto kept = add_kept_fixels(writer, *found, threshold); !kept) return unexpected(kept.error());

  auto container = tul::finish_stream(std::move(writer));
  if (!container) return unexpected(wrapped("TUL validation failed", container.error()));
  return write_container_atomic(*container, request.target, request.format, request.overwrite);
}

}  // namespace orvane
