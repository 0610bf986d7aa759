#include "tul/peak_finder.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>

#include "tul/formats/dsistudio_odf8.hpp"
#include "tul/internal_failure.hpp"
#include "tul/mrtrix_sh.hpp"
#include "tul/numbers.hpp"
#include "peak_starts.hpp"
#include "series_maximum.hpp"
#include "unit_directions.hpp"
#include "tul/ring_probe.hpp"

namespace tul {
namespace {

// Two climbs that end closer than the ring a maximum is judged on (the
// cosine of 0.005 rad, in single precision as the directions are) ended at
// one maximum, whatever the separation: at separation 0 too, where no
// axial cosine passes the separation test. Every climb ends at a maximum
// the ring judges, so no other pair of ends is one maximum.
const float kCosOneMaximum = static_cast<float>(std::cos(sphere_detail::kRingRadius));

// A climb whose end's ring rises goes on by the ascent at most this many
// times: from the end by steps of at most half the ring's radius, then from
// the ring's highest point by the climbs' longest steps.
constexpr int kMostRingRestarts = 8;
constexpr double kPolishStep = 0.5 * sphere_detail::kRingRadius;

// The share of the series' magnitude by which the ring must provably lie
// below an end, for the rounding of the evaluations that judge it.
constexpr double kRingMargin = 1e-12;

// A seed whose quadratic model puts its maximum this close to a maximum
// already reached (the cosine of 5 degrees) lists its end only when it is
// a maximum not reached yet.
const double kCosSeedNear = std::cos(5.0 * kPi / 180.0);

// The IEEE total order of single-precision numbers as a signed integer key.
inline std::int32_t total_order_key(float x) {
  const auto bits = std::bit_cast<std::int32_t>(x);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// Largest first in the total order; equal values keep ascending vertex order.
bool larger_first(const std::pair<float, std::uint32_t>& a, const std::pair<float, std::uint32_t>& b) {
  const std::int32_t ka = total_order_key(a.first);
  const std::int32_t kb = total_order_key(b.first);
  return ka > kb || (ka == kb && a.second < b.second);
}

// |d . e| in single precision, axial: opposite directions are one axis.
inline float axial_cosine(const std::array<float, 3>& d, const std::array<float, 3>& e) {
  return std::fabs((d[0] * e[0] + d[1] * e[1]) + d[2] * e[2]);
}

// Whether two climbs' ends are one fibre: closer than the separation, or
// at one maximum.
inline bool one_fibre(const std::array<float, 3>& d, const std::array<float, 3>& e, float cos_separation) {
  const float c = axial_cosine(d, e);
  return c > cos_separation || c >= kCosOneMaximum;
}

}  // namespace

namespace {

// Each vertex's neighbours along the edges of the faces that lie wholly
// within `n` vertices, without duplicates, in the order the faces give them.
NeighbourLists face_neighbours(std::size_t n, std::span<const std::array<std::uint32_t, 3>> faces) {
  NeighbourLists sets(n);
  const auto link = [&](std::uint32_t a, std::uint32_t b) {
    auto& set = sets[a];
    if (std::find(set.begin(), set.end(), b) == set.end()) set.push_back(b);
  };
  for (const auto& face : faces) {
    if (face[0] >= n || face[1] >= n || face[2] >= n) continue;
    for (std::size_t e = 0; e < 3; ++e) {
      const std::uint32_t a = face[e];
      const std::uint32_t b = face[(e + 1) % 3];
      link(a, b);
      link(b, a);
    }
  }
  return sets;
}

}  // namespace

PeakFinder::PeakFinder(std::span<const std::array<float, 3>> vertices,
                       std::span<const std::array<std::uint32_t, 3>> faces, PeakFinderParams params)
    : PeakFinder(vertices, face_neighbours(vertices.size(), faces), params) {}

PeakFinder::PeakFinder(std::span<const std::array<float, 3>> vertices, const NeighbourLists& neighbours,
                       PeakFinderParams params)
    : vertices_(vertices.begin(), vertices.end()), params_(params) {
  const std::size_t n = vertices.size();
  require(n <= std::numeric_limits<std::uint32_t>::max(), "too many sphere vertices for a peak finder");
  require(neighbours.size() == n, "a peak finder needs one neighbour list per vertex");
  neighbour_offset_.reserve(n + 1);
  neighbour_offset_.push_back(0);
  for (const auto& list : neighbours) {
    for (const std::size_t j : list) {
      require(j < n, "a neighbour index names no vertex");
      neighbour_index_.push_back(static_cast<std::uint32_t>(j));
    }
    neighbour_offset_.push_back(neighbour_index_.size());
  }
  across_rim_.assign(neighbour_index_.size(), 0);
  cos_min_separation_ = std::cos(params.min_separation_deg * kRadiansPerDegreeF);
  jets_ = std::make_shared<sphere_detail::JetCache>();
  fill_neighbour_rows();
}

PeakFinder::PeakFinder(std::span<const std::array<float, 3>> vertices, const NeighbourLists& neighbours,
                       std::span<const std::array<std::uint32_t, 3>> faces, PeakFinderParams params)
    : PeakFinder(vertices, neighbours, params) {
  const std::size_t n = vertices.size();
  std::vector<std::vector<std::uint32_t>> within(n);
  for (const auto& face : faces) {
    if (face[0] >= n || face[1] >= n || face[2] >= n) continue;
    for (std::size_t e = 0; e < 3; ++e) {
      within[face[e]].push_back(face[(e + 1) % 3]);
      within[face[(e + 1) % 3]].push_back(face[e]);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    bool rim = false;
    for (std::size_t k = neighbour_offset_[i]; k < neighbour_offset_[i + 1]; ++k) {
      const auto& joined = within[i];
      const bool across = std::find(joined.begin(), joined.end(), neighbour_index_[k]) == joined.end();
      across_rim_[k] = across ? 1 : 0;
      rim |= across;
    }
    if (rim) rim_vertices_.push_back(static_cast<std::uint32_t>(i));
  }
}

void PeakFinder::fill_neighbour_rows() {
  const std::size_t n = vertices_.size();
  std::size_t width = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t count = neighbour_offset_[i + 1] - neighbour_offset_[i];
    if (count == 0) return;
    width = std::max(width, count);
  }
  row_width_ = width;
  neighbour_rows_.reserve(n * width);
  for (std::size_t i = 0; i < n; ++i) {
    const auto list = neighbours(i);
    neighbour_rows_.insert(neighbour_rows_.end(), list.begin(), list.end());
    neighbour_rows_.insert(neighbour_rows_.end(), width - list.size(), list.front());
  }
}

std::span<const std::uint8_t> PeakFinder::across_rim(std::size_t i) const {
  require(i < vertices_.size(), "vertex index out of range");
  return std::span<const std::uint8_t>(across_rim_.data() + neighbour_offset_[i],
                                       neighbour_offset_[i + 1] - neighbour_offset_[i]);
}

std::span<const std::uint32_t> PeakFinder::neighbours(std::size_t i) const {
  require(i < vertices_.size(), "vertex index out of range");
  return std::span<const std::uint32_t>(neighbour_index_.data() + neighbour_offset_[i],
                                        neighbour_offset_[i + 1] - neighbour_offset_[i]);
}

PeakFinder new_peak_finder(std::span<const std::array<float, 3>> vertices,
                           std::span<const std::array<std::uint32_t, 3>> faces, PeakFinderParams params) {
  return PeakFinder(vertices, faces, params);
}

PeakFinder peak_finder_on_hemisphere(PeakFinderParams params) {
  const std::span<const SphereVertex> vertices = builtin_odf8_vertices();
  const std::span<const SphereFace> faces = builtin_odf8_faces();
  PeakFinder finder(vertices.first(vertices.size() / 2), fold_hemisphere_adjacency(vertices, faces), faces, params);
  // The whole sphere's triangles bound the cells; a point's nearest vertex
  // or its antipode is one of the half's, at the same axial angle.
  static const double radius = sphere_detail::cell_radius(vertices, faces);
  finder.cell_radius_ = radius;
  // Every finder on the half has the same vertices, and so the same tables.
  static const std::shared_ptr<sphere_detail::JetCache> jets = std::make_shared<sphere_detail::JetCache>();
  finder.jets_ = jets;
  return finder;
}

const PeakFinder& default_peak_finder() {
  static const PeakFinder finder = peak_finder_on_hemisphere(PeakFinderParams{});
  return finder;
}

namespace {

// Equal samples side by side form a plateau, and each of its samples passes
// the neighbour test. A plateau is one maximum when no sample around it is
// higher, and gives one candidate, its lowest vertex; it is none when a
// higher sample touches it or when it covers every vertex (a constant ODF
// has no peak).
void keep_one_per_plateau(const PeakFinder& finder, std::span<const float> odf, PeakScratch& scratch,
                          std::vector<std::pair<float, std::uint32_t>>& candidates) {
  const auto on_plateau = [&](const std::pair<float, std::uint32_t>& c) {
    const auto neighbours = finder.neighbours(c.second);
    return std::any_of(neighbours.begin(), neighbours.end(), [&](std::uint32_t g) { return odf[g] == c.first; });
  };
  if (std::none_of(candidates.begin(), candidates.end(), on_plateau)) return;

  const std::size_t n = finder.n_vertices();
  auto& region = scratch.plateau_region;  // 0 unvisited, 1 kept, 2 dropped
  auto& queue = scratch.plateau_queue;
  region.assign(n, 0);
  for (const auto& [value, index] : candidates) {
    if (region[index] != 0 || !on_plateau({value, index})) continue;
    // Gather the plateau around this vertex.
    queue.assign(1, index);
    region[index] = 2;
    bool maximum = true;
    for (std::size_t k = 0; k < queue.size(); ++k) {
      for (const std::uint32_t g : finder.neighbours(queue[k])) {
        if (odf[g] == value) {
          if (region[g] == 0) {
            region[g] = 2;
            queue.push_back(g);
          }
        } else if (!(odf[g] < value)) {
          maximum = false;
        }
      }
    }
    if (maximum && queue.size() < n) region[*std::min_element(queue.begin(), queue.end())] = 1;
  }
  std::erase_if(candidates, [&](const auto& c) { return region[c.second] == 2; });
}

// The candidates of `find_peaks`. Every neighbour is compared, without an
// early exit: the outcome of each comparison is unpredictable, the count of
// them is not. With the neighbours in rows of a width known here, the
// comparisons of a vertex are one straight run.
template <std::size_t Width>
void local_maxima(const PeakFinder& finder, std::span<const float> odf,
                  std::vector<std::pair<float, std::uint32_t>>& candidates) {
  const std::size_t n = finder.n_vertices();
  if constexpr (Width == 0) {
    for (std::size_t i = 0; i < n; ++i) {
      const float v = odf[i];
      if (v <= 0.0f) continue;
      bool maximum = true;
      for (const std::uint32_t g : finder.neighbours(i)) maximum &= v >= odf[g];
      if (maximum) candidates.emplace_back(v, static_cast<std::uint32_t>(i));
    }
  } else {
    const std::uint32_t* row = finder.neighbour_rows().data();
    const float* values = odf.data();
    for (std::size_t i = 0; i < n; ++i, row += Width) {
      const float v = values[i];
      if (v <= 0.0f) continue;
      bool maximum = true;
      for (std::size_t k = 0; k < Width; ++k) maximum &= v >= values[row[k]];
      if (maximum) candidates.emplace_back(v, static_cast<std::uint32_t>(i));
    }
  }
}

// The mesh's local maxima of `odf` into `scratch.candidates`, largest
// first: positive samples not below any neighbour, one per plateau at most;
// a NaN sample or a NaN neighbour gives none (every comparison with NaN is
// false). Equal values keep ascending vertex
// order, which the index tie-break gives without a stable sort.
void mesh_maxima(const PeakFinder& finder, std::span<const float> odf, PeakScratch& scratch) {
  require(odf.size() == finder.n_vertices(), "ODF length must match number of sphere vertices");
  auto& candidates = scratch.candidates;
  candidates.clear();
  switch (finder.row_width()) {
    case 6:  // the built-in sphere's
      local_maxima<6>(finder, odf, candidates);
      break;
    default:
      local_maxima<0>(finder, odf, candidates);
  }
  keep_one_per_plateau(finder, odf, scratch, candidates);
  std::sort(candidates.begin(), candidates.end(), larger_first);
}

}  // namespace

void find_peaks(const PeakFinder& finder, std::span<const float> odf, PeakScratch& scratch, std::vector<Peak>& peaks) {
  mesh_maxima(finder, odf, scratch);
  peaks.clear();
  const auto& candidates = scratch.candidates;
  if (candidates.empty()) return;

  const PeakFinderParams& params = finder.params();
  const float threshold = params.relative_threshold * candidates.front().first;
  const float cos_separation = finder.cos_min_separation();
  const auto vertices = finder.vertices();
  for (const auto& [value, index] : candidates) {
    if (!(value >= threshold)) continue;
    const auto& d = vertices[index];
    const bool too_close = std::any_of(peaks.begin(), peaks.end(), [&](const Peak& accepted) {
      return axial_cosine(d, accepted.direction) > cos_separation;
    });
    if (too_close) continue;
    peaks.push_back(Peak{value, d});
    if (peaks.size() >= params.npeaks) break;
  }
}

std::vector<Peak> find_peaks(const PeakFinder& finder, std::span<const float> odf) {
  PeakScratch scratch;
  std::vector<Peak> peaks;
  find_peaks(finder, odf, scratch, peaks);
  return peaks;
}

namespace {

// The rim candidates of `odf`, largest first: positive samples not below
// any neighbour within the half but below one across the rim (a NaN sample
// is none).
void rim_candidates(const PeakFinder& finder, std::span<const float> odf,
                    std::vector<std::pair<float, std::uint32_t>>& out) {
  out.clear();
  for (const std::uint32_t i : finder.rim_vertices()) {
    const float v = odf[i];
    if (v <= 0.0f) continue;
    const auto neighbours = finder.neighbours(i);
    const auto across = finder.across_rim(i);
    bool within = true, everywhere = true;
    for (std::size_t k = 0; k < neighbours.size(); ++k) {
      const bool not_below = v >= odf[neighbours[k]];
      everywhere &= not_below;
      if (across[k] == 0) within &= not_below;
    }
    if (within && !everywhere) out.emplace_back(v, i);
  }
  std::sort(out.begin(), out.end(), larger_first);
}

bool usable(float value) { return value > 0.0f && std::isfinite(value); }

// Ranks `maxima` largest first; equal values keep their order.
void rank_largest_first(std::vector<Peak>& maxima) {
  // An insertion sort: stable, allocation-free, and the lists are short.
  for (std::size_t i = 1; i < maxima.size(); ++i) {
    const Peak peak = maxima[i];
    std::size_t j = i;
    for (; j > 0 && total_order_key(maxima[j - 1].value) < total_order_key(peak.value); --j) maxima[j] = maxima[j - 1];
    maxima[j] = peak;
  }
}

// Keeps, in the order of `maxima`, each one whose axis lies the minimum
// separation from every one kept before it and is not at the same maximum,
// at most `cap`.
void keep_apart(std::span<const Peak> maxima, float cos_separation, std::size_t cap, std::vector<Peak>& out) {
  out.clear();
  for (const Peak& peak : maxima) {
    if (out.size() >= cap) break;
    const bool apart = std::none_of(out.begin(), out.end(), [&](const Peak& kept) {
      return one_fibre(peak.direction, kept.direction, cos_separation);
    });
    if (apart) out.push_back(peak);
  }
}

}  // namespace

std::pair<std::array<float, 3>, float> refine_peak(const std::array<float, 3>& direction,
                                                   std::span<const float> coefficients, const ShBasisSpec& spec) {
  const sphere_detail::Climb reached = sphere_detail::climb(direction, coefficients, spec);
  return {reached.direction, reached.value};
}

void find_refined_peaks(const PeakFinder& finder, std::span<const float> odf, std::span<const float> coefficients,
                        const ShBasisSpec& spec, PeakScratch& scratch, std::vector<Peak>& peaks) {
  find_refined_peaks(finder, odf, coefficients, spec, scratch, peaks, RefineStarts{});
}

namespace {

// Whether the bounds of `peak_starts.hpp` apply: the finder knows its
// cells, and the series is one whose bounds it proves.
bool bounded(const PeakFinder& finder, std::span<const float> coefficients, const ShBasisSpec& spec) {
  return finder.cell_radius() > 0.0 && spec.kind == ShBasisKind::Tournier07 && !spec.full_basis &&
         coefficients.size() >= tournier07_coefficient_count(spec.lmax);
}

// The climbs of `find_refined_peaks` from its starts (`peak_starts.hpp`),
// each maximum reached into `scratch.maxima`.
class StartClimbs {
 public:
  StartClimbs(const PeakFinder& finder, std::span<const float> odf, std::span<const float> coefficients,
              const ShBasisSpec& spec, PeakScratch& scratch, RefineStarts starts)
      : finder_(finder),
        odf_(odf),
        coefficients_(coefficients),
        spec_(spec),
        scratch_(scratch),
        bounded_(bounded(finder, coefficients, spec)),
        starts_(starts),
        floored_(starts.floor && bounded_),
        radius_(finder.cell_radius()),
        threshold_(finder.params().relative_threshold) {
    if (bounded_) {
      bounds_ = sphere_detail::series_bounds(coefficients, spec.lmax);
      error_ = sphere_detail::jet_error(bounds_);
    }
    scratch.started.assign(finder.n_vertices(), 0);
  }

