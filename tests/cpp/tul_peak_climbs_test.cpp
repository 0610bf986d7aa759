// The climbs of the peak finder against an independent reference (the
// series sampled densely and every maximum refined by Newton steps of the
// test's own): on ridges flat to 1e-3 to 1e-5 of the series' mean, at
// saddles, near the poles and on random series, every written peak is a
// maximum of the series (below it on a ring of 0.005 rad at 360 bearings),
// lies at one, and an ODF with a positive maximum has a peak.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "series_maxima_reference.hpp"
#include "synthetic_odf.hpp"
#include "tul/mrtrix_sh.hpp"
#include "tul/peak_finder.hpp"

namespace tul {
namespace {

using testing::axial_angle;
using testing::Axis;
using testing::axis_of;
using testing::dense_maxima;
using testing::hemisphere;
using testing::Maximum;
using testing::ring_below;
using testing::Rng;
using testing::series_at;
using testing::unit;

constexpr double kDegree = kPi / 180.0;

// An end the curvature vouches for lies within 0.072 degrees of its
// maximum; any other end is carried on to it.
constexpr double kBound = 0.072 * kDegree;

ShBasisSpec tournier07(std::uint64_t lmax) { return {ShBasisKind::Tournier07, false, false, lmax}; }

std::vector<float> odf_of(std::span<const float> c, std::uint64_t lmax) {
  std::vector<float> odf(hemisphere().size());
  apply_sh_matrix(sh_amplitude_matrix(hemisphere(), lmax), c, odf);
  return odf;
}

// A girdle about the great circle normal to `axis` (P_l(0) weights,
// tapered), with random bumps of `bump` times the l = 0 coefficient: its
// largest values lie along a ridge, flat but for the bumps.
std::vector<float> girdle(Rng& rng, std::uint64_t lmax, double bump) {
  std::vector<double> h;
  double p_at_zero = 1.0;
  for (std::uint64_t l = 0; l <= lmax; l += 2) {
    if (l > 0) p_at_zero *= -static_cast<double>(l - 1) / static_cast<double>(l);
    const double taper = std::exp(-static_cast<double>(l * (l + 1)) / static_cast<double>((lmax + 1) * (lmax + 2)));
    h.push_back(l == 0 ? 4.0 * kPi : 4.0 * kPi * p_at_zero * taper);
  }
  std::vector<float> c = testing::zonal_coefficients(rng.axis(), lmax, h);
  const double l0 = c[0];
  for (std::size_t k = 1; k < c.size(); ++k) c[k] += static_cast<float>(bump * l0 * rng.normal());
  return c;
}

// The nearest maximum of the reference to d, and its angle.
std::pair<const Maximum*, double> nearest(const std::vector<Maximum>& maxima, const Axis& d) {
  const Maximum* best = nullptr;
  double angle = kPi;
  for (const Maximum& m : maxima) {
    const double a = axial_angle(m.direction, d);
    if (a < angle) {
      angle = a;
      best = &m;
    }
  }
  return {best, angle};
}

struct Tally {
  std::size_t odfs = 0, peaks = 0;
};

// Every written peak is a maximum (below it on the 360-bearing ring), within
// `bound` of one of the reference's, with its value, and each at its own
// maximum; an ODF with a positive maximum has at least one peak.
// The reference holds every maximum of at least a quarter of the largest;
// the finders look no lower than 0.3 of the largest sample.
void expect_peaks_at_maxima(const PeakFinder& finder, std::span<const float> c, std::uint64_t lmax,
                            const std::vector<Maximum>& maxima, double bound, Tally& tally) {
  const ShBasisSpec spec = tournier07(lmax);
  const std::vector<Peak> peaks = find_refined_peaks(finder, odf_of(c, lmax), c, spec);
  ++tally.odfs;
  if (!maxima.empty()) {
    EXPECT_FALSE(peaks.empty()) << "largest maximum " << maxima.front().value;
  }
  std::vector<const Maximum*> reached;
  for (const Peak& peak : peaks) {
    ++tally.peaks;
    const Axis d = axis_of(peak.direction);
    EXPECT_TRUE(ring_below(spec, c, d, 0.005)) << "peak " << d[0] << " " << d[1] << " " << d[2];
    const auto [at, angle] = nearest(maxima, d);
    ASSERT_NE(at, nullptr);
    EXPECT_LT(angle, bound) << "peak " << d[0] << " " << d[1] << " " << d[2] << " value " << peak.value
                            << " maximum " << at->direction[0] << " " << at->direction[1] << " " << at->direction[2]
                            << " value " << at->value;
    EXPECT_NEAR(peak.value, at->value, 1e-6 * std::fabs(at->value) + 1e-7);
    EXPECT_EQ(std::count(reached.begin(), reached.end(), at), 0) << "two peaks at one maximum";
    reached.push_back(at);
  }
}

// Every written peak is a maximum (below it on the 360-bearing ring) that
// the reference's Newton steps from it do not leave by more than `bound`,
// no two at one maximum, and an ODF with a positive maximum has a peak (a
// girdle's l = 0 term makes every maximum positive).
void expect_peaks_are_maxima(const PeakFinder& finder, std::span<const float> c, std::uint64_t lmax, double bound,
                             Tally& tally) {
  const ShBasisSpec spec = tournier07(lmax);
  const std::vector<Peak> peaks = find_refined_peaks(finder, odf_of(c, lmax), c, spec);
  ++tally.odfs;
  EXPECT_FALSE(peaks.empty());
  std::vector<Axis> reached;
  for (const Peak& peak : peaks) {
    ++tally.peaks;
    const Axis d = axis_of(peak.direction);
    EXPECT_TRUE(ring_below(spec, c, d, 0.005)) << "peak " << d[0] << " " << d[1] << " " << d[2];
    const auto refined = testing::newton_refined(spec, c, d);
    ASSERT_TRUE(refined.has_value());
    const double angle = axial_angle(refined->first, d);
    EXPECT_LT(angle, bound) << "peak " << d[0] << " " << d[1] << " " << d[2];
    for (const Axis& other : reached) EXPECT_GT(axial_angle(other, refined->first), 0.005) << "two peaks at one maximum";
    reached.push_back(refined->first);
  }
}

// Girdles with bumps of 1e-3 to 1e-5 of l0, degrees 2 to 16, at the
// exports' rules and at separation 0.
TEST(ClimbsToMaxima, GirdlesWithFlatRidges) {
  Rng rng{52};
  const PeakFinder rules = peak_finder_on_hemisphere({5, 0.5f, 25.0f});
  const PeakFinder apart_zero = peak_finder_on_hemisphere({5, 0.5f, 0.0f});
  Tally tally;
  for (std::uint64_t lmax = 2; lmax <= 16; lmax += 2) {
    for (const double bump : {1e-3, 1e-4, 1e-5}) {
      for (int trial = 0; trial < 4; ++trial) {
        const std::vector<float> c = girdle(rng, lmax, bump);
        SCOPED_TRACE("lmax " + std::to_string(lmax) + " bump " + std::to_string(bump) + " trial " +
                     std::to_string(trial));
        expect_peaks_are_maxima(rules, c, lmax, kBound, tally);
        expect_peaks_are_maxima(apart_zero, c, lmax, kBound, tally);
      }
    }
  }
  EXPECT_GT(tally.peaks, tally.odfs);
}

// Random series: the climbs from every mesh peak end at maxima, each within
// the bound of one of the reference's, with its value; no two at one.
TEST(ClimbsToMaxima, RandomSeries) {
  Rng rng{9700};
  const PeakFinder everything = peak_finder_on_hemisphere({16, 0.3f, 0.0f});
  Tally tally;
  for (std::uint64_t lmax = 2; lmax <= 16; lmax += 2) {
    for (int trial = 0; trial < 2; ++trial) {
      std::vector<float> c(tournier07_coefficient_count(lmax));
      for (float& x : c) x = static_cast<float>(rng.normal());
      c[0] = static_cast<float>(std::fabs(c[0]) + 2.0);
      SCOPED_TRACE("lmax " + std::to_string(lmax) + " trial " + std::to_string(trial));
      expect_peaks_at_maxima(everything, c, lmax, dense_maxima(tournier07(lmax), c, 0.25), kBound, tally);
    }
  }
  EXPECT_GT(tally.peaks, 2 * tally.odfs);
}

// The climb of refinement, from points off the maxima of random series
// whose basins the reference's own Newton steps place them in (they climb
// from there to that maximum): each climb moves, ends higher than it
// started, and at that maximum. (From a point at a maximum, or one where a
// climb gives up and returns its start, "no lower than the start" would
// hold of a climb that never moves.)
TEST(ClimbsToMaxima, RefinementClimbsFromOffAMaximumToIt) {
  Rng rng{41};
  constexpr double kOff = 0.05;  // radians, 2.9 degrees
  // A climb settles where its Newton step along the gradient is shorter
  // than 1e-4 rad; aside a nearly flat axis that can be farther from the
  // maximum (0.136 degrees on a rotated lmax-8 ODF). Measured here: at most
  // 0.046 degrees, and 1.7e-4 of the rise left below the maximum.
  constexpr double kAtMaximum = 0.2 * kDegree;
  std::size_t climbs = 0;
  for (std::uint64_t lmax = 2; lmax <= 16; lmax += 2) {
    for (int trial = 0; trial < 3; ++trial) {
      std::vector<float> c(tournier07_coefficient_count(lmax));
      for (float& x : c) x = static_cast<float>(rng.normal());
      const ShBasisSpec spec = tournier07(lmax);
      for (const Maximum& m : dense_maxima(spec, c)) {
        const auto frame = testing::tangent_frame(m.direction);
        for (int b = 0; b < 4; ++b) {
          const Axis off = testing::on_ring(m.direction, frame, kOff, 2.0 * kPi * (b + rng.uniform()) / 4.0);
          const auto reference = testing::newton_refined(spec, c, off);
          if (!reference || axial_angle(reference->first, m.direction) > 1e-3) continue;
          const std::array<float, 3> start = {static_cast<float>(off[0]), static_cast<float>(off[1]),
                                              static_cast<float>(off[2])};
          const auto [end, value] = refine_peak(start, c, spec);
          const Axis e = axis_of(end), s = axis_of(start);
          const double f_start = series_at(spec, c, s), f_end = series_at(spec, c, e);
          SCOPED_TRACE("lmax " + std::to_string(lmax) + " from " + std::to_string(s[0]) + " " + std::to_string(s[1]) +
                       " " + std::to_string(s[2]));
          ++climbs;
          EXPECT_GT(axial_angle(e, s), 0.5 * kOff);
          EXPECT_GT(f_end - f_start, 0.99 * (m.value - f_start));
          EXPECT_LT(axial_angle(e, m.direction), kAtMaximum);
          EXPECT_GE(value, f_start);
          EXPECT_LE(value, m.value + 1e-6 * std::fabs(m.value));
        }
      }
    }
  }
  EXPECT_GT(climbs, 500u);
}

// A girdle of degree 4 through `ss3t_export`'s rules: a climb settled at a
// saddle (slope 2.8e-6, a Hessian eigenvalue of +2.3e-4) 41.6 degrees from
// the maximum. The peak is the maximum.
TEST(ClimbsToMaxima, ASaddleOnAGirdleIsLeftForTheMaximum) {
  const std::vector<float> c = {1.7180005f,   0.029742567f,  -0.011562821f, 0.15473855f,  0.30418995f,
                                -0.38641644f, 0.036812156f,  -0.030803364f, -0.00099088741f, 0.0092357025f,
                                0.020828895f, -0.24108875f,  0.013550931f,  0.26607099f,  -0.23831804f};
  const Axis maximum = unit({-0.7022, -0.6528, 0.2843});
  const ShBasisSpec spec = tournier07(4);
  const std::vector<Maximum> reference = dense_maxima(spec, c);
  ASSERT_FALSE(reference.empty());
  const bool found = std::any_of(reference.begin(), reference.begin() + std::min<std::size_t>(2, reference.size()),
                                 [&](const Maximum& m) { return axial_angle(m.direction, maximum) < 0.01 * kDegree; });
  ASSERT_TRUE(found);
  const std::vector<Peak> peaks = find_refined_peaks(peak_finder_on_hemisphere({5, 0.5f, 25.0f}), odf_of(c, 4), c, spec);
  // Two maxima share the largest value to 1e-8: the one named above is
  // written, and every peak is a maximum.
  const bool written = std::any_of(peaks.begin(), peaks.end(), [&](const Peak& peak) {
    return axial_angle(axis_of(peak.direction), maximum) < kBound &&
           std::fabs(peak.value - 0.6328095) < 1e-6;
  });
  EXPECT_TRUE(written);
  for (const Peak& peak : peaks) EXPECT_TRUE(ring_below(spec, c, axis_of(peak.direction), 0.005));
}

// Lobes whose maxima lie a hair from a pole, where the polar angle and
// azimuth are a chart with a singular point: each is written at its
// maximum, not at the pole.
TEST(ClimbsToMaxima, MaximaNearThePoles) {
  Rng rng{3};
  std::vector<double> h;
  for (std::uint64_t l = 0; l <= 10; l += 2) h.push_back(std::exp(-static_cast<double>(l * (l + 1)) / 93.6));
  const PeakFinder rules = peak_finder_on_hemisphere({5, 0.5f, 25.0f});
  std::vector<Axis> axes = {unit({6.57e-5, -0.0018404, 0.9999983}), unit({6.57e-5, -0.0018404, -0.9999983})};
  for (const double off : {1e-6, 1e-5, 1e-4, 5e-4, 1e-3, 2e-3, 3e-3, 5e-3, 1e-2}) {
    const double phi = 2.0 * kPi * rng.uniform();
    axes.push_back({off * std::cos(phi), off * std::sin(phi), std::sqrt(1.0 - off * off)});
  }
  for (const Axis& axis : axes) {
    for (const std::uint64_t lmax : {std::uint64_t{4}, std::uint64_t{10}, std::uint64_t{16}}) {
      std::vector<double> weights(h.begin(), h.end());
      weights.resize(lmax / 2 + 1, weights.back());
      const std::vector<float> c = testing::zonal_coefficients(axis, lmax, weights);
      const ShBasisSpec spec = tournier07(lmax);
      // The lobe's maximum, near its axis: the basis takes the axis in
      // single precision, whose z steps by 6e-8 near 1 (up to 3.5e-4 rad of
      // polar angle).
      const auto reference = testing::newton_refined(spec, c, axis);
      ASSERT_TRUE(reference.has_value());
      ASSERT_LT(axial_angle(reference->first, axis), 5e-4);
      const std::vector<Peak> peaks = find_refined_peaks(rules, odf_of(c, lmax), c, spec);
      SCOPED_TRACE("axis " + std::to_string(axis[0]) + " " + std::to_string(axis[1]) + " lmax " +
                   std::to_string(lmax));
      ASSERT_EQ(peaks.size(), 1u);
      const Axis d = axis_of(peaks[0].direction);
      EXPECT_LT(axial_angle(d, reference->first), 0.005 * kDegree);
      EXPECT_TRUE(ring_below(spec, c, d, 0.005));
    }
  }
}

}  // namespace
}  // namespace tul
