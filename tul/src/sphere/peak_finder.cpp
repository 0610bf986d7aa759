#include "tul/peak_finder.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "tul/formats/dsistudio_odf8.hpp"
#include "tul/internal_failure.hpp"
#include "tul/mrtrix_sh.hpp"
#include "tul/numbers.hpp"

namespace tul {
namespace {


// Refinement: step cap and stop length (radians), and the step budget.
constexpr double kMaxStep = 0.2;
constexpr double kSettled = 1e-4;
constexpr int kMaxSteps = 50;

// The IEEE total order of single-precision numbers as a signed integer key.
inline std::int32_t total_order_key(float x) {
  const auto bits = std::bit_cast<std::int32_t>(x);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// |d . e| in single precision, axial: opposite directions are one axis.
inline float axial_cosine(const std::array<float, 3>& d, const std::array<float, 3>& e) {
  return std::fabs((d[0] * e[0] + d[1] * e[1]) + d[2] * e[2]);
}

}  // namespace

PeakFinder::PeakFinder(std::span<const std::array<float, 3>> vertices,
                       std::span<const std::array<std::uint32_t, 3>> faces, PeakFinderParams params)
    : vertices_(vertices.begin(), vertices.end()), params_(params) {
  const std::size_t n = vertices.size();
  require(n <= std::numeric_limits<std::uint32_t>::max(), "too many sphere vertices for a peak finder");
  std::vector<std::vector<std::uint32_t>> sets(n);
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
  neighbour_offset_.reserve(n + 1);
  neighbour_offset_.push_back(0);
  for (const auto& set : sets) {
    neighbour_index_.insert(neighbour_index_.end(), set.begin(), set.end());
    neighbour_offset_.push_back(neighbour_index_.size());
  }
  across_rim_.assign(neighbour_index_.size(), 0);
  cos_min_separation_ = std::cos(params.min_separation_deg * kRadiansPerDegreeF);
}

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
  return PeakFinder(vertices.first(vertices.size() / 2), fold_hemisphere_adjacency(vertices, faces), faces, params);
}

const PeakFinder& default_peak_finder() {
  static const PeakFinder finder = peak_finder_on_hemisphere(PeakFinderParams{});
  return finder;
}

void find_peaks(const PeakFinder& finder, std::span<const float> odf, PeakScratch& scratch, std::vector<Peak>& peaks) {
  const std::size_t n = finder.n_vertices();
  require(odf.size() == n, "ODF length must match number of sphere vertices");
  peaks.clear();

  // Local maxima: positive (or NaN) and not below any neighbour; a plateau
  // gives several, a NaN neighbour none.
  auto& candidates = scratch.candidates;
  candidates.clear();
  for (std::size_t i = 0; i < n; ++i) {
    const float v = odf[i];
    if (v <= 0.0f) continue;
    // Every neighbour is compared, without an early exit: the outcome of
    // each comparison is unpredictable, the count of them is not.
    bool maximum = true;
    for (const std::uint32_t g : finder.neighbours(i)) maximum &= v >= odf[g];
    if (maximum) candidates.emplace_back(v, static_cast<std::uint32_t>(i));
  }
  if (candidates.empty()) return;

  // Largest first in the total order; equal values keep ascending vertex
  // order, which the index tie-break gives without a stable sort.
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    const std::int32_t ka = total_order_key(a.first);
    const std::int32_t kb = total_order_key(b.first);
    return ka > kb || (ka == kb && a.second < b.second);
  });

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

// Where a climb ended: the unit direction reached (also in double
// precision) and the series value, and whether the steps settled.
struct Climb {
  std::array<float, 3> direction{};
  float value = 0.0f;
  std::array<double, 3> reached{};
  bool settled = false;
};

double series_value(const std::array<double, 3>& d, std::span<const float> coefficients, const ShBasisSpec& spec) {
  const double theta = std::atan2(std::sqrt(d[0] * d[0] + d[1] * d[1]), d[2]);
  const double phi = std::atan2(d[1], d[0]);
  return sh_value_and_gradient(spec, coefficients, theta, phi).value;
}

