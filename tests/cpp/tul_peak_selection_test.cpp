// Which maxima the refined finder writes: the relative threshold, the
// separation and `npeaks` judge the maxima of the series, largest first,
// not the samples that lead to them. Each case is checked against the
// maxima found without the finder (`series_maxima`). The fixtures are
// ODFs whose samples rank their maxima otherwise: a lobe whose axis lies
// between the vertices shows a sample a few per cent below its maximum,
// and one on a vertex shows its maximum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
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
using testing::compare;
using testing::dot3;
using testing::hemisphere;
using testing::kTolerance;
using testing::lobes;
using testing::Maximum;
using testing::Outcome;
using testing::Rng;
using testing::series_maxima;
using testing::rotated;
using testing::sampled;
using testing::tournier;
using testing::unit;


Axis vertex(std::size_t i) { return axis_of(hemisphere()[i]); }

// The direction that lies farthest from every vertex near `near`: the
// centre of the face around it, where a lobe's sample falls most below its
// maximum.
Axis between_vertices(const Axis& near) {
  const auto hemi = hemisphere();
  std::vector<std::pair<double, std::size_t>> by_angle;
  for (std::size_t i = 0; i < hemi.size(); ++i) by_angle.push_back({axial_angle(near, vertex(i)), i});
  std::sort(by_angle.begin(), by_angle.end());
  Axis centre{};
  for (std::size_t k = 0; k < 3; ++k) {
    Axis v = vertex(by_angle[k].second);
    if (dot3(v, near) < 0.0) v = {-v[0], -v[1], -v[2]};
    for (std::size_t i = 0; i < 3; ++i) centre[i] += v[i];
  }
  return unit(centre);
}

// An axis `angle` from a, turned about a by `bearing`.
Axis apart_from(const Axis& a, double angle, double bearing) {
  const Axis from = std::fabs(a[2]) < 0.9 ? Axis{0.0, 0.0, 1.0} : Axis{1.0, 0.0, 0.0};
  const Axis side = unit({a[1] * from[2] - a[2] * from[1], a[2] * from[0] - a[0] * from[2],
                          a[0] * from[1] - a[1] * from[0]});
  return rotated(a, bearing, rotated(side, angle, a));
}

// The lobes of the cases below: the taper of degree l is
// exp(-l(l+1)/93.6) at lmax 12.
constexpr double kWidth = 93.6;

// Two lobes 28.8 degrees apart, both maxima above every rule: the larger's
// axis lies off the vertices and its nearest vertex within 25 degrees of
// the smaller's vertex, whose sample is the larger. Both are written.
TEST(PeakSelection, TwoMaximaBeyondTheSeparationAreBothWritten) {
  const Axis a = unit({0.799604, -0.020421, 0.600181});
  const Axis b = unit({0.666777, -0.484442, 0.566326});
  const std::vector<float> c = lobes({{1.0, a}, {0.95, b}}, 12, kWidth);
  const std::vector<Maximum> maxima = series_maxima(tournier(12), c);
  ASSERT_EQ(maxima.size(), 2u);
  EXPECT_NEAR(axial_angle(maxima[0].direction, maxima[1].direction) * 180.0 / kPi, 28.8, 0.1);
  EXPECT_NEAR(maxima[0].value, 3.151, 5e-4);
  EXPECT_NEAR(maxima[1].value, 2.988, 5e-4);
  // The samples rank them the other way.
  const std::vector<float> odf = sampled(c, 12);
  const std::vector<Peak> on_mesh = find_peaks(default_peak_finder(), odf);
  ASSERT_FALSE(on_mesh.empty());
  EXPECT_GT(axial_angle(axis_of(on_mesh[0].direction), maxima[0].direction),
            axial_angle(axis_of(on_mesh[0].direction), maxima[1].direction));
  const std::vector<Peak> peaks = find_refined_peaks(default_peak_finder(), odf, c, tournier(12));
  ASSERT_EQ(peaks.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_LT(axial_angle(axis_of(peaks[k].direction), maxima[k].direction), kTolerance) << k;
    EXPECT_NEAR(peaks[k].value, maxima[k].value, 1e-5 * maxima[0].value) << k;
  }
}

