// The bounds that decide where the refined finder climbs: each holds over
// its cap (checked on dense samples of random series), no cap they exclude
// holds a maximum, and on constructed ODFs the finder writes every maximum
// the rules keep, against the maxima found without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "../../tul/src/sphere/peak_starts.hpp"
#include "../../tul/src/sphere/unit_directions.hpp"
#include "series_maxima_reference.hpp"
#include "synthetic_odf.hpp"
#include "tul/formats/dsistudio_odf8.hpp"
#include "tul/mrtrix_sh.hpp"
#include "tul/peak_finder.hpp"

namespace tul {
namespace {

using testing::axial_angle;
using testing::Axis;
using testing::axis_of;
using testing::lobes;
using testing::Maximum;
using testing::Rng;
using testing::rotated;
using testing::sampled;
using testing::tournier;
using testing::unit;

constexpr double kDegree = kPi / 180.0;

// A series of lobes of random weights and axes with noise on every term of
// degree 2 and more (`noise` of l0), so that caps see every shape: slopes,
// saddles, valleys and ridges.
std::vector<float> noisy_lobes(Rng& rng, std::uint64_t lmax, int count, double noise) {
  std::vector<std::pair<double, Axis>> terms;
  for (int k = 0; k < count; ++k) terms.push_back({0.3 + 0.7 * rng.uniform(), rng.axis()});
  std::vector<float> c = lobes(terms, lmax);
  const double scale = noise * c[0];
  for (std::size_t k = 1; k < c.size(); ++k) c[k] += static_cast<float>(scale * rng.normal());
  return c;
}

Axis as_axis(const std::array<double, 3>& p) { return {p[0], p[1], p[2]}; }

// The point `s` from p along bearing `bearing` of p's tangent basis.
Axis along(const std::array<double, 3>& p, double s, double bearing) {
  const sphere_detail::TangentBasis b = sphere_detail::tangent_basis(p);
  Axis out{};
  for (std::size_t c = 0; c < 3; ++c) {
    out[c] = std::cos(s) * p[c] + std::sin(s) * (std::cos(bearing) * b.e1[c] + std::sin(bearing) * b.e2[c]);
  }
  return unit(out);
}

// The largest value of the series on a polar grid of the cap (8 radii, 48
// bearings, the rim included).
double cap_largest(const ShBasisSpec& spec, std::span<const float> c, const std::array<double, 3>& p,
                   double radius) {
  double largest = testing::series_at(spec, c, as_axis(p));
  for (int i = 1; i <= 8; ++i) {
    for (int k = 0; k < 48; ++k) {
      const Axis x = along(p, radius * i / 8.0, 2.0 * kPi * k / 48.0);
      largest = std::max(largest, testing::series_at(spec, c, x));
    }
  }
  return largest;
}

const PeakFinder& hemisphere_finder() {
  static const PeakFinder finder = peak_finder_on_hemisphere({5, 0.5f, 25.0f});
  return finder;
}

// The caps a test looks at: 60 vertices' cells, and caps of half the cell
// radius around them, with the vertices' table jets.
struct Cap {
  sphere_detail::Jet jet;
  double radius;
};
std::vector<Cap> caps_of(const PeakFinder& finder, std::span<const float> c, std::uint64_t lmax,
                         std::span<const float> odf, Rng& rng) {
  const double r = finder.cell_radius();
  const sphere_detail::VertexJets& jets = finder.jets().at(finder.vertices(), lmax);
  std::vector<Cap> out;
  for (int k = 0; k < 60; ++k) {
    const auto i = static_cast<std::size_t>(rng.uniform() * static_cast<double>(finder.n_vertices()));
    const sphere_detail::Jet jet = sphere_detail::table_jet(jets, finder.vertices(), i, odf[i], c);
    out.push_back({jet, k % 2 == 0 ? r : 0.5 * r});
  }
  return out;
}

// The ceiling bounds the series over its cap, on random series of degrees
// 8 to 20; without its third-derivative term it does not (some cap's
// samples rise above it).
TEST(PeakCover, TheCeilingBoundsTheSeriesOverItsCap) {
  const PeakFinder& finder = hemisphere_finder();
  Rng rng{6301u};
  std::size_t caps = 0, needs_third = 0;
  for (int n = 0; n < 12; ++n) {
    const std::uint64_t lmax = 8 + 4 * static_cast<std::uint64_t>(n % 4);
    const std::vector<float> c = noisy_lobes(rng, lmax, 1 + n % 3, 0.05 + 0.05 * (n % 3));
    const ShBasisSpec spec = tournier(lmax);
    const std::vector<float> odf = sampled(c, lmax);
    const sphere_detail::SeriesBounds bounds = sphere_detail::series_bounds(c, lmax);
    const sphere_detail::JetError error = sphere_detail::jet_error(bounds);
    for (const Cap& cap : caps_of(finder, c, lmax, odf, rng)) {
      const double ceiling = sphere_detail::cap_ceiling(cap.jet, cap.radius, bounds, error);
      const double largest = cap_largest(spec, c, cap.jet.point, cap.radius);
      EXPECT_LE(largest, ceiling) << "series " << n << " cap radius " << cap.radius;
      const double third = bounds.third_bound * cap.radius * cap.radius * cap.radius / 6.0;
      needs_third += largest > ceiling - third ? 1 : 0;
      ++caps;
    }
  }
  EXPECT_GT(needs_third, 0u) << "of " << caps;
}

// A maximum's nearest vertex carries a sample that the floor keeps: at
// least the maximum less K r^2 / 2 and the rounding. Without K r^2 / 2 the
// floor would exclude some.
TEST(PeakCover, TheFloorKeepsTheNearestVertexOfEveryMaximum) {
  const PeakFinder& finder = hemisphere_finder();
  const double r = finder.cell_radius();
  Rng rng{6302u};
  std::size_t maxima_seen = 0, needs_fall = 0;
  for (int n = 0; n < 8; ++n) {
    const std::uint64_t lmax = 8 + 4 * static_cast<std::uint64_t>(n % 4);
    const std::vector<float> c = noisy_lobes(rng, lmax, 1 + n % 4, 0.1);
    const std::vector<float> odf = sampled(c, lmax);
    const sphere_detail::SeriesBounds bounds = sphere_detail::series_bounds(c, lmax);
    for (const Maximum& m : testing::dense_maxima(tournier(lmax), c, 0.0)) {
      std::size_t nearest = 0;
      for (std::size_t i = 1; i < finder.n_vertices(); ++i) {
        if (axial_angle(axis_of(finder.vertices()[i]), m.direction) <
            axial_angle(axis_of(finder.vertices()[nearest]), m.direction)) {
          nearest = i;
        }
      }
      EXPECT_FALSE(sphere_detail::sample_excludes(odf[nearest], bounds, r, m.value)) << n;
      needs_fall += sphere_detail::sample_excludes(odf[nearest], bounds, 0.0, m.value) ? 1 : 0;
      ++maxima_seen;
    }
  }
  EXPECT_GT(needs_fall, maxima_seen / 2);
}

// No cap the bounds exclude without the floor (2 and 3 of
// `decide_cap`) holds a maximum, and no cap they call concave holds two
// within its concave radius; on random series of degrees 8 to 20.
TEST(PeakCover, AnExcludedCapHoldsNoMaximum) {
  const PeakFinder& finder = hemisphere_finder();
  Rng rng{6303u};
  std::size_t excluded = 0;
  for (int n = 0; n < 8; ++n) {
    const std::uint64_t lmax = 8 + 4 * static_cast<std::uint64_t>(n % 4);
    const std::vector<float> c = noisy_lobes(rng, lmax, 2 + n % 3, 0.15);
    const std::vector<float> odf = sampled(c, lmax);
    const sphere_detail::SeriesBounds bounds = sphere_detail::series_bounds(c, lmax);
    const sphere_detail::JetError error = sphere_detail::jet_error(bounds);
    const std::vector<Maximum> maxima = testing::dense_maxima(tournier(lmax), c, 0.0);
    for (const Cap& cap : caps_of(finder, c, lmax, odf, rng)) {
      const sphere_detail::CapDecision d = sphere_detail::decide_cap(cap.jet, cap.radius, bounds, error, false, 0.0);
      const auto count_within = [&](double angle) {
        return std::count_if(maxima.begin(), maxima.end(), [&](const Maximum& m) {
          return axial_angle(as_axis(cap.jet.point), m.direction) < angle;
        });
      };
      if (d.verdict == sphere_detail::CapVerdict::excluded) {
        EXPECT_EQ(count_within(cap.radius), 0) << n;
        ++excluded;
      } else if (d.verdict == sphere_detail::CapVerdict::concave) {
        EXPECT_LE(count_within(d.concave_radius), 1) << n;
      }
    }
  }
  EXPECT_GT(excluded, 0u);
}

// The circumcentre of face `f` of the built-in sphere: the point of its
// triangle farthest from every corner.
Axis circumcentre(std::size_t f) {
  const auto vertices = builtin_odf8_vertices();
  const auto face = builtin_odf8_faces()[f];
  const Axis a = axis_of(vertices[face[0]]), b = axis_of(vertices[face[1]]), c = axis_of(vertices[face[2]]);
  const Axis u = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, v = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
  Axis o = unit({u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]});
  if (testing::dot3(o, a) < 0.0) o = {-o[0], -o[1], -o[2]};
  return o;
}

// An axis `angle` from a.
Axis apart_from(const Axis& a, double angle, double bearing) {
  const std::array<double, 3> p = {a[0], a[1], a[2]};
  return along(p, angle, bearing);
}

// The designs of the constructed ODFs.
enum class Design { slope_bump, equal_lobes, near_tie, girdle, random, negative_mean };

std::vector<float> design_series(Design design, std::uint64_t lmax, Rng& rng) {
  switch (design) {
    case Design::slope_bump: {
      // A narrow bump on the flank of a broad lobe.
      const Axis a = rng.axis();
      return lobes({{1.0, a}, {0.25 + 0.3 * rng.uniform(), apart_from(a, (20.0 + 20.0 * rng.uniform()) * kDegree,
                                                                       2.0 * kPi * rng.uniform())}},
                   lmax, 0.0);
    }
    case Design::equal_lobes: {
      const Axis a = rng.axis();
      const double apart = (25.0 + 40.0 * rng.uniform()) * kDegree;
      return lobes({{1.0, a}, {1.0, apart_from(a, apart, 0.0)}, {1.0, apart_from(a, apart, 2.0)}}, lmax);
    }
    case Design::near_tie: {
      const Axis a = rng.axis();
      return lobes({{1.0, a},
                    {0.97, apart_from(a, (30.0 + 30.0 * rng.uniform()) * kDegree, 1.0)},
                    {0.12 + 0.02 * rng.uniform(), apart_from(a, 70.0 * kDegree, 3.0)}},
                   lmax);
    }
    case Design::girdle: {
      // Lobes along a great circle, of weights a few per cent apart: a ridge
      // flat but for small bumps.
      const Axis n = rng.axis();
      const Axis e = unit({n[1], -n[0], 0.0});
      std::vector<std::pair<double, Axis>> terms;
      for (int k = 0; k < 12; ++k) terms.push_back({1.0 + 0.03 * rng.normal(), rotated(n, k * kPi / 12.0, e)});
      return lobes(terms, lmax);
    }
    case Design::random: {
      std::vector<float> c(tournier07_coefficient_count(lmax));
      for (std::uint64_t l = 2; l <= lmax; l += 2) {
        const double scale = 1.0 / (1.0 + 0.05 * static_cast<double>(l * l));
        for (std::size_t k = l * (l - 1) / 2; k < (l + 1) * (l + 2) / 2; ++k) c[k] = static_cast<float>(scale * rng.normal());
      }
      c[0] = 2.5f;
      return c;
    }
    case Design::negative_mean: {
      // Two lobes at circumcentres of faces (where the samples are farthest
      // from the maxima), lowered by the mean until every sample is
      // negative and both maxima are positive.
      const auto faces = builtin_odf8_faces().size();
      const auto face_centre = [&] {
        return circumcentre(static_cast<std::size_t>(rng.uniform() * static_cast<double>(faces)));
      };
      std::vector<float> c;
      double top = 0.0, lesser = -1.0;
      // Until the lesser lobe's maximum lies above every sample.
      while (!(lesser > top)) {
        const Axis a = face_centre();
        Axis b = face_centre();
        while (axial_angle(a, b) < 40.0 * kDegree) b = face_centre();
        c = lobes({{1.0, a}, {0.995, b}}, lmax);
        const std::vector<float> odf = sampled(c, lmax);
        top = *std::max_element(odf.begin(), odf.end());
        lesser = std::min(testing::series_at(tournier(lmax), c, a), testing::series_at(tournier(lmax), c, b));
      }
      // The shift of every value, between the largest sample and the lesser
      // lobe's top.
      const double shift = top + 0.3 * (lesser - top);
      c[0] -= static_cast<float>(shift * 2.0 * std::sqrt(kPi));
      return c;
    }
  }
  return {};
}

// Constructed ODFs of every design at lmax 8 to 20 under the rules npeaks
// {1, 3, 5, 8} x thresholds {0.1, 0.25, 0.5, 0.9} x separations {0, 10,
// 25, 60}: the finder writes what the rules keep of the maxima found
// densely (the negative means: where every sample near the largest maximum
// is not positive). Without the seeds some kept maximum is lost.
TEST(PeakCover, EveryMaximumTheRulesKeepIsWritten) {
  const std::uint64_t npeaks[] = {1, 3, 5, 8};
  const float thresholds[] = {0.1f, 0.25f, 0.5f, 0.9f};
  const float separations[] = {0.0f, 10.0f, 25.0f, 60.0f};
  std::vector<PeakFinder> finders;
  for (const std::uint64_t n : npeaks) {
    for (const float t : thresholds) {
      for (const float s : separations) finders.push_back(peak_finder_on_hemisphere({n, t, s}));
    }
  }
  const Design designs[] = {Design::slope_bump, Design::equal_lobes, Design::near_tie,
                            Design::girdle,     Design::random,      Design::negative_mean};
  Rng rng{6304u};
  testing::Outcome outcome;
  std::size_t lost_unseeded = 0;
  PeakScratch scratch;
  std::vector<Peak> peaks;
  for (const Design design : designs) {
    for (int n = 0; n < 4; ++n) {
      const std::uint64_t lmax = 8 + 4 * static_cast<std::uint64_t>(n);
      const std::vector<float> c = design_series(design, lmax, rng);
      const std::vector<Maximum> maxima = testing::dense_maxima(tournier(lmax), c, 0.0);
      const std::vector<float> odf = sampled(c, lmax);
      if (design == Design::negative_mean) {
        ASSERT_LE(*std::max_element(odf.begin(), odf.end()), 0.0f);
        ASSERT_EQ(maxima.size(), 2u);
      }
      SCOPED_TRACE("design " + std::to_string(static_cast<int>(design)) + " lmax " + std::to_string(lmax));
      for (const PeakFinder& finder : finders) {
        const PeakFinderParams& p = finder.params();
        SCOPED_TRACE("npeaks " + std::to_string(p.npeaks) + " threshold " + std::to_string(p.relative_threshold) +
                     " separation " + std::to_string(p.min_separation_deg));
        testing::compare(finder, c, lmax, maxima, outcome);
        const auto expected = testing::expected_peaks(maxima, p.relative_threshold, p.min_separation_deg,
                                                      static_cast<std::size_t>(std::max<std::uint64_t>(p.npeaks, 1)));
        if (!expected) continue;
        find_refined_peaks(finder, odf, c, tournier(lmax), scratch, peaks, RefineStarts{true, false, true});
        lost_unseeded += peaks.size() < expected->size() ? 1 : 0;
      }
    }
  }
  EXPECT_GT(outcome.compared, std::size(designs) * 4 * finders.size() / 2);
  EXPECT_GT(lost_unseeded, 0u);

}

}  // namespace
}  // namespace tul