  void run() {
    climb_list(scratch_.candidates);
    if (!finder_.rim_vertices().empty()) {
      rim_candidates(finder_, odf_, scratch_.rim_candidates);
      climb_list(scratch_.rim_candidates);
    }
    if (!bounded_ || !(bounds_.curvature_bound > 0.0)) return;  // a constant series has no maximum
    if (starts_.seeds) climb_seeds();
    if (starts_.largest) climb_below_largest();
  }

 private:
  // Climbs from vertex `vertex`. With `drop_reached`, an end at a maximum
  // already reached (within the ring) is not listed again, so that those
  // starts change no peak unless they reach a maximum the others did not.
  // An end is listed only where its ring lies below it at every one of
  // the fine ring's bearings; otherwise the climb goes on by the ascent.
  void climb_from(std::uint32_t vertex, bool drop_reached) {
    scratch_.started[vertex] = 1;
    ++scratch_.climbs;
    auto reached = sphere_detail::climb_to_maximum(finder_.vertices()[vertex], coefficients_, spec_);
    bool polished = false;
    for (int restart = 0;; ++restart) {
      if (!reached) return;
      if (reached->value == std::numeric_limits<float>::infinity()) scratch_.overflowed = true;
      if (!usable(reached->value)) return;
      const auto& maxima = scratch_.maxima;
      const auto same = [&](const Peak& m) { return axial_cosine(m.direction, reached->direction) >= kCosOneMaximum; };
      if (drop_reached && std::any_of(maxima.begin(), maxima.end(), same)) return;
      const sphere_detail::RingProbe probe = judged_ring(*reached);
      if (probe.below) {
        scratch_.maxima.push_back(Peak{reached->value, reached->direction});
        largest_ = std::max(largest_, static_cast<double>(reached->value));
        return;
      }
      if (restart == kMostRingRestarts) return;
      // The ascent steps by the series' quadratic model until a Newton step
      // is shorter than 1e-7 rad. From the end first, by steps within the
      // ring: an end a little aside of a small maximum, whose ring reaches
      // past the maximum's own to a rising slope, is carried onto that
      // maximum (a longer step would leave it for the slope). From the
      // ring's highest point where the maximum itself has a rising ring (a
      // step on a ridge): the ascent goes on along the ridge.
      if (!polished) {
        reached = sphere_detail::ascend_to_maximum(reached->end, coefficients_, spec_, kPolishStep);
        polished = true;
      } else {
        if (!probe.highest_above) return;  // a level ring: the series is flat there
        reached = sphere_detail::ascend_to_maximum(*probe.highest_above, coefficients_, spec_,
                                                   sphere_detail::kLongestStep);
      }
    }
  }

