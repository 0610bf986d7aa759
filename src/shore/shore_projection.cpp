// The SHORE export's container content. Every parallel loop writes one slot
// per voxel; maxima are taken afterwards in voxel order, so the result does
// not depend on the pool or its split.
#include "shore/shore_projection.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/format.hpp"
#include "export/voxel_peaks.hpp"
#include "shore/shore_odf.hpp"
#include "progress/progress.hpp"
#include "tul/mrtrix_sh.hpp"
#include "tul/formats/dsistudio_odf8.hpp"

namespace orvane {
namespace {

// How many leading vertices of the built-in ODF sphere global_qa_maximum samples as its
// hemisphere; it also sizes each range's amplitude buffer.
constexpr std::size_t kHemisphereVertices = 321;

// Shortest decimal that reads back to the same float32.
std::size_t checked_product(std::size_t a, std::size_t b) {
  std::size_t out = 0;
  // __builtin_mul_overflow returns true when n_sh × voxel count wraps, and the require then fails
  // instead of sizing a short buffer.
  require(!__builtin_mul_overflow(a, b, &out), "SH row buffer size overflows");
  return out;
}

std::vector<std::uint8_t> le_bytes(const std::vector<float>& values) {
  return values_to_le_bytes(std::span<const float>(values));
}

std::string format_float32(float value) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  // to_chars reports a too-small buffer through ec; the require turns that into a failure rather
  // than a truncated string.
  require(ec == std::errc(), "float32 formatting failed");
  return std::string(buffer, end);
}

void note(const ShoreExportOptions& options, const std::string& text) {
  if (!options.quiet) std::cerr << text << std::flush;
}

ProgressReporter start_phase(const char* label, std::size_t total, const ShoreExportOptions& options) {
  // An interval of 0 seconds is raised to 1, so progress lines are never requested back to back.
  const std::uint64_t secs = std::max<std::uint64_t>(options.progress_interval_secs, 1);
  return start_progress(label, total, std::chrono::seconds(secs), options.quiet);
}

template <class F>
void for_each_piece(std::size_t n, F&& body) {
  // TBB chooses the split, and the body sees half-open ranges [begin, end), so a caller can
  // allocate scratch once per range instead of once per voxel.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n),
                    [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
}

CoreResult<Ok> check_inputs(const NdArray<float, 4>& coefficients, const NdArray<std::uint8_t, 3>& mask,
                            const ShoreBasis& basis, std::uint32_t lmax) {
  // The checks run in this order and stop at the first failure: lmax parity, lmax against
  // radial_order, channel count, then mask shape. An lmax of 5 fails on parity before anything
  // else is compared.
  if (lmax % 2 != 0) return unexpected(CoreError::other("lmax must be even, got " + std::to_string(lmax)));
  if (lmax > basis.radial_order) {
    return unexpected(CoreError::other(format_message(
        "lmax {} exceeds radial_order {}; the SHORE basis has no ℓ > radial_order blocks",
        {std::to_string(lmax), std::to_string(basis.radial_order)})));
  }
  const auto& s = coefficients.shape();
  if (s[3] != basis.size()) {
    return unexpected(CoreError::other(format_message(
        "coefficients have {} channels, but SHORE(radial_order={}, ζ={}) expects {}",
        {std::to_string(s[3]), std::to_string(basis.radial_order), format_message_number(basis.zeta),
         std::to_string(basis.size())})));
  }
  // The voxel list comes from the mask's shape but is indexed with the coefficient grid, so the
  // two must agree axis by axis.
  if (mask.shape()[0] != s[0] || mask.shape()[1] != s[1] || mask.shape()[2] != s[2]) {
    return unexpected(CoreError::other(format_message("mask shape {} does not match coefficient spatial shape {}",
                                                      {format_shape(mask.shape()), format_shape({s[0], s[1], s[2]})})));
  }
  return Ok{};
}

std::vector<Voxel> kept_voxels(const NdArray<std::uint8_t, 3>& mask) {
  std::vector<Voxel> voxels;
  const auto& s = mask.shape();
  std::size_t at = 0;
  // at follows the flat row-major index in step with the loops. Only a mask byte of exactly 1
  // keeps a voxel, so 2 or 255 drop it. The x-outer, z-inner order is the row order of every
  // per-voxel array.
  for (std::size_t x = 0; x < s[0]; ++x)
    for (std::size_t y = 0; y < s[1]; ++y)
      for (std::size_t z = 0; z < s[2]; ++z, ++at)
        if (mask.data()[at] == 1) voxels.push_back({x, y, z});
  return voxels;
}

std::size_t grid_index(const std::array<std::size_t, 3>& shape, const Voxel& v) {
  // Row-major flat index: on shape (4, 5, 6), voxel (1, 2, 3) gives (1·5 + 2)·6 + 3 = 45.
  return (v[0] * shape[1] + v[1]) * shape[2] + v[2];
}

// SH rows = projection · SHORE coefficients, summed in double precision and
// rounded once per coefficient.
std::vector<float> project_rows(const NdArray<float, 4>& coefficients, const std::vector<Voxel>& voxels,
                                 const Eigen::MatrixXd& projection, const ShoreExportOptions& options) {
  const std::size_t k_count = coefficients.shape()[3];
  const std::size_t n_sh = static_cast<std::size_t>(projection.rows());
  // n_sh floats per masked voxel, with voxel i's row at offset i·n_sh.
  std::vector<float> rows(checked_product(n_sh, voxels.size()), 0.0f);
  ProgressReporter progress = start_phase("shore-tul project", voxels.size(), options);
  const std::array<std::size_t, 3> grid{coefficients.shape()[0], coefficients.shape()[1], coefficients.shape()[2]};
  for_each_piece(voxels.size(), [&](std::size_t begin, std::size_t end) {
    // The scratch belongs to the range. Ranges share no buffer except rows, and their voxel spans
    // in rows do not overlap.
    std::vector<double> c(k_count);
    std::vector<double> sums(n_sh);
    for (std::size_t i = begin; i < end; ++i) {
      const float* src = coefficients.data() + grid_index(grid, voxels[i]) * k_count;
      for (std::size_t k = 0; k < k_count; ++k) c[k] = static_cast<double>(src[k]);
      std::fill(sums.begin(), sums.end(), 0.0);
      // The sums run k outer and j inner, so each SH coefficient adds its K terms in the same
      // order whatever the split.
      for (std::size_t k = 0; k < k_count; ++k)
        for (std::size_t j = 0; j < n_sh; ++j) sums[j] += projection(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(k)) * c[k];
      float* row = rows.data() + i * n_sh;
      for (std::size_t j = 0; j < n_sh; ++j) row[j] = static_cast<float>(sums[j]);
      progress.add_done();
    }
  });
  finish_progress(std::move(progress));
  return rows;
}

// The largest hemisphere amplitude spread (max - min of the clamped
// amplitudes) over all voxels, 0 for none.
CoreResult<float> global_qa_maximum(const std::vector<float>& rows, std::size_t n_sh, std::size_t n_voxels) {
  // The sampling plan maps a row of n_sh coefficients to amplitudes at those vertices; a count it
  // cannot map comes back as an error.
  const auto vertices = tul::builtin_odf8_vertices().first(kHemisphereVertices);
  auto evaluator = tul::mrtrix_basis_from_count(vertices, n_sh);
  if (!evaluator) {
    return unexpected(CoreError::other("failed to build sphere sampling plan: " + evaluator.error().display()));
  }
  std::vector<float> spreads(n_voxels, 0.0f);
  for_each_piece(n_voxels, [&](std::size_t begin, std::size_t end) {
    std::vector<float> amplitudes(kHemisphereVertices);
    for (std::size_t i = begin; i < end; ++i) {
      tul::apply_sh_matrix(*evaluator, std::span(rows).subspan(i * n_sh, n_sh), amplitudes);
      float lo = std::numeric_limits<float>::infinity();
      float hi = -std::numeric_limits<float>::infinity();
      for (float a : amplitudes) {
        const float v = a > 0.0f ? a : 0.0f;  // negative and NaN sums count as 0
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
      const float spread = hi - lo;
      // Amplitudes {−1, 0.2, 0.5} clamp to {0, 0.2, 0.5} and give 0.5. All-negative amplitudes
      // give 0, and a +infinite amplitude also gives 0.
      spreads[i] = (std::isfinite(lo) && std::isfinite(hi) && spread > 0.0f) ? spread : 0.0f;
    }
  });
  // m starts at 0, so an empty mask or all-zero spreads return 0, which the caller treats as no
  // normalisation.
  float m = 0.0f;
  for (float s : spreads) m = std::max(m, s);
  return m;
}

CoreResult<Ok> add_caller_volumes(tul::TulStreamWriter& writer, std::span<const NamedVolume> volumes,
                                  const std::array<std::size_t, 3>& grid, const std::vector<Voxel>& voxels) {
  for (const NamedVolume& named : volumes) {
    const auto& s = named.volume.shape();
    // Each volume must have exactly the coefficient grid's shape. A mismatch returns an error, and
    // any earlier volumes stay added to the writer.
    if (s != grid) {
      return unexpected(CoreError::other(format_message("diagnostic DPV {} shape {} does not match coefficient spatial shape {}",
                                                        {named.name, format_shape(s), format_shape(grid)})));
    }
    std::vector<float> values;
    values.reserve(voxels.size());
    // One value per masked voxel, gathered in voxel order so it lines up with the SH rows.
    for (const Voxel& v : voxels) values.push_back(named.volume.data()[grid_index(grid, v)]);
    tul::add_dpv_array(writer, named.name, le_bytes(values), 1, tul::TulDtype::Float32);
  }
  return Ok{};
}

// The caller's index of a voxel of the canonical grid.
std::array<std::size_t, 3> caller_voxel(const tul::Affine& to_caller, const Voxel& v) {
  std::array<std::size_t, 3> out{};
  for (std::size_t r = 0; r < 3; ++r) {
    // Row r of the affine is applied to (x, y, z, 1) and rounded to the nearest index: row (0, −1,
    // 0, 9) maps voxel (2, 3, 4) to 6.
    const double at = to_caller[r][0] * static_cast<double>(v[0]) + to_caller[r][1] * static_cast<double>(v[1]) +
                      to_caller[r][2] * static_cast<double>(v[2]) + to_caller[r][3];
    out[r] = static_cast<std::size_t>(std::llround(at));
  }
  return out;
}

// Every masked voxel's fixels, their QA, amplitude and dispersion, and its
// GFA (its sums share the loop that finds the QA's minimum, so it is always
// computed).
CoreResult<std::vector<VoxelPeakSummary>> voxel_peak_summaries(const std::vector<float>& rows, std::size_t n_sh,
                                                               std::uint32_t lmax, std::span<const Voxel> voxels,
                                                               const tul::Affine& to_caller,
                                                               const ShoreExportOptions& options) {
  const std::size_t n_voxels = voxels.size();
  // The evaluator is built on the finder's vertices, so its amplitudes match the vertices the
  // finder searches.
  const tul::PeakFinder finder = tul::peak_finder_on_hemisphere(options.peak_params);
  auto evaluator = tul::mrtrix_basis_from_count(finder.vertices(), n_sh);
  if (!evaluator) return unexpected(CoreError::other("sphere sampling plan: " + evaluator.error().display()));
  const HemisphereFmlsPlan plan = hemisphere_fmls_plan();
  ProgressReporter progress = start_phase("shore-tul peaks", n_voxels, options);
  const VoxelPeakContext context{rows, n_sh, &*evaluator, lmax, &finder, &progress};
  std::vector<VoxelPeakSummary> summaries(n_voxels);
  for_each_piece(n_voxels, [&](std::size_t begin, std::size_t end) {
    // One workspace per range, sized for the finder's vertex count and reused across the range's
    // voxels.
    VoxelPeakWorkspace workspace = new_voxel_peak_workspace(plan, finder.n_vertices());
    for (std::size_t i = begin; i < end; ++i) summaries[i] = voxel_peaks_and_gfa(context, workspace, i);
  });
  finish_progress(std::move(progress));
  // The check runs serially after the parallel loop, so the reported voxel is always the first
  // failing one in voxel order, given in the caller's indices.
  for (std::size_t i = 0; i < n_voxels; ++i) {
    if (summaries[i].beyond_single_precision) return unexpected(beyond_single_precision("ODF", caller_voxel(to_caller, voxels[i])));
  }
  return summaries;
}

// Each voxel's first fixel direction, absent for a voxel without fixels.
std::vector<std::optional<std::array<float, 3>>> first_directions_of(const std::vector<VoxelPeakSummary>& summaries) {
  std::vector<std::optional<std::array<float, 3>>> first(summaries.size());
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    if (!summaries[i].directions.empty()) first[i] = summaries[i].directions.front();
  }
  return first;
}

// The fixels of `summaries`, their QA, amplitude and dispersion, and the GFA
// map when asked.
void add_peaks(tul::TulStreamWriter& writer, const std::vector<VoxelPeakSummary>& summaries, bool with_gfa,
               const ShoreExportOptions& options) {
  const std::size_t n_voxels = summaries.size();
  std::vector<float> qa, amplitude, dispersion, gfa;
  gfa.reserve(n_voxels);
  for (std::size_t i = 0; i < n_voxels; ++i) {
    const VoxelPeakSummary& s = summaries[i];
    // Directions of all voxels are appended in voxel order, so voxel i's fixels follow those of
    // voxel i − 1.
    for (const auto& d : s.directions) writer.directions.push_back(d);
    require(writer.directions.size() <= std::numeric_limits<std::uint32_t>::max(), "fixel count exceeds uint32");
    // Records the running fixel count after voxel i: voxels with 2, 0 and 1 fixels push 2, 2 and
    // 3.
    writer.offsets.push_back(static_cast<std::uint32_t>(writer.directions.size()));
    qa.insert(qa.end(), s.qa.begin(), s.qa.end());
    amplitude.insert(amplitude.end(), s.amplitude.begin(), s.amplitude.end());
    dispersion.insert(dispersion.end(), s.dispersion.begin(), s.dispersion.end());
    gfa.push_back(s.gfa);
  }
  float q = 0.0f;
  // NaN QA values are skipped, and q stays 0 when no value is positive.
  for (float v : qa)
    if (!std::isnan(v)) q = std::max(q, v);
  // QA {0.5, 2} becomes {0.25, 1}; a zero or infinite maximum leaves QA unscaled.
  if (q > 0.0f && std::isfinite(q)) {
    const float scale = 1.0f / q;
    for (float& v : qa) v *= scale;
  }
  const std::size_t n_fixels = qa.size();
  tul::add_dpf_array(writer, kShoreQaName, le_bytes(qa), 1, tul::TulDtype::Float32);
  tul::add_dpf_array(writer, kShoreAmplitudeName, le_bytes(amplitude), 1, tul::TulDtype::Float32);
  tul::add_dpf_array(writer, kShoreDispersionName, le_bytes(dispersion), 1, tul::TulDtype::Float32);
  // GFA is a per-voxel array, so it is added only when asked, even though every summary carries
  // one.
  if (with_gfa) tul::add_dpv_array(writer, kShoreGfaName, le_bytes(gfa), 1, tul::TulDtype::Float32);
  note(options, format_message("[shore-tul] extracted {} peaks across {} voxels (npeaks≤{}, rel-thr={}, sep≥{}°); max QA={}\n",
                               {std::to_string(n_fixels), std::to_string(n_voxels),
                                std::to_string(options.peak_params.npeaks),
                                format_float32(options.peak_params.relative_threshold),
                                format_float32(options.peak_params.min_separation_deg), format_fixed(q, 4)}));
}

}  // namespace

float anisotropic_power_of_row(std::span<const float> row, std::uint32_t lmax, double floor) {
  if (lmax < 2) return 0.0f;
  double s = 0.0;
  for (std::uint32_t l = 2; l <= lmax; l += 2) {
    // Band l (even, from 2) holds the 2l + 1 entries centred on l(l + 1)/2: l = 2 uses indices 1
    // to 5, and l = 4 uses 6 to 14. The row therefore needs (lmax + 1)(lmax + 2)/2 entries.
    const std::size_t centre = static_cast<std::size_t>(l) * (l + 1) / 2;
    double band = 0.0;
    for (std::size_t j = centre - l; j <= centre + l; ++j) {
      const double c = static_cast<double>(row[j]);
      band += c * c;
    }
    // Each band contributes its mean squared coefficient, so bands of different width weigh alike.
    s += band / static_cast<double>(2 * l + 1);
  }
  if (std::isnan(s)) return std::numeric_limits<float>::quiet_NaN();
  // NaN was handled first, so this test catches S of 0 or below.
  if (!(s > 0.0)) return 0.0f;
  // S = e²·floor gives 2, and any S below floor clamps to 0.
  return static_cast<float>(std::max(std::log(s) - std::log(floor), 0.0));
}

CoreResult<ShoreProjection> project_shore_to_stream(const NdArray<float, 4>& coefficients,
                                                    const tul::Affine& affine,
                                                    const NdArray<std::uint8_t, 3>& mask,
                                                    const ShoreBasis& basis, std::uint32_t lmax,
                                                    std::span<const NamedVolume> volumes,
                                                    const tul::Affine& to_caller,
                                                    const ShoreExportOptions& options) {
  // Nothing is built until every shape and degree check passes.
  if (auto checked = check_inputs(coefficients, mask, basis, lmax); !checked) return unexpected(checked.error());
  const std::array<std::size_t, 3> grid{coefficients.shape()[0], coefficients.shape()[1], coefficients.shape()[2]};
  std::vector<Voxel> voxels = kept_voxels(mask);
  // n_sh depends on lmax alone and is the row width of every SH buffer below.
  const std::size_t n_sh = shore_odf_sh_count(lmax);
  note(options, format_message("[shore-tul] coeffs {}, lmax={} (n_sh={}), masked voxels: {}\n",
                               {format_shape(coefficients.shape()), std::to_string(lmax), std::to_string(n_sh),
                                std::to_string(voxels.size())}));

  std::vector<float> rows = project_rows(coefficients, voxels, shore_odf_sh_matrix(basis, lmax), options);

  if (options.global_normalize) {
    // Dividing every coefficient by the largest spread scales every amplitude, and so every
    // clamped spread, by the same positive factor, which makes the largest spread 1. A maximum of
    // 2.5 multiplies the rows by 0.4.
    auto m = global_qa_maximum(rows, n_sh, voxels.size());
    if (!m) return unexpected(m.error());
    if (*m > 0.0f && std::isfinite(*m)) {
      const float f = 1.0f / *m;
      for_each_piece(rows.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) rows[i] *= f;
      });
      const std::string shown = format_fixed(*m, 4);
      note(options, format_message("[shore-tul] global QA normalization: max(QA)={}, scale=1/{}\n", {shown, shown}));
    } else {
      note(options, "[shore-tul] global QA is zero or non-finite; skipping normalization\n");
    }
  }

  // The writer takes the 4 × 4 affine flattened row by row: entry (r, c) lands at r·4 + c.
  std::array<double, 16> affine_rows{};
  for (std::size_t r = 0; r < 4; ++r)
    for (std::size_t c = 0; c < 4; ++c) affine_rows[r * 4 + c] = affine[r][c];
  // The mask's bytes go to the writer in flat order, the same order kept_voxels walked.
  tul::TulStreamWriter writer = tul::new_stream_writer(affine_rows, {grid[0], grid[1], grid[2]},
                                                       std::vector<std::uint8_t>(mask.flat().begin(), mask.flat().end()));
  tul::set_sh_basis(writer, lmax, "tournier07");
  // One row of n_sh floats per masked voxel, in voxel order.
  tul::add_sh_array(writer, options.field_name, le_bytes(rows), n_sh, tul::TulDtype::Float32);

  if (auto added = add_caller_volumes(writer, volumes, grid, voxels); !added) return unexpected(added.error());

  const ShoreExportWork work = shore_export_work(options);
  if (work.anisotropic_power) {
    // Computed from the rows as stored, so a global normalisation by 1/m lowers ln S by 2·ln m
    // before the floor is applied.
    std::vector<float> power(voxels.size());
    for (std::size_t i = 0; i < voxels.size(); ++i)
      power[i] = anisotropic_power_of_row(std::span(rows).subspan(i * n_sh, n_sh), lmax,
                                          options.anisotropic_power_floor);
    tul::add_dpv_array(writer, kShoreAnisotropicPowerName, le_bytes(power), 1, tul::TulDtype::Float32);
  }

  std::optional<std::vector<std::optional<std::array<float, 3>>>> first_directions;
  if (work.peaks || work.axes) {
    // One peak search serves both the fixels and the first directions.
    auto summaries = voxel_peak_summaries(rows, n_sh, lmax, voxels, to_caller, options);
    if (!summaries) return unexpected(summaries.error());
    if (work.peaks) add_peaks(writer, *summaries, work.gfa, options);
    if (work.axes) first_directions = first_directions_of(*summaries);
  }
  // Without fixels written every voxel owns none.
  if (!work.peaks) writer.offsets.resize(voxels.size() + 1, 0);
  // The writer and voxels move into the result; first_directions stays absent unless axes were
  // asked for.
  return ShoreProjection{std::move(writer), std::move(voxels), std::move(first_directions)};
}

}  // namespace orvane