Climb climb(const std::array<float, 3>& direction, std::span<const float> coefficients, const ShBasisSpec& spec) {
  std::array<double, 3> d = {direction[0], direction[1], direction[2]};
  const auto normalise = [](std::array<double, 3>& v) {
    const double squared = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    if (squared > 0.0) {
      const double length = std::sqrt(squared);
      for (double& c : v) c /= length;
    }
  };
  normalise(d);

  for (int step = 0; step < kMaxSteps; ++step) {
    const double theta = std::atan2(std::sqrt(d[0] * d[0] + d[1] * d[1]), d[2]);
    const double phi = std::atan2(d[1], d[0]);
    const ShSeriesDerivatives f = sh_value_and_gradient(spec, coefficients, theta, phi);

    // Unit gradient on the tangent plane, and the curvature along it.
    const double g_norm = std::sqrt(f.d_theta * f.d_theta + f.d_phi * f.d_phi);
    const double u_theta = g_norm != 0.0 ? f.d_theta / g_norm : 0.0;
    const double u_phi = g_norm != 0.0 ? f.d_phi / g_norm : 0.0;
    const double curvature = u_theta * u_theta * f.d_theta_theta + 2.0 * u_theta * u_phi * f.d_theta_phi +
                             u_phi * u_phi * f.d_phi_phi;
    const double slope = f.d_theta * u_theta + f.d_phi * u_phi;
    const double newton = curvature == 0.0 ? kMaxStep : -slope / curvature;
    // A NaN Newton length fails the comparison and takes the cap.
    const double s = std::fabs(newton) < kMaxStep ? std::fabs(newton) : kMaxStep;

    const double st = std::sin(theta), ct = std::cos(theta);
    const double sp = std::sin(phi), cp = std::cos(phi);
    const std::array<double, 3> e_theta = {ct * cp, ct * sp, -st};
    const std::array<double, 3> e_phi = {-sp, cp, 0.0};
    for (std::size_t c = 0; c < 3; ++c) d[c] += s * (u_theta * e_theta[c] + u_phi * e_phi[c]);
    normalise(d);

    if (s < kSettled) {
      return Climb{{static_cast<float>(d[0]), static_cast<float>(d[1]), static_cast<float>(d[2])},
                   static_cast<float>(f.value), d, true};
    }
  }

  // Did not settle: the starting direction, normalised in single precision.
  std::array<float, 3> start = direction;
  const float squared = start[0] * start[0] + start[1] * start[1] + start[2] * start[2];
  if (squared > 0.0f) {
    const float length = std::sqrt(squared);
    for (float& c : start) c /= length;
  }
  const std::array<double, 3> back = {start[0], start[1], start[2]};
  return Climb{start, static_cast<float>(series_value(back, coefficients, spec)), back, false};
}

// The ring on which a settled climb is judged a maximum: this far from the
// point (radians), at this many evenly spaced bearings. The climb stops
// with a residual slope of at most 1e-4 rad times the curvature, which
// moves the ring's values by 1e-6 of the curvature, against 5e-5 of it from
// the curvature itself.
constexpr double kRingRadius = 0.01;
constexpr int kRingPoints = 8;

// True when the series at unit `d` lies above its value at every point of
// the ring around `d`: a maximum, not a saddle, a minimum or a plateau.
bool is_series_maximum(const std::array<double, 3>& d, std::span<const float> coefficients, const ShBasisSpec& spec) {
  const double centre = series_value(d, coefficients, spec);
  if (!std::isfinite(centre)) return false;
  // A tangent basis from the coordinate axis least aligned with d.
  std::size_t axis = 0;
  for (std::size_t c = 1; c < 3; ++c) {
    if (std::fabs(d[c]) < std::fabs(d[axis])) axis = c;
  }
  std::array<double, 3> e1 = {0.0, 0.0, 0.0};
  e1[axis] = 1.0;
  const double along = d[axis];
  for (std::size_t c = 0; c < 3; ++c) e1[c] -= along * d[c];
  const double length = std::sqrt(e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2]);
  for (double& c : e1) c /= length;
  const std::array<double, 3> e2 = {d[1] * e1[2] - d[2] * e1[1], d[2] * e1[0] - d[0] * e1[2],
                                    d[0] * e1[1] - d[1] * e1[0]};
  const double cr = std::cos(kRingRadius), sr = std::sin(kRingRadius);
  for (int k = 0; k < kRingPoints; ++k) {
    const double bearing = 2.0 * kPi * k / kRingPoints;
    const double cb = std::cos(bearing), sb = std::sin(bearing);
    std::array<double, 3> p{};
    for (std::size_t c = 0; c < 3; ++c) p[c] = cr * d[c] + sr * (cb * e1[c] + sb * e2[c]);
    if (!(series_value(p, coefficients, spec) < centre)) return false;
  }
  return true;
}