  // The fine ring around a climb's written direction: below it where the
  // bounds prove so, else as probed at its bearings.
  sphere_detail::RingProbe judged_ring(const sphere_detail::Climb& c) const {
    if (bounded_ && sphere_detail::ring_below_by_bounds(c, bounds_.third_bound, kRingMargin * bounds_.magnitude)) {
      return sphere_detail::RingProbe{};
    }
    std::array<double, 3> written = {c.direction[0], c.direction[1], c.direction[2]};
    sphere_detail::normalise(written);
    return sphere_detail::probe_fine_ring(written, coefficients_, spec_);
  }

  // The threshold of the largest maximum reached so far (see
  // `peak_starts.hpp`); 0 before any.
  double floor() const { return threshold_ * sphere_detail::below_reached(largest_); }

  bool sample_excluded(float sample, double floor) const {
    return floored_ && sphere_detail::sample_excludes(sample, bounds_, radius_, floor);
  }

  void climb_list(const std::vector<std::pair<float, std::uint32_t>>& list) {
    for (std::size_t k = 0; k < list.size(); ++k) {
      const auto [value, vertex] = list[k];
      // The list runs largest first and the floor never falls.
      if (sample_excluded(value, floor())) {
        scratch_.skipped += list.size() - k;
        return;
      }
      climb_from(vertex, false);
    }
  }

