/*
 * Prepares the hemisphere FMLS set-up once per export, hands each worker its own segmenter and
 * scratch, and turns one voxel's SH row into peaks with QA, amplitude, lobe dispersion and GFA.
 * hemisphere_fmls_plan builds neighbour lists and quadrature weights that
 * new_hemisphere_segmenter's segmenters borrow, so the plan must outlive them. voxel_peaks_and_gfa
 * samples the row on the evaluator's directions, takes the GFA and minimum from those samples,
 * asks the finder for refined peaks, and then has lobe_dispersion match each peak to a lobe. The
 * workspace's amplitudes, lobe table and peaks are overwritten on each call.
 */
#include "export/voxel_peaks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/format.hpp"
#include "core/internal_failure.hpp"
#include "tul/formats/dsistudio_odf8.hpp"
#include "tul/sphere_quadrature.hpp"

namespace orvane {

namespace {

// hemisphere() takes this many leading vertices of the built-in sphere; the quadrature weights and
// each segmenter's lobe table are sized by it too.
constexpr std::size_t kHemisphereVertices = 321;
// The largest even order whose coefficient count fits the hemisphere.
constexpr std::uint64_t kQuadratureOrder = 22;

std::span<const std::array<float, 3>> hemisphere() {
  return tul::builtin_odf8_vertices().first(kHemisphereVertices);
}

float abs_dot(const std::array<float, 3>& a, const std::array<float, 3>& b) {
  return std::abs(a[0] * b[0] + a[1] * b[1] + a[2] * b[2]);
}

}  // namespace

HemisphereFmlsPlan hemisphere_fmls_plan() {
  HemisphereFmlsPlan plan;
  // Adjacency comes from the full sphere's faces folded onto the hemisphere, while the basis and
  // the weights use only the hemisphere's vertices.
  plan.neighbours = tul::fold_hemisphere_adjacency(tul::builtin_odf8_vertices(), tul::builtin_odf8_faces());
  const tul::ShMatrix basis = tul::tournier07_basis_matrix(hemisphere(), kQuadratureOrder);
  auto weights = tul::sphere_quadrature_weights(kHemisphereVertices, static_cast<std::size_t>(basis.cols()),
                                                std::span<const float>(basis.data(), basis.size()));
  // When the basis yields no quadrature weights, equal weights for the 321 vertices stand in, so a
  // plan is always returned.
  plan.weights = weights ? std::move(*weights) : tul::uniform_sphere_weights(kHemisphereVertices);
  return plan;
}

HemisphereSegmenter new_hemisphere_segmenter(const HemisphereFmlsPlan& plan) {
  return HemisphereSegmenter{
      tul::new_fmls_segmenter(hemisphere(), plan.neighbours, plan.weights,
                              tul::FmlsParams{.integral_threshold = 0.0f, .peak_threshold = 0.0f, .merge_ratio = 1.0f}),
      std::vector<std::int32_t>(kHemisphereVertices, -1)};
}

void lobe_dispersion(HemisphereSegmenter& segmenter, std::span<const float> amplitudes,
                     std::span<const tul::Peak> peaks, std::vector<float>& out) {
  // With no peaks, nothing is segmented and `out` is left unchanged.
  if (peaks.empty()) return;
  const std::span<const tul::FmlsLobe> lobes = segmenter.segmenter.segment(amplitudes);
  std::vector<std::int32_t>& table = segmenter.lobe_of_vertex;
  // Reset on every call: entries left from the previous voxel would name lobes that no longer
  // exist.
  std::fill(table.begin(), table.end(), -1);
  for (std::size_t k = 0; k < lobes.size(); ++k) {
    for (std::size_t v : lobes[k].direction_indices) {
      require(v < table.size(), "lobe direction outside the hemisphere");
      table[v] = static_cast<std::int32_t>(k);
    }
  }
  const auto vertices = hemisphere();
  const auto ratio = [&](std::size_t k) { return lobes[k].integral / lobes[k].peak; };
  for (const tul::Peak& peak : peaks) {
    // The first of equal values wins, and a NaN product never does.
    std::size_t nearest = 0;
    float best = abs_dot(vertices[0], peak.direction);
    for (std::size_t v = 1; v < vertices.size(); ++v) {
      const float d = abs_dot(vertices[v], peak.direction);
      // Strict `>` keeps the first of equal maxima; a NaN best is replaced by the first non-NaN
      // value, and a NaN `d` never wins. Vertex 0 NaN, vertex 1 at 0.5: nearest becomes 1.
      if (d > best || (std::isnan(best) && !std::isnan(d))) best = d, nearest = v;
    }
    if (table[nearest] >= 0) {
      out.push_back(ratio(static_cast<std::size_t>(table[nearest])));
    } else if (!lobes.empty()) {
      std::size_t chosen = 0;
      float chosen_dot = abs_dot(vertices[lobes[0].peak_direction], peak.direction);
      for (std::size_t k = 1; k < lobes.size(); ++k) {
        const float d = abs_dot(vertices[lobes[k].peak_direction], peak.direction);
        if (d >= chosen_dot) chosen_dot = d, chosen = k;
      }
      out.push_back(ratio(chosen));
    } else {
      // Every branch appends exactly one value, so `out` grows by one per peak even without lobes.
      out.push_back(std::numeric_limits<float>::quiet_NaN());
    }
  }
}

VoxelPeakWorkspace new_voxel_peak_workspace(const HemisphereFmlsPlan& plan, std::size_t n_directions) {
  return VoxelPeakWorkspace{std::vector<float>(n_directions, 0.0f), new_hemisphere_segmenter(plan), {}, {}};
}

float generalized_fractional_anisotropy(std::span<const float> amplitudes) {
  const std::size_t count = amplitudes.size();
  // With fewer than two samples the `n - 1` in the formula would be zero or negative.
  if (count < 2) return 0.0f;
  // Sums of float32 values in double. A constant ODF (an isotropic voxel),
  // whose GFA must come out 0, sums exactly: every partial sum is k times
  // one 24-bit significand, which a double holds for k below 2^29, so the
  // mean is that amplitude and every deviation from it is 0. Other ODFs
  // get the rounding of a double sum. The spread is taken about the mean
  // (two passes), never as a difference of two sums, which would cancel
  // for a nearly constant ODF.
  double sum = 0.0;
  for (float a : amplitudes) sum += static_cast<double>(a);
  const double n = static_cast<double>(count);
  const double mean = sum / n;
  double spread = 0.0, square_sum = 0.0;
  for (float a : amplitudes) {
    const double value = static_cast<double>(a);
    spread += (value - mean) * (value - mean);
    square_sum += value * value;
  }
  // `!(square_sum > 0.0)` also catches NaN; all-zero or overflowing sums give 0.
  if (!(square_sum > 0.0) || !std::isfinite(square_sum)) return 0.0f;
  // Samples {1, 0}: n = 2, mean 0.5, spread 0.5, square_sum 1, so √(2·0.5 / (1·1)) = 1.
  return static_cast<float>(std::sqrt(n * spread / ((n - 1.0) * square_sum)));
}

VoxelPeakSummary voxel_peaks_and_gfa(const VoxelPeakContext& context, VoxelPeakWorkspace& workspace,
                                     std::size_t voxel) {
  require(context.evaluator != nullptr && context.finder != nullptr, "voxel peak context is incomplete");
  const std::size_t begin = voxel * context.n_sh;
  // The row count guards the offset before it is used; max(…, 1) avoids dividing by zero when n_sh
  // is 0. With 30 values and n_sh 15, voxel 2 gives begin 30 and is refused.
  require(voxel < context.sh_rows.size() / std::max<std::size_t>(context.n_sh, 1) &&
              begin + context.n_sh <= context.sh_rows.size(),
          "SH row outside the row buffer");
  const std::span<const float> row = context.sh_rows.subspan(begin, context.n_sh);
  std::vector<float>& amplitudes = workspace.amplitudes;
  // Sized by the evaluator, whatever count the workspace was made with.
  amplitudes.resize(static_cast<std::size_t>(context.evaluator->n_directions()));
  tul::apply_sh_matrix(*context.evaluator, row, amplitudes);

  // The smallest sample is the baseline subtracted from each peak value for QA.
  float a_min = std::numeric_limits<float>::infinity();
  for (float a : amplitudes) {
    if (a < a_min) a_min = a;
  }
  VoxelPeakSummary summary;
  summary.gfa = generalized_fractional_anisotropy(amplitudes);

  // The finder refines peaks against the row as a Tournier07 series, neither full nor legacy, up
  // to the context's lmax.
  const tul::ShBasisSpec spec{.kind = tul::ShBasisKind::Tournier07, .full_basis = false, .legacy = false,
                              .lmax = context.lmax};
  tul::find_refined_peaks(*context.finder, amplitudes, row, spec, workspace.scratch, workspace.peaks);
  const std::size_t count = workspace.peaks.size();
  summary.dispersion.reserve(count);
  lobe_dispersion(workspace.segmenter, amplitudes, workspace.peaks, summary.dispersion);
  summary.directions.reserve(count);
  summary.qa.reserve(count);
  summary.amplitude.reserve(count);
  for (const tul::Peak& peak : workspace.peaks) {
    summary.directions.push_back(peak.direction);
    const float difference = peak.value - a_min;
    // Peak 0.8 with minimum 0.1 gives QA 0.7; a peak at or below the minimum gives 0.
    summary.qa.push_back(difference > 0.0f ? difference : 0.0f);
    summary.amplitude.push_back(peak.value);
  }
  // Set from the finder's scratch; callers that see it refuse the voxel with
  // beyond_single_precision.
  summary.beyond_single_precision = workspace.scratch.overflowed;
  if (context.reporter) context.reporter->add_done();
  return summary;
}

CoreError beyond_single_precision(std::string_view what, const std::array<std::size_t, 3>& voxel) {
  return CoreError::other(format_message(
      "the {} of voxel ({}, {}, {}) exceeds the float32 range on the sphere: its values there, or the float32 "
      "sums of their terms, leave [-3.40282e+38, 3.40282e+38], so its peaks cannot be written; scale it down",
      {std::string(what), std::to_string(voxel[0]), std::to_string(voxel[1]), std::to_string(voxel[2])}));
}

}  // namespace orvane