// Largest first in the total order; equal values keep ascending vertex order.
bool larger_first(const std::pair<float, std::uint32_t>& a, const std::pair<float, std::uint32_t>& b) {
  const std::int32_t ka = total_order_key(a.first);
  const std::int32_t kb = total_order_key(b.first);
  return ka > kb || (ka == kb && a.second < b.second);
}

// The rim candidates of `odf`, largest first: positive (or NaN) samples
// not below any neighbour within the half but below one across the rim.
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

}  // namespace

std::pair<std::array<float, 3>, float> refine_peak(const std::array<float, 3>& direction,
                                                   std::span<const float> coefficients, const ShBasisSpec& spec) {
  const Climb reached = climb(direction, coefficients, spec);
  return {reached.direction, reached.value};
}

void find_refined_peaks(const PeakFinder& finder, std::span<const float> odf, std::span<const float> coefficients,
                        const ShBasisSpec& spec, PeakScratch& scratch, std::vector<Peak>& peaks) {
  find_peaks(finder, odf, scratch, peaks);
  if (peaks.empty()) return;
  const PeakFinderParams& params = finder.params();
  // The rule `find_peaks` applied to the samples, kept for the rim's peaks.
  const float threshold = params.relative_threshold * peaks.front().value;
  const float cos_separation = finder.cos_min_separation();
  const auto apart_from_kept = [&](const std::array<float, 3>& direction, std::size_t kept) {
    return std::none_of(peaks.begin(), peaks.begin() + static_cast<std::ptrdiff_t>(kept), [&](const Peak& earlier) {
      return axial_cosine(direction, earlier.direction) > cos_separation;
    });
  };
  std::size_t kept = 0;
  for (const Peak& peak : peaks) {
    const auto [direction, value] = refine_peak(peak.direction, coefficients, spec);
    if (!(value > 0.0f && std::isfinite(value))) continue;
    // Peaks apart on the mesh can climb to one maximum: the fibre is kept once.
    if (apart_from_kept(direction, kept)) peaks[kept++] = Peak{value, direction};
  }
  peaks.resize(kept);

  const std::size_t cap = std::max<std::uint64_t>(params.npeaks, 1);
  if (kept == 0 || kept >= cap || finder.rim_vertices().empty()) return;
  float largest = peaks.front().value;
  for (const Peak& peak : peaks) largest = std::max(largest, peak.value);
  // A climbed peak has no sample of its own to judge: its value must pass
  // the rule against the largest sample and the largest refined value both.
  const float refined_threshold = params.relative_threshold * largest;
  auto& candidates = scratch.rim_candidates;
  rim_candidates(finder, odf, candidates);
  const auto vertices = finder.vertices();
  for (const auto& candidate : candidates) {
    if (peaks.size() >= cap) break;
    const Climb reached = climb(vertices[candidate.second], coefficients, spec);
    if (!reached.settled) continue;
    const float value = reached.value;
    if (!(value > 0.0f && std::isfinite(value) && value >= threshold && value >= refined_threshold)) continue;
    if (!apart_from_kept(reached.direction, peaks.size())) continue;
    if (!is_series_maximum(reached.reached, coefficients, spec)) continue;
    peaks.push_back(Peak{value, reached.direction});
  }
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