  sphere_detail::Jet jet_at(std::uint32_t i) {
    if (jets_ == nullptr) jets_ = &finder_.jets().at(finder_.vertices(), spec_.lmax);
    return sphere_detail::table_jet(*jets_, finder_.vertices(), i, odf_[i], coefficients_);
  }

  // Whether the cell of radius r around the vertex of `jet` holds no
  // maximum at or above `floor` other than one reached already: the bounds
  // exclude it, or it lies in a strictly concave cap that holds a maximum
  // reached (`decide_cap`).
  bool accounted(const sphere_detail::Jet& jet, double floor) const {
    const sphere_detail::CapDecision d = sphere_detail::decide_cap(jet, radius_, bounds_, error_, floored_, floor);
    if (d.verdict == sphere_detail::CapVerdict::excluded) return true;
    if (d.verdict != sphere_detail::CapVerdict::concave) return false;
    const double reach = d.concave_radius - 1e-6;  // a float direction's angle
    return reached_within(jet.point, std::cos(reach));
  }

  // Whether the axis of a maximum reached lies closer to `point` than the
  // angle whose cosine is `cosine`.
  bool reached_within(const std::array<double, 3>& point, double cosine) const {
    const auto& maxima = scratch_.maxima;
    return std::any_of(maxima.begin(), maxima.end(), [&](const Peak& m) {
      const auto& d = m.direction;
      return std::fabs(point[0] * d[0] + point[1] * d[1] + point[2] * d[2]) > cosine;
    });
  }

