// Where the refined finder starts its climbs. A lobe whose maximum has no
// local maximum of the samples of its own (a higher sample of a
// neighbouring lobe lies one edge from the vertex nearest it) is still
// climbed to, from a seed; and the floor that leaves out the starts below
// it loses no maximum the rules keep. Both are checked against the maxima
// found without the finder (`dense_maxima`, `series_maxima`).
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
using testing::axis_at;
using testing::axis_of;
using testing::hemisphere;
using testing::kTolerance;
using testing::lobes;
using testing::Maximum;
using testing::Rng;
using testing::rotated;
using testing::sampled;
using testing::tournier;
using testing::unit;


constexpr double kDegree = kPi / 180.0;

// An axis `angle` from a, turned about a by `bearing`.
Axis apart_from(const Axis& a, double angle, double bearing) {
  const Axis from = std::fabs(a[2]) < 0.9 ? Axis{0.0, 0.0, 1.0} : Axis{1.0, 0.0, 0.0};
  const Axis side = unit({a[1] * from[2] - a[2] * from[1], a[2] * from[0] - a[0] * from[2],
                          a[0] * from[1] - a[1] * from[0]});
  return rotated(a, bearing, rotated(side, angle, a));
}

// Whether some local maximum of the samples lies nearer `m` than half of
// `apart`: the maximum's own, as opposed to its neighbour's.
bool has_mesh_maximum(const std::vector<float>& odf, const Axis& m, double apart) {
  static const PeakFinder every = peak_finder_on_hemisphere({64, 0.0f, 0.0f});
  for (const Peak& p : find_peaks(every, odf)) {
    if (axial_angle(axis_of(p.direction), m) < 0.5 * apart) return true;
  }
  return false;
}

// Whether the series along the great circle from a to b (and 5 degrees
// beyond each) has two local maxima, the smaller at least 0.6 of the larger.
bool two_crests(std::span<const float> c, std::uint64_t lmax, const Axis& a, const Axis& b) {
  const double angle = axial_angle(a, b);
  const double sign = testing::dot3(a, b) < 0.0 ? -1.0 : 1.0;
  const Axis normal = unit({a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]});
  std::vector<double> profile;
  for (double s = -5.0 * kDegree; s <= angle + 5.0 * kDegree; s += 0.25 * kDegree) {
    profile.push_back(testing::series_at(tournier(lmax), c, rotated(normal, sign * s, a)));
  }
  std::vector<double> crests;
  for (std::size_t k = 1; k + 1 < profile.size(); ++k) {
    if (profile[k] > profile[k - 1] && profile[k] >= profile[k + 1]) crests.push_back(profile[k]);
  }
  return crests.size() == 2 && std::min(crests[0], crests[1]) >= 0.6 * std::max(crests[0], crests[1]);
}

// Where the pair lies: anywhere, across the rim of the half (the equator),
// or by the pole.
enum class Region { anywhere, rim, pole };

struct PairRow {
  double apart_deg;
  double weight;  // of the second lobe; the first weighs 1
  std::uint64_t lmax;
  Region region;
};

Axis first_axis(Region region, Rng& rng) {
  switch (region) {
    case Region::rim:
      return axis_at(90.0 - 16.0 * rng.uniform(), 360.0 * rng.uniform());
    case Region::pole:
      return axis_at(4.0 + 12.0 * rng.uniform(), 360.0 * rng.uniform());
    case Region::anywhere:
      break;
  }
  return rng.axis();
}

