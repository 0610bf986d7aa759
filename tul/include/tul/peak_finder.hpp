#pragma once
// Peaks of ODFs sampled on a triangulated sphere: the local maxima of the
// samples over the mesh (a plateau of equal samples at most one, a constant
// ODF none), sorted by value, thresholded relative to the
// largest sample and accepted greedily while their axes stay apart. Or
// refined: every local maximum of the samples climbed by Newton steps on
// the ODF's SH series to a maximum of the series, and the same rules
// applied to those maxima, so that of two maxima closer than the
// separation the larger is the fibre.
//
// A finder is immutable once built and shared by all worker threads; the
// per-call lists live in a `PeakScratch` that each worker owns, so that
// finding peaks voxel after voxel allocates nothing.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "tul/fmls.hpp"
#include "tul/sh_basis.hpp"

namespace tul {

struct PeakFinderParams {
  // At most this many peaks per ODF (the largest is kept even at 0).
  std::uint64_t npeaks = 5;
  // Candidates below this fraction of the largest are dropped.
  float relative_threshold = 0.5f;
  // Axes closer than this (degrees; a direction and its opposite are one
  // axis) count as one peak.
  float min_separation_deg = 25.0f;
};

struct Peak {
  float value = 0.0f;
  std::array<float, 3> direction{};
};

class PeakFinder {
 public:
  // Builds the mesh neighbourhoods from the faces that lie wholly within
  // `vertices`; other faces are ignored.
  PeakFinder(std::span<const std::array<float, 3>> vertices, std::span<const std::array<std::uint32_t, 3>> faces,
             PeakFinderParams params);
  // Takes vertex i's neighbours from `neighbours[i]` (one list per vertex,
  // each index naming a vertex; a violation is an internal failure).
  PeakFinder(std::span<const std::array<float, 3>> vertices, const NeighbourLists& neighbours,
             PeakFinderParams params);
  // As above, and marks as across the rim every neighbour that no face
  // lying wholly within `vertices` joins to the vertex: the neighbours a
  // mesh cut at the rim of the half would not have.
  PeakFinder(std::span<const std::array<float, 3>> vertices, const NeighbourLists& neighbours,
             std::span<const std::array<std::uint32_t, 3>> faces, PeakFinderParams params);

  std::size_t n_vertices() const { return vertices_.size(); }
  std::span<const std::array<float, 3>> vertices() const { return vertices_; }
  // The vertices sharing a face edge with vertex i, without duplicates.
  std::span<const std::uint32_t> neighbours(std::size_t i) const;
  // One flag per entry of `neighbours(i)`: 1 where that neighbour lies
  // across the rim (always 0 unless the finder was built with the faces of
  // a cut mesh).
  std::span<const std::uint8_t> across_rim(std::size_t i) const;
  // The vertices with a neighbour across the rim, ascending.
  std::span<const std::uint32_t> rim_vertices() const { return rim_vertices_; }
  // Every vertex's neighbours in rows of one width, `row_width()`: a row
  // shorter than the widest repeats its first neighbour, which decides no
  // comparison it has not decided already. Empty when some vertex has no
  // neighbour.
  std::size_t row_width() const { return row_width_; }
  std::span<const std::uint32_t> neighbour_rows() const { return neighbour_rows_; }
  const PeakFinderParams& params() const { return params_; }
  float cos_min_separation() const { return cos_min_separation_; }