  // Whether the seed's model puts its maximum within 5 degrees of a maximum
  // already reached: its climb most likely ends there, and an end at a
  // maximum reached already is then not listed again (the seed is still
  // climbed from: nothing proves that it ends there).
  bool near_reached(const sphere_detail::Jet& jet) const {
    const auto target = sphere_detail::model_maximum(jet);
    return target && reached_within(*target, kCosSeedNear);
  }

  // The seeds, in vertex order: vertices not climbed from yet where the
  // series is concave and its quadratic model puts the maximum within 2r.
  void climb_seeds() {
    for (std::uint32_t i = 0; i < finder_.n_vertices(); ++i) {
      if (scratch_.started[i] != 0 || sample_excluded(odf_[i], floor())) continue;
      const sphere_detail::Jet jet = jet_at(i);
      if (!sphere_detail::models_maximum_within(jet, 2.0 * radius_)) continue;
      if (accounted(jet, floor())) continue;
      ++scratch_.seeded;
      climb_from(i, near_reached(jet));
    }
  }

  // Every vertex not climbed from yet whose cell may hold a maximum above
  // the largest reached so far (its sample at least that largest less
  // K r^2 / 2 and the rounding, and its cell not accounted for against that
  // largest), largest sample first, while the largest rises. On a girdle
  // the vertex nearest its largest maximum is often neither a maximum of
  // the samples (a neighbour nearer the ridge's crest lies higher) nor a
  // seed (the ridge is flat or convex along itself there).
  void climb_below_largest() {
    const auto above_largest = [&](float sample) {
      return !sphere_detail::sample_excludes(sample, bounds_, radius_, sphere_detail::below_reached(largest_));
    };
    auto& order = scratch_.below_largest;
    order.clear();
    for (std::uint32_t i = 0; i < finder_.n_vertices(); ++i) {
      if (scratch_.started[i] == 0 && above_largest(odf_[i])) order.emplace_back(odf_[i], i);
    }
    std::sort(order.begin(), order.end(), larger_first);
    for (const auto& [sample, i] : order) {
      // The order runs largest first and the largest never falls.
      if (!above_largest(sample)) return;
      if (floored_ && accounted(jet_at(i), sphere_detail::below_reached(largest_))) continue;
      climb_from(i, true);
    }
  }