// Pairs of lobes 20 to 35 degrees apart whose smaller maximum has no local
// maximum of the samples of its own, the smaller lobe second or first,
// anywhere, across the rim and by the pole: both maxima are written (at a
// separation of 15 degrees, below the pair's). Without the seeds the
// smaller is lost in each, as it was when only the samples' maxima were
// climbed.
TEST(PeakStarts, ALobeWithoutAMeshMaximumOfItsOwnIsWritten) {
  const PairRow rows[] = {
      {20.0, 0.80, 16, Region::anywhere}, {25.0, 0.80, 12, Region::anywhere}, {30.0, 0.85, 10, Region::anywhere},
      {35.0, 0.90, 8, Region::anywhere},  {20.0, 1.25, 16, Region::anywhere}, {25.0, 1.15, 12, Region::anywhere},
      {35.0, 1.10, 8, Region::anywhere},  {25.0, 0.85, 12, Region::rim},      {20.0, 1.20, 16, Region::rim},
      {35.0, 0.90, 8, Region::rim},       {25.0, 0.80, 12, Region::pole},     {35.0, 1.12, 8, Region::pole},
  };

  const PeakFinder finder = peak_finder_on_hemisphere({5, 0.5f, 15.0f});
  PeakScratch scratch;
  std::vector<Peak> unseeded;
  Rng rng{57u};
  std::size_t fixtures = 0;
  for (const PairRow& row : rows) {
    const std::string name = "apart " + std::to_string(row.apart_deg) + " weight " + std::to_string(row.weight) +
                             " lmax " + std::to_string(row.lmax) + " region " +
                             std::to_string(static_cast<int>(row.region));
    SCOPED_TRACE(name);
    std::size_t found = 0;
    for (int trial = 0; trial < 4000 && found < 2; ++trial) {
      const Axis a = first_axis(row.region, rng);
      const Axis b = apart_from(a, row.apart_deg * kDegree, 2.0 * kPi * rng.uniform());
      const std::vector<float> c = lobes({{1.0, a}, {row.weight, b}}, row.lmax);
      const std::vector<float> odf = sampled(c, row.lmax);
      // Cheap screens before the reference: along the great circle through
      // the axes the series has two maxima, the smaller at least 0.6 of the
      // larger; the smaller lobe's axis shows no maximum of the samples; and
      // the samples' maxima alone, climbed, give one peak.
      if (!two_crests(c, row.lmax, a, b)) continue;
      if (has_mesh_maximum(odf, row.weight < 1.0 ? b : a, row.apart_deg * kDegree)) continue;
      find_refined_peaks(finder, odf, c, tournier(row.lmax), scratch, unseeded, RefineStarts{false, false, false});
      if (unseeded.size() != 1) continue;
      const std::vector<Maximum> maxima = testing::series_maxima(tournier(row.lmax), c);
      if (maxima.size() != 2 || maxima[1].value < 0.6 * maxima[0].value) continue;
      if (maxima[0].value - maxima[1].value < 1e-4 * maxima[0].value) continue;
      const double angle = axial_angle(maxima[0].direction, maxima[1].direction);
      if (angle < 18.0 * kDegree) continue;
      if (has_mesh_maximum(odf, maxima[1].direction, angle)) continue;
      // Across the rim: of the pair's nearer directions, one on each side.
      const double sign = testing::dot3(maxima[0].direction, maxima[1].direction) < 0.0 ? -1.0 : 1.0;
      if (row.region == Region::rim && maxima[0].direction[2] * sign * maxima[1].direction[2] > 0.0) continue;
      ++found;
      const std::vector<Peak> peaks = find_refined_peaks(finder, odf, c, tournier(row.lmax));
      ASSERT_EQ(peaks.size(), 2u) << "trial " << trial;
      for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_LT(axial_angle(axis_of(peaks[k].direction), maxima[k].direction), kTolerance) << trial << " " << k;
        EXPECT_NEAR(peaks[k].value, maxima[k].value, 1e-5 * maxima[0].value) << trial << " " << k;
      }
    }
    EXPECT_EQ(found, 2u);
    fixtures += found;
  }
  EXPECT_EQ(fixtures, 2 * std::size(rows));
}

