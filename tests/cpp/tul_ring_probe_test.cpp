// The ring judge of the peak finder decides from a share of its points and
// interpolates the rest; it must give what evaluating every point gives, in
// every field and every bit. The cases are those where the interpolation is
// least able to decide: maxima, level rings (the ring around the axis of an
// axially symmetric ODF, whose values differ by rounding alone), ridges that
// are level along one direction (the rings of maxima around such a lobe),
// rings that pass over a pole, and series that are not finite.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "synthetic_odf.hpp"
#include "tul/mrtrix_sh.hpp"
#include "tul/peak_finder.hpp"
#include "tul/ring_probe.hpp"

namespace tul {
namespace {

using testing::Axis;
using testing::Rng;
using sphere_detail::probe_ring;
using sphere_detail::probe_fine_ring;
using sphere_detail::probe_fine_ring_at_every_point;
using sphere_detail::probe_ring_at_every_point;
using sphere_detail::RingProbe;

ShBasisSpec tournier07(std::uint64_t lmax) {
  return ShBasisSpec{.kind = ShBasisKind::Tournier07, .full_basis = false, .legacy = false, .lmax = lmax};
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Every field of a judge against its point-by-point reference.
void expect_same(const RingProbe& probe, const RingProbe& reference, const char* what, std::uint64_t lmax,
                 const char* ring) {
  EXPECT_EQ(probe.below, reference.below) << what << " lmax " << lmax << ", " << ring;
  EXPECT_EQ(probe.highest_above.has_value(), reference.highest_above.has_value())
      << what << " lmax " << lmax << ", " << ring;
  if (probe.highest_above && reference.highest_above) {
    for (std::size_t c3 = 0; c3 < 3; ++c3) {
      EXPECT_TRUE(same_bits((*probe.highest_above)[c3], (*reference.highest_above)[c3]))
          << what << " lmax " << lmax << ", " << ring;
    }
  }
}

// The judges of both rings (the climbs' and the fine one a maximum is
// written on) against their references; returns whether the climbs'
// reference found every point below.
bool expect_same_probe(const Axis& d, std::span<const float> c, std::uint64_t lmax, const char* what) {
  const RingProbe reference = probe_ring_at_every_point(d, c, tournier07(lmax));
  expect_same(probe_ring(d, c, tournier07(lmax)), reference, what, lmax, "72 bearings");
  expect_same(probe_fine_ring(d, c, tournier07(lmax)), probe_fine_ring_at_every_point(d, c, tournier07(lmax)), what,
              lmax, "360 bearings");
  return reference.below;
}

std::vector<float> random_series(Rng& rng, std::uint64_t lmax) {
  std::vector<float> c(tournier07_coefficient_count(lmax));
  for (float& x : c) x = static_cast<float>(rng.normal());
  c[0] = static_cast<float>(std::fabs(c[0]) + 2.0);
  return c;
}

// An axially symmetric series about `axis`: sum over l of g_l (2l + 1) /
// (4 pi) P_l(axis . d), whose coefficients are g_l times the basis at the
// axis. Its weights make a lobe with rings of lesser maxima around it.
std::vector<float> zonal_series(const Axis& axis, std::uint64_t lmax, double sign) {
  std::vector<double> weights;
  for (std::uint64_t l = 0; l <= lmax; l += 2) weights.push_back(sign * std::exp(-0.01 * static_cast<double>(l * (l + 1))));
  return testing::zonal_coefficients(axis, lmax, weights);
}

// The polar angles of the maxima of a series symmetric about z, along a
// meridian, each settled by golden sections.
std::vector<double> meridian_maxima(std::span<const float> c, std::uint64_t lmax) {
  const auto at = [&](double t) { return tournier07_value_at_unit(c, lmax, {std::sin(t), 0.0, std::cos(t)}); };
  constexpr int kScan = 2000;
  std::vector<double> found;
  for (int i = 1; i + 1 < kScan; ++i) {
    const double h = 0.5 * kPi / kScan;
    if (!(at(i * h) > at((i - 1) * h) && at(i * h) > at((i + 1) * h))) continue;
    double a = (i - 1) * h, b = (i + 1) * h;
    const double ratio = 0.5 * (std::sqrt(5.0) - 1.0);
    for (int k = 0; k < 200 && b - a > 1e-15; ++k) {
      const double x1 = b - ratio * (b - a), x2 = a + ratio * (b - a);
      if (at(x1) < at(x2)) {
        a = x1;
      } else {
        b = x2;
      }
    }
    found.push_back(0.5 * (a + b));
  }
  return found;
}

constexpr std::uint64_t kDegrees[] = {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20};

TEST(RingProbe, RandomSeriesAtRandomPointsAndAtTheirMaxima) {
  Rng rng{11};
  const PeakFinder finder = peak_finder_on_hemisphere(
      PeakFinderParams{.npeaks = 8, .relative_threshold = 0.0f, .min_separation_deg = 0.0f});
  const auto directions = testing::hemisphere();
  int maxima = 0;
  for (const std::uint64_t lmax : kDegrees) {
    const ShMatrix basis = tournier07_basis_matrix(directions, lmax);
    for (int trial = 0; trial < 12; ++trial) {
      const std::vector<float> c = random_series(rng, lmax);
      for (int p = 0; p < 12; ++p) expect_same_probe(rng.axis(), c, lmax, "random point");
      std::vector<float> odf(directions.size());
      for (std::size_t i = 0; i < directions.size(); ++i) {
        double v = 0.0;
        for (std::size_t k = 0; k < c.size(); ++k) v += static_cast<double>(basis(i, k)) * c[k];
        odf[i] = static_cast<float>(v);
      }
      for (const Peak& peak : find_refined_peaks(finder, odf, c, tournier07(lmax))) {
        const Axis d = {peak.direction[0], peak.direction[1], peak.direction[2]};
        maxima += expect_same_probe(d, c, lmax, "refined peak");
      }
    }
  }
  // Most refined peaks are maxima the ring finds every point below.
  EXPECT_GT(maxima, 200);
}

TEST(RingProbe, LevelRingsAndRidgesOfAxiallySymmetricSeries) {
  Rng rng{23};
  for (const std::uint64_t lmax : kDegrees) {
    if (lmax == 0) continue;
    for (const double sign : {1.0, -1.0}) {
      // About z the series is symmetric to the last bit; about another axis,
      // to the coefficients' single precision.
      for (const Axis& axis : {Axis{0.0, 0.0, 1.0}, rng.axis()}) {
        const std::vector<float> c = zonal_series(axis, lmax, sign);
        // Centred on the axis every ring point has one value, up to rounding:
        // below a maximum, above a minimum.
        expect_same_probe(axis, c, lmax, "on the axis");
        if (axis[2] != 1.0) continue;
        // A hair off the axis the ring tilts by less than the rounding of
        // its values: which point is highest is decided by that rounding.
        for (const double off : {1e-15, 1e-13, 1e-11, 1e-9}) {
          for (int k = 0; k < 8; ++k) {
            const double phi = 2.0 * kPi * rng.uniform();
            const Axis d = {off * std::cos(phi), off * std::sin(phi), std::sqrt(1.0 - off * off)};
            expect_same_probe(d, c, lmax, "a hair off the axis");
          }
        }
        for (const double t : meridian_maxima(c, lmax)) {
          for (int k = 0; k < 6; ++k) {
            const double phi = 2.0 * kPi * rng.uniform();
            const Axis d = {std::sin(t) * std::cos(phi), std::sin(t) * std::sin(phi), std::cos(t)};
            expect_same_probe(d, c, lmax, "on a ridge");
            // A little aside of the ridge, where the ring rises on one side.
            const double aside = t + (rng.uniform() - 0.5) * 1e-4;
            expect_same_probe({std::sin(aside) * std::cos(phi), std::sin(aside) * std::sin(phi), std::cos(aside)}, c,
                              lmax, "beside a ridge");
          }
        }
      }
    }
  }
}

// Rings over a pole and near one, where the ring's points come nearer the
// pole than the centre and the evaluation's rounding grows: from the ring
// over the pole to well clear of it (0.2 rad), on both poles.
TEST(RingProbe, RingsOverAPole) {
  Rng rng{5};
  std::vector<double> angles = {0.0, 1e-12, 1e-6, 1e-3, 0.004, 0.00499, 0.005, 0.00501, 0.006, 0.01};
  for (double t = 0.0045; t < 0.2; t *= 1.07) angles.push_back(t);
  for (const std::uint64_t lmax : kDegrees) {
    const std::vector<float> c = random_series(rng, lmax);
    for (const double t : angles) {
      for (const double sign : {1.0, -1.0}) {
        const double phi = 2.0 * kPi * rng.uniform();
        expect_same_probe({std::sin(t) * std::cos(phi), std::sin(t) * std::sin(phi), sign * std::cos(t)}, c, lmax,
                          "near a pole");
      }
    }
  }
}

// The interpolation the judge takes must give a trigonometric polynomial of
// the bearing of the series' degree at every bearing: a random one (not the
// series on a ring of 0.005 rad, whose terms of high order are too small
// to show a sampling too sparse) is given at the samples and its values at
// the other bearings compared. Fewer samples than 2 lmax + 2 fail this.
TEST(RingProbe, TheInterpolationHoldsTheWholeDegree) {
  Rng rng{41};
  std::size_t interpolated = 0;
  for (std::uint64_t lmax = 0; lmax <= 24; ++lmax) {
    for (int trial = 0; trial < 4; ++trial) {
      std::vector<double> a(lmax + 1), b(lmax + 1);
      double scale = 0.0;
      for (std::uint64_t m = 0; m <= lmax; ++m) {
        a[m] = rng.normal();
        b[m] = m == 0 ? 0.0 : rng.normal();
        scale += std::fabs(a[m]) + std::fabs(b[m]);
      }
      std::array<double, sphere_detail::kRingPoints> exact{};
      for (int k = 0; k < sphere_detail::kRingPoints; ++k) {
        const double bearing = 2.0 * kPi * k / sphere_detail::kRingPoints;
        for (std::uint64_t m = 0; m <= lmax; ++m) {
          exact[k] += a[m] * std::cos(static_cast<double>(m) * bearing) + b[m] * std::sin(static_cast<double>(m) * bearing);
        }
      }
      const auto values = sphere_detail::interpolated_ring(lmax, exact);
      if (!values) continue;
      ++interpolated;
      for (int k = 0; k < sphere_detail::kRingPoints; ++k) {
        EXPECT_NEAR((*values)[k], exact[k], 1e-13 * scale) << "lmax " << lmax << " bearing " << k;
      }
    }
  }
  // The degrees the judge interpolates (up to 17 with every second bearing).
  EXPECT_GE(interpolated, 4u * 16u);
}

TEST(RingProbe, SeriesThatAreNotFiniteOrConstant) {
  Rng rng{7};
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  for (const std::uint64_t lmax : {2u, 8u, 12u}) {
    for (const float bad : {kNaN, kInf, -kInf, 3e38f}) {
      std::vector<float> c = random_series(rng, lmax);
      c[c.size() / 2] = bad;
      for (int p = 0; p < 8; ++p) expect_same_probe(rng.axis(), c, lmax, "not finite");
    }
    std::vector<float> constant(tournier07_coefficient_count(lmax), 0.0f);
    constant[0] = 1.0f;
    for (int p = 0; p < 8; ++p) expect_same_probe(rng.axis(), constant, lmax, "constant");
    const std::vector<float> zero(tournier07_coefficient_count(lmax), 0.0f);
    expect_same_probe(rng.axis(), zero, lmax, "zero");
  }
}

}  // namespace
}  // namespace tul