// Pairs of lobes, the larger off the vertices and the smaller on one: the
// rules pick by the maxima, at npeaks 1 and at a separation wider than the
// pair. Each row: the angle between the lobes, the smaller's weight, the
// finder's npeaks and separation.
struct PairRow {
  double apart_deg;
  double weight;
  std::uint64_t npeaks;
  float separation_deg;
};

TEST(PeakSelection, TheLargerOfAPairIsKeptWhereTheRulesKeepOne) {
  const PairRow rows[] = {
      {60.0, 0.93, 5, 90.0f}, {60.0, 0.96, 5, 90.0f}, {45.0, 0.95, 5, 60.0f},
      {60.0, 0.95, 1, 25.0f}, {35.0, 0.97, 1, 25.0f}, {80.0, 0.94, 1, 0.0f},
  };
  std::size_t cases = 0, samples_otherwise = 0;
  for (const PairRow& row : rows) {
    const PeakFinder finder = peak_finder_on_hemisphere({row.npeaks, 0.5f, row.separation_deg});
    for (std::size_t start = 7; start < 321; start += 23) {
      for (const double bearing : {0.0, 2.9}) {
        const Axis a = between_vertices(vertex(start));
        const Axis b = vertex(testing::nearest_direction(hemisphere(), apart_from(a, row.apart_deg * kPi / 180.0, bearing)));
        SCOPED_TRACE("apart " + std::to_string(row.apart_deg) + " npeaks " + std::to_string(row.npeaks) +
                     " start " + std::to_string(start) + " bearing " + std::to_string(bearing));
        const std::vector<float> c = lobes({{1.0, a}, {row.weight, b}}, 12, kWidth);
        const std::vector<Maximum> maxima = series_maxima(tournier(12), c);
        ASSERT_EQ(maxima.size(), 2u);
        ASSERT_GT(maxima[1].value, 0.5 * maxima[0].value);
        if (maxima[0].value - maxima[1].value < 1e-4 * maxima[0].value) continue;
        const double angle = axial_angle(maxima[0].direction, maxima[1].direction);
        if (row.npeaks != 1) {
          ASSERT_LT(angle, row.separation_deg * kPi / 180.0);
        }
        const std::vector<float> odf = sampled(c, 12);
        const std::vector<Peak> peaks = find_refined_peaks(finder, odf, c, tournier(12));
        ASSERT_EQ(peaks.size(), 1u);
        EXPECT_LT(axial_angle(axis_of(peaks[0].direction), maxima[0].direction), kTolerance);
        EXPECT_NEAR(peaks[0].value, maxima[0].value, 1e-5 * maxima[0].value);
        const std::vector<Peak> on_mesh = find_peaks(finder, odf);
        if (axial_angle(axis_of(on_mesh[0].direction), maxima[1].direction) <
            axial_angle(axis_of(on_mesh[0].direction), maxima[0].direction)) {
          ++samples_otherwise;
        }
        ++cases;
      }
    }
  }
  EXPECT_GT(cases, 150u);
  // The fixture is the fault's: in many cases the largest sample is the
  // smaller maximum's.
  EXPECT_GT(samples_otherwise, cases / 4);
}