// Constructed ODFs: one to five lobes of random weights and axes, some
// narrow, with noise on every term of degree 2 and more (its ringing gives
// the samples many low maxima, the starts the floor leaves out), turned at
// random. Per ODF the rules at npeaks 1 to 8, thresholds 0 to 0.9 and
// separations 0 to 90 degrees: the finder with the floor writes what the
// rules keep of the maxima found densely, and the maxima it writes without
// it (a climb from a start the floor leaves out can end at a kept maximum
// too, a few 1e-6 rad from another climb's end there).
TEST(PeakStarts, TheFloorLosesNoMaximumTheRulesKeep) {
  Rng rng{5757u};
  const std::uint64_t npeaks[] = {1, 2, 3, 5, 8};
  const float thresholds[] = {0.0f, 0.1f, 0.25f, 0.5f, 0.75f, 0.9f};
  const float separations[] = {0.0f, 10.0f, 25.0f, 45.0f, 90.0f};
  std::vector<PeakFinder> finders;
  for (const std::uint64_t n : npeaks) {
    for (const float t : thresholds) {
      for (const float s : separations) finders.push_back(peak_finder_on_hemisphere({n, t, s}));
    }
  }
  std::size_t compared = 0, cases = 0, skipped = 0, kept = 0;
  PeakScratch scratch;
  std::vector<Peak> floored, every;
  for (int odf_index = 0; odf_index < 30; ++odf_index) {
    const std::uint64_t lmax = 4 + 2 * static_cast<std::uint64_t>(odf_index % 5);
    std::vector<std::pair<double, Axis>> terms;
    const int count = 1 + odf_index % 5;
    for (int k = 0; k < count; ++k) terms.push_back({0.3 + 0.7 * rng.uniform(), rng.axis()});
    const double width = odf_index % 3 == 0 ? 0.0 : 0.5 * static_cast<double>(lmax * (lmax + 2));
    std::vector<float> c = lobes(terms, lmax, width);
    const double noise = 0.02 * (odf_index % 4) * c[0];
    for (std::size_t k = 1; k < c.size(); ++k) c[k] += static_cast<float>(noise * rng.normal());
    const ShBasisSpec spec = tournier(lmax);
    const std::vector<Maximum> maxima = testing::dense_maxima(spec, c, 0.0);
    const std::vector<float> odf = sampled(c, lmax);
    SCOPED_TRACE("odf " + std::to_string(odf_index) + " lmax " + std::to_string(lmax));
    for (const PeakFinder& finder : finders) {
      const PeakFinderParams& p = finder.params();
      SCOPED_TRACE("npeaks " + std::to_string(p.npeaks) + " threshold " + std::to_string(p.relative_threshold) +
                   " separation " + std::to_string(p.min_separation_deg));
      ++cases;
      find_refined_peaks(finder, odf, c, spec, scratch, floored, RefineStarts{true, true});
      skipped += scratch.skipped;
      find_refined_peaks(finder, odf, c, spec, scratch, every, RefineStarts{false, true});
      ASSERT_EQ(floored.size(), every.size());
      for (std::size_t k = 0; k < every.size(); ++k) {
        EXPECT_LT(axial_angle(axis_of(floored[k].direction), axis_of(every[k].direction)), kTolerance) << k;
        EXPECT_NEAR(floored[k].value, every[k].value, 1e-6 * every[0].value) << k;
      }
      const auto expected = testing::expected_peaks(maxima, p.relative_threshold, p.min_separation_deg,
                                                    static_cast<std::size_t>(std::max<std::uint64_t>(p.npeaks, 1)));
      if (!expected) continue;
      ASSERT_EQ(floored.size(), expected->size());
      for (std::size_t k = 0; k < floored.size(); ++k) {
        EXPECT_LT(axial_angle(axis_of(floored[k].direction), (*expected)[k].direction), kTolerance) << k;
        EXPECT_NEAR(floored[k].value, (*expected)[k].value, 1e-5 * maxima.front().value) << k;
      }
      kept += expected->size();
      ++compared;
    }
  }
  EXPECT_GT(compared, cases * 3 / 4);
  // The floor leaves starts out: the case is the skip's.
  EXPECT_GT(skipped, cases);
  EXPECT_GT(kept, compared);
}

}  // namespace
}  // namespace tul
