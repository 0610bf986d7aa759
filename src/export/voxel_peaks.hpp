#pragma once
// What both exports share when turning a voxel's SH series into fixels: the
// FMLS lobe set-up on the 321-vertex hemisphere of the built-in sphere, the
// per-peak lobe "dispersion", the per-voxel peaks with QA and GFA, and the
// little-endian byte form in which arrays reach the stream writer.
#include <array>
#include <cstdint>
#include <string_view>
#include <span>
#include <type_traits>
#include <vector>

#include "core/core_error.hpp"
#include "progress/progress.hpp"
#include "tul/fmls.hpp"
#include "tul/little_endian.hpp"
#include "tul/mrtrix_sh.hpp"
#include "tul/peak_finder.hpp"

namespace orvane {

// Neighbour lists and quadrature weights of the hemisphere vertices; built
// once per export, then only read (segmenters borrow from it, so it must
// outlive them and stay where it is).
struct HemisphereFmlsPlan {
  tul::NeighbourLists neighbours;
  std::vector<float> weights;
};

HemisphereFmlsPlan hemisphere_fmls_plan();

// Mutable per-worker scratch: the segmenter and its vertex-to-lobe table
// (-1: no lobe).
struct HemisphereSegmenter {
  tul::FmlsSegmenter segmenter;
  std::vector<std::int32_t> lobe_of_vertex;
};

HemisphereSegmenter new_hemisphere_segmenter(const HemisphereFmlsPlan& plan);

// Appends one value per peak to `out`: integral / peak of the lobe that the
// peak's nearest hemisphere vertex belongs to, else of the lobe whose peak
// vertex matches the peak best, else NaN when the function has no lobe.
void lobe_dispersion(HemisphereSegmenter& segmenter, std::span<const float> amplitudes,
                     std::span<const tul::Peak> peaks, std::vector<float>& out);

// One masked voxel's fixels (in peak order) and its GFA.
struct VoxelPeakSummary {
  std::vector<std::array<float, 3>> directions;
  std::vector<float> qa;
  std::vector<float> amplitude;
  std::vector<float> dispersion;
  float gfa = 0.0f;
  // The series' coefficients are finite but its values on the sphere, or
  // the float32 sums of their terms that the samples are, leave the float32
  // range: its peaks cannot be had, and the export refuses the voxel.
  bool beyond_single_precision = false;
};

// The generalized fractional anisotropy of a function sampled at evenly
// spread points, √(n Σ(a − ā)² / ((n − 1) Σ a²)): 0 for a constant function,
// and 0 where it is undefined (fewer than two samples, all zero, or a sum
// that is not finite).
float generalized_fractional_anisotropy(std::span<const float> amplitudes);

// The refusal of an ODF whose coefficients are finite but whose values on
// the sphere leave the float32 range, or whose samples, summed term by term
// in float32, do (a sum can pass the largest float32 on its way to a value
// that fits): its peaks cannot be written. `what` names the series ("WM
// FOD"), `voxel` the voxel on the caller's grid.
CoreError beyond_single_precision(std::string_view what, const std::array<std::size_t, 3>& voxel);

// Shared, read-only inputs of `voxel_peaks_and_gfa`.
struct VoxelPeakContext {
  std::span<const float> sh_rows;  // one row of n_sh values per masked voxel
  std::size_t n_sh = 0;
  const tul::ShAmplitudeMatrix* evaluator = nullptr;  // on the finder's vertices, clamping
  std::uint64_t lmax = 0;
  const tul::PeakFinder* finder = nullptr;
  const ProgressReporter* reporter = nullptr;  // optional
};

// Per-worker scratch of `voxel_peaks_and_gfa`.
struct VoxelPeakWorkspace {
  std::vector<float> amplitudes;
  HemisphereSegmenter segmenter;
  tul::PeakScratch scratch;
  std::vector<tul::Peak> peaks;
};

VoxelPeakWorkspace new_voxel_peak_workspace(const HemisphereFmlsPlan& plan, std::size_t n_directions);

VoxelPeakSummary voxel_peaks_and_gfa(const VoxelPeakContext& context, VoxelPeakWorkspace& workspace,
                                     std::size_t voxel);

// Each value's four little-endian bytes, in order.
template <class T>
std::vector<std::uint8_t> values_to_le_bytes(std::span<const T> values) {
  static_assert(sizeof(T) == 4 && (std::is_same_v<T, float> || std::is_same_v<T, std::uint32_t>));
  std::vector<std::uint8_t> bytes(values.size() * 4);
  for (std::size_t i = 0; i < values.size(); ++i) tul::store_le(bytes.data() + 4 * i, values[i]);
  return bytes;
}

}  // namespace orvane