// Random ODFs of two to four lobes of nearly equal weight, lmax 4 to 12:
// at npeaks 1 the one written is the largest maximum.
TEST(PeakSelection, NpeaksOneWritesTheLargestMaximum) {
  Rng rng{52u};
  Outcome outcome;
  std::size_t cases = 0;
  const PeakFinder finder = peak_finder_on_hemisphere({1, 0.5f, 25.0f});
  for (std::uint64_t lmax = 4; lmax <= 12; lmax += 2) {
    for (int trial = 0; trial < 30; ++trial) {
      std::vector<std::pair<double, Axis>> terms;
      const int count = 2 + trial % 3;
      while (static_cast<int>(terms.size()) < count) {
        const Axis a = rng.axis();
        const bool apart = std::all_of(terms.begin(), terms.end(),
                                       [&](const auto& t) { return axial_angle(t.second, a) > 40.0 * kPi / 180.0; });
        if (apart) terms.push_back({1.0 - 0.03 * rng.uniform(), a});
      }
      const std::vector<float> c = lobes(terms, lmax);
      SCOPED_TRACE("lmax " + std::to_string(lmax) + " trial " + std::to_string(trial));
      compare(finder, c, lmax, series_maxima(tournier(lmax), c), outcome);
      ++cases;
    }
  }
  EXPECT_GT(outcome.compared, cases * 9 / 10);
}

// Six maxima above half the largest, more than 25 degrees apart (the
// icosahedron's axes, of nearly equal weights), in 200 orientations, at
// npeaks 5: the five largest maxima are written, largest first.
TEST(PeakSelection, TheFiveLargestOfSixMaximaInEveryOrientation) {
  const std::array<Axis, 6> icosahedron = testing::icosahedron_axes();
  const double values[6] = {0.406, 0.398, 0.3915, 0.386, 0.379, 0.371};
  const PeakFinder finder = peak_finder_on_hemisphere({5, 0.5f, 25.0f});
  Rng rng{6u};
  for (const std::uint64_t lmax : {std::uint64_t{6}, std::uint64_t{8}}) {
    Outcome outcome;
    for (int turn = 0; turn < 200; ++turn) {
      const Axis u = rng.axis();
      const double angle = 2.0 * kPi * rng.uniform();
      std::vector<std::pair<double, Axis>> terms;
      for (int k = 0; k < 6; ++k) terms.push_back({values[k], rotated(u, angle, icosahedron[k])});
      const std::vector<float> c = lobes(terms, lmax);
      const std::vector<Maximum> maxima = series_maxima(tournier(lmax), c);
      SCOPED_TRACE("lmax " + std::to_string(lmax) + " turn " + std::to_string(turn));
      ASSERT_EQ(maxima.size(), 6u);
      ASSERT_GT(maxima[5].value, 0.5 * maxima[0].value);
      const std::size_t before = outcome.compared;
      compare(finder, c, lmax, maxima, outcome);
      EXPECT_EQ(outcome.compared, before + 1);
    }
  }
}

// A series beyond single precision at its maxima: no peak can be written,
// and the finder says so; the same series scaled into range is found.
TEST(PeakSelection, AMaximumBeyondSinglePrecisionIsReported) {
  const Axis a = unit({0.799604, -0.020421, 0.600181});
  const std::vector<float> c = lobes({{4.0, a}}, 8);
  PeakScratch scratch;
  std::vector<Peak> peaks;
  std::size_t beyond = 0;
  for (const int exponent : {0, 100, 120, 124, 125, 126, 127}) {
    SCOPED_TRACE("2^" + std::to_string(exponent));
    std::vector<float> scaled = c;
    for (float& x : scaled) x = std::ldexp(x, exponent);
    const std::vector<float> odf = sampled(scaled, 8);
    find_refined_peaks(default_peak_finder(), odf, scaled, tournier(8), scratch, peaks);
    const double largest = std::ldexp(static_cast<double>(series_maxima(tournier(8), c).front().value), exponent);
    if (largest <= std::numeric_limits<float>::max()) {
      EXPECT_FALSE(scratch.overflowed);
      ASSERT_EQ(peaks.size(), 1u);
      EXPECT_LT(axial_angle(axis_of(peaks[0].direction), a), kTolerance);
    } else {
      EXPECT_TRUE(scratch.overflowed);
      EXPECT_TRUE(peaks.empty());
      ++beyond;
    }
  }
  EXPECT_GE(beyond, 2u);
}

}  // namespace
}  // namespace tul