 private:
  void fill_neighbour_rows();
  std::vector<std::array<float, 3>> vertices_;
  // Neighbour lists in compressed rows: vertex i's are
  // neighbour_index_[neighbour_offset_[i] .. neighbour_offset_[i+1]).
  std::vector<std::size_t> neighbour_offset_;
  std::vector<std::uint32_t> neighbour_index_;
  std::vector<std::uint8_t> across_rim_;  // parallel to neighbour_index_
  std::vector<std::uint32_t> rim_vertices_;
  std::size_t row_width_ = 0;
  std::vector<std::uint32_t> neighbour_rows_;
  PeakFinderParams params_;
  float cos_min_separation_ = 0.0f;
};

// The per-worker lists of peak finding, reused from call to call.
struct PeakScratch {
  std::vector<std::pair<float, std::uint32_t>> candidates;
  std::vector<std::pair<float, std::uint32_t>> rim_candidates;
  std::vector<Peak> maxima;
  std::vector<std::uint8_t> plateau_region;
  std::vector<std::uint32_t> plateau_queue;
  // Set by `find_refined_peaks` when the ODF lies beyond single precision:
  // a maximum's value is +inf as a float, or a sample is not finite though
  // every coefficient is. The ODF then has no peak; the caller says so.
  bool overflowed = false;
};

// The peaks of many ODFs in compressed rows: ODF i's peaks are entries
// offsets[i] .. offsets[i+1] - 1 of `directions` and `values`.
struct VoxelPeaks {
  std::vector<std::uint32_t> offsets;
  std::vector<std::array<float, 3>> directions;
  std::vector<float> values;
};

PeakFinder new_peak_finder(std::span<const std::array<float, 3>> vertices,
                           std::span<const std::array<std::uint32_t, 3>> faces, PeakFinderParams params);

// A finder over the built-in sphere's hemisphere (its first 321 vertices)
// whose neighbourhoods are those of the whole sphere, folded onto the half
// (`fold_hemisphere_adjacency`): the ODF is antipodally symmetric, so a rim
// vertex is a maximum only when it is not below the antipodes of its
// neighbours across the rim either.
PeakFinder peak_finder_on_hemisphere(PeakFinderParams params);

// The process-wide finder on the hemisphere with the default parameters,
// built once on first use.
const PeakFinder& default_peak_finder();

// Peaks of one ODF (one sample per finder vertex), largest first, into
// `peaks` (cleared first). An ODF of the wrong length is an internal failure.
void find_peaks(const PeakFinder& finder, std::span<const float> odf, PeakScratch& scratch, std::vector<Peak>& peaks);
std::vector<Peak> find_peaks(const PeakFinder& finder, std::span<const float> odf);

// Climbs from `direction` to the nearby maximum of the SH series: Newton
// steps along the gradient on the tangent plane, at most 0.2 rad each and
// halved while their end would lie lower, until a step is shorter than 1e-4
// rad. Returns the unit direction reached and
// the series value before the last step; when 50 steps do not settle, the
// normalised starting direction and the value there.
std::pair<std::array<float, 3>, float> refine_peak(const std::array<float, 3>& direction,
                                                   std::span<const float> coefficients, const ShBasisSpec& spec);

// The peaks of an ODF found on its SH series: every local maximum of the
// samples (as `find_peaks` finds them, whatever its value) is climbed to a
// maximum of the series, and the rules are applied to the maxima reached,
// largest first: at least the relative threshold of the largest maximum,
// each the minimum separation from those kept before it (of two maxima
// closer than that the larger is the fibre), at most `npeaks` (one at 0).
// Every peak returned is a maximum: a climb that stalls (a saddle, a
// plateau), runs out of steps or settles where the series is not a maximum
// goes on from a higher point beside its end; one that finds no higher
// point (the series is flat there) reaches nothing, and a maximum whose
// value is not positive and finite is none (an ODF beyond single
// precision sets `scratch.overflowed` and has no peak). A maximum reached
// twice (two ends within 0.005 rad, the ring a maximum is judged on) is one
// peak at every separation, 0 included. A climb's end that the series'
// curvature proves a maximum keeps the bits of `refine_peak`; any other (a
// saddle, a ridge, a point by a pole) is carried on to a maximum by an
// ascent whose every step rises, until a Newton step is shorter than
// 1e-7 rad, and judged on the ring of samples around it.
//
// A maximum of the series can lie between the samples near the rim with no
// sample a maximum over its neighbours on the whole sphere: the lobe shows
// only as a shoulder, a sample that is a maximum over its neighbours within
// the half but not over those across the rim. When the finder knows its rim
// (`peak_finder_on_hemisphere`), each such rim candidate is climbed too and
// its maximum ranked with the others. A maximum with neither kind of sample
// leading to it is not found.
void find_refined_peaks(const PeakFinder& finder, std::span<const float> odf, std::span<const float> coefficients,
                        const ShBasisSpec& spec, PeakScratch& scratch, std::vector<Peak>& peaks);
std::vector<Peak> find_refined_peaks(const PeakFinder& finder, std::span<const float> odf,
                                     std::span<const float> coefficients, const ShBasisSpec& spec);

// Peaks of `n_voxels` ODFs stored row after row (n_voxels x vertices).
VoxelPeaks find_peaks_per_voxel(const PeakFinder& finder, std::span<const float> odf_values, std::size_t n_voxels);

}  // namespace tul
