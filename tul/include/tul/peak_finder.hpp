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
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "tul/fmls.hpp"
#include "tul/sh_basis.hpp"

namespace tul {

namespace sphere_detail {
class JetCache;
}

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
  // The largest angle (radians) from a point of the sphere to the nearest
  // vertex's axis; 0 where the finder does not know it (its mesh need not
  // cover the sphere), and the refined finder then climbs every candidate.
  double cell_radius() const { return cell_radius_; }
  // The tables of the series' gradient and Hessian at the vertices, one
  // per degree, built on first use (thread-safe).
  sphere_detail::JetCache& jets() const { return *jets_; }

 private:
  friend PeakFinder peak_finder_on_hemisphere(PeakFinderParams params);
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
  double cell_radius_ = 0.0;
  std::shared_ptr<sphere_detail::JetCache> jets_;
};

// The per-worker lists of peak finding, reused from call to call.
struct PeakScratch {
  std::vector<std::pair<float, std::uint32_t>> candidates;
  std::vector<std::pair<float, std::uint32_t>> rim_candidates;
  std::vector<Peak> maxima;
  std::vector<std::uint8_t> plateau_region;
  std::vector<std::uint32_t> plateau_queue;
  std::vector<std::uint8_t> started;  // per vertex: 1 where a climb started
  // The vertices whose cell may hold a maximum above the largest reached.
  std::vector<std::pair<float, std::uint32_t>> below_largest;
  // Of the last `find_refined_peaks`: the climbs taken, of them from seeds,
  // and the local maxima of the samples and rim candidates the floor left
  // out.
  std::size_t climbs = 0, seeded = 0, skipped = 0;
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

// The peaks of an ODF found on its SH series: climbs to maxima of the
// series, and the rules applied to the maxima reached, largest first: at
// least the relative threshold of the largest maximum, each the minimum
// separation from those kept before it (of two maxima closer than that the
// larger is the fibre), at most `npeaks` (one at 0). A maximum reached
// twice (two ends within 0.005 rad, the ring a maximum is judged on) is one
// peak at every separation, 0 included.
//
// The climbs start at the local maxima of the samples (positive samples, as
// `find_peaks` finds them), largest first, then at the rim candidates (rim
// samples that are maxima over their neighbours within the half but not
// over those across the rim), when the finder knows its rim. When the
// finder knows its cell radius and the series is a symmetric tournier07
// one, they start too at the seeds, in vertex order, and last at every
// vertex whose cell may hold a maximum above the largest reached so far,
// largest sample first; a start is left out where bounds on the
// coefficients prove that its cell holds no maximum the rules keep other
// than one reached already, whatever the sign of its sample
// (`peak_starts.hpp` says which starts these are, what is proved and what
// is not).
//
// Each climb is `refine_peak`'s. An end whose curvature proves a maximum
// (a negative definite Hessian on the tangent plane whose quadratic model
// puts the maximum well within the ring) keeps the bits of `refine_peak`.
// Any other end is judged on the ring of points 0.005 rad around it and
// carried on to a maximum (`series_maximum.hpp`). A climb that finds no
// higher point (the series is flat there) reaches nothing, and a maximum
// whose value is not positive and finite is none (an ODF beyond single
// precision sets `scratch.overflowed` and has no peak).
void find_refined_peaks(const PeakFinder& finder, std::span<const float> odf, std::span<const float> coefficients,
                        const ShBasisSpec& spec, PeakScratch& scratch, std::vector<Peak>& peaks);
std::vector<Peak> find_refined_peaks(const PeakFinder& finder, std::span<const float> odf,
                                     std::span<const float> coefficients, const ShBasisSpec& spec);

// Which of the starts above a call takes; the tests compare the finder with
// and without each. Without `floor`, no start is left out for its value
// (the bounds' other exclusions stand); `seeds` takes the seeds, `largest`
// the vertices whose cell may hold a maximum above the largest reached.
struct RefineStarts {
  bool floor = true;
  bool seeds = true;
  bool largest = true;
};
void find_refined_peaks(const PeakFinder& finder, std::span<const float> odf, std::span<const float> coefficients,
                        const ShBasisSpec& spec, PeakScratch& scratch, std::vector<Peak>& peaks,
                        RefineStarts starts);

// Peaks of `n_voxels` ODFs stored row after row (n_voxels x vertices).
VoxelPeaks find_peaks_per_voxel(const PeakFinder& finder, std::span<const float> odf_values, std::size_t n_voxels);

}  // namespace tul