  const PeakFinder& finder_;
  std::span<const float> odf_;
  std::span<const float> coefficients_;
  const ShBasisSpec& spec_;
  PeakScratch& scratch_;
  const bool bounded_;
  const RefineStarts starts_;
  const bool floored_;
  const double radius_, threshold_;
  sphere_detail::SeriesBounds bounds_;
  sphere_detail::JetError error_;
  const sphere_detail::VertexJets* jets_ = nullptr;
  double largest_ = 0.0;
};

}  // namespace

void find_refined_peaks(const PeakFinder& finder, std::span<const float> odf, std::span<const float> coefficients,
                        const ShBasisSpec& spec, PeakScratch& scratch, std::vector<Peak>& peaks,
                        RefineStarts starts) {
  mesh_maxima(finder, odf, scratch);
  peaks.clear();
  scratch.overflowed = false;
  scratch.climbs = 0;
  scratch.seeded = 0;
  scratch.skipped = 0;
  auto& maxima = scratch.maxima;
  maxima.clear();
  // The rules judge the maxima, and a sample a few per cent below its
  // maximum, or one within the separation of a larger sample whose own
  // maximum is smaller, says nothing of them: every start is climbed that
  // may lead to a maximum the rules keep.
  StartClimbs(finder, odf, coefficients, spec, scratch, starts).run();
  // A finite series whose samples or maxima are not finite lies beyond
  // single precision there: its largest maximum cannot be written, and no
  // lesser one is written in its place.
  const auto finite = [](float x) { return std::isfinite(x); };
  if (scratch.overflowed || !std::all_of(odf.begin(), odf.end(), finite)) {
    scratch.overflowed = std::all_of(coefficients.begin(), coefficients.end(), finite);
  }
  if (maxima.empty() || scratch.overflowed) return;

  // The rules on the maxima themselves, largest first: the relative
  // threshold against the largest, then the separation from those kept
  // before (of two closer maxima the larger is the fibre, and climbs that
  // ended at one maximum are one peak), at most `npeaks` (one at 0).
  const PeakFinderParams& params = finder.params();
  const std::size_t cap = std::max<std::uint64_t>(params.npeaks, 1);
  rank_largest_first(maxima);
  const float threshold = params.relative_threshold * maxima.front().value;
  std::erase_if(maxima, [&](const Peak& p) { return !(p.value >= threshold); });
  keep_apart(maxima, finder.cos_min_separation(), cap, peaks);
}

std::vector<Peak> find_refined_peaks(const PeakFinder& finder, std::span<const float> odf,
                                     std::span<const float> coefficients, const ShBasisSpec& spec) {
  PeakScratch scratch;
  std::vector<Peak> peaks;
  find_refined_peaks(finder, odf, coefficients, spec, scratch, peaks);
  return peaks;
}

VoxelPeaks find_peaks_per_voxel(const PeakFinder& finder, std::span<const float> odf_values, std::size_t n_voxels) {
  const std::size_t n = finder.n_vertices();
  require(n == 0 || n_voxels <= odf_values.size() / n, "ODF values are shorter than voxels x vertices");
  VoxelPeaks result;
  result.offsets.reserve(n_voxels + 1);
  result.offsets.push_back(0);
  PeakScratch scratch;
  std::vector<Peak> peaks;
  for (std::size_t v = 0; v < n_voxels; ++v) {
    find_peaks(finder, odf_values.subspan(v * n, n), scratch, peaks);
    for (const Peak& peak : peaks) {
      result.directions.push_back(peak.direction);
      result.values.push_back(peak.value);
    }
    require(result.values.size() <= std::numeric_limits<std::uint32_t>::max(), "too many peaks for 32-bit offsets");
    result.offsets.push_back(static_cast<std::uint32_t>(result.values.size()));
  }
  return result;
}

}  // namespace tul
