// The refined peaks against the maxima of the series themselves: every
// maximum is sought from a dense set of starting points and settled by a
// search that uses no derivative, independent of the finder's climbs; the
// finder must write, under its rules applied to those maxima, each of them
// that a mesh peak or a rim sample leads to, within 0.05 degrees, at every
// separation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "series_maxima_reference.hpp"
#include "synthetic_odf.hpp"
#include "tul/mrtrix_sh.hpp"
#include "tul/peak_finder.hpp"

namespace tul {
namespace {

using testing::angle_between_axes;
using testing::Axis;
using testing::hemisphere;
using testing::Rng;
using testing::axial_angle;
using testing::axis_of;
using testing::dot3;
using testing::lobes;
using testing::Maximum;
using testing::series_at;
using testing::series_maxima;
using testing::rotated;
using testing::unit;
using testing::compare;
using testing::Outcome;
using testing::kTolerance;

TEST(RefinedPeaksAgainstTheMaxima, EverySeparationAndDegree) {
  const double separations[] = {0.0, 5.0, 15.0, 25.0, 45.0, 90.0};
  const double weights[] = {1.0, 0.86, 0.74, 0.3, 0.2};
  Rng rng{2024u};
  Outcome outcome;
  std::size_t cases = 0;
  for (std::uint64_t lmax = 4; lmax <= 16; lmax += 2) {
    for (int trial = 0; trial < 12; ++trial) {
      // One to four lobes at least 35 degrees apart, some near the rim.
      std::vector<std::pair<double, Axis>> terms;
      const int count = 1 + trial % 4;
      while (static_cast<int>(terms.size()) < count) {
        Axis a = rng.axis();
        if (trial % 3 == 0) a = unit({a[0], a[1], 0.15 * a[2]});
        const bool apart = std::all_of(terms.begin(), terms.end(),
                                       [&](const auto& t) { return axial_angle(t.second, a) > 35.0 * kPi / 180.0; });
        if (apart) terms.push_back({weights[terms.size()], a});
      }
      const std::vector<float> c = lobes(terms, lmax);
      const std::vector<Maximum> maxima = series_maxima({ShBasisKind::Tournier07, false, false, lmax}, c);
      for (const double separation : separations) {
        for (const std::uint64_t npeaks : {std::uint64_t{2}, std::uint64_t{8}}) {
          SCOPED_TRACE("lmax " + std::to_string(lmax) + " trial " + std::to_string(trial) + " separation " +
                       std::to_string(separation) + " npeaks " + std::to_string(npeaks));
          ++cases;
          compare(peak_finder_on_hemisphere({npeaks, 0.5f, static_cast<float>(separation)}), c, lmax, maxima,
                  outcome);
        }
      }
    }
  }
  // Most cases are compared (the others lie too near a threshold).
  EXPECT_GT(outcome.compared, cases * 3 / 4);
}

// Six maxima above half the largest, all more than 60 degrees apart, as in
// a fitted ODF that holds six fibre directions (the icosahedron's axes),
// turned so that the least of them lies at points of a band along the rim
// (where a maximum can lie between the samples on either side of the cut
// and a rim sample can be all that leads to it), and spun about it: every
// one of the six is written, wherever the turn puts it.
TEST(RefinedPeaksAgainstTheMaxima, SixMaximaUnderRotation) {
  const std::array<Axis, 6> icosahedron = testing::icosahedron_axes();
  const double values[6] = {0.406, 0.392, 0.3875, 0.381, 0.3764, 0.370};
  const PeakFinder finder = peak_finder_on_hemisphere({8, 0.5f, 25.0f});
  Outcome outcome;
  std::size_t turns = 0;
  for (double polar = 85.0; polar <= 95.0; polar += 2.5) {
    for (double azimuth = 0.0; azimuth < 360.0; azimuth += 9.0) {
      const Axis target = testing::axis_at(polar, azimuth);
      const Axis& least = icosahedron[5];
      const double turn = std::acos(std::clamp(dot3(least, target), -1.0, 1.0));
      const Axis pivot = unit({least[1] * target[2] - least[2] * target[1], least[2] * target[0] - least[0] * target[2],
                               least[0] * target[1] - least[1] * target[0]});
      std::vector<std::pair<double, Axis>> terms;
      for (int k = 0; k < 6; ++k) {
        terms.push_back({values[k], rotated(target, azimuth, rotated(pivot, turn, icosahedron[k]))});
      }
      SCOPED_TRACE("polar " + std::to_string(polar) + " azimuth " + std::to_string(azimuth));
      for (const std::uint64_t lmax : {std::uint64_t{6}, std::uint64_t{8}}) {
        const std::vector<float> c = lobes(terms, lmax);
        const std::vector<Maximum> maxima = series_maxima({ShBasisKind::Tournier07, false, false, lmax}, c);
        ASSERT_EQ(maxima.size(), 6u);
        const std::size_t before = outcome.compared;
        compare(finder, c, lmax, maxima, outcome);
        EXPECT_EQ(outcome.compared, before + 1);
        ++turns;
      }
    }
  }
  EXPECT_EQ(outcome.compared, turns);
}

// Two samples that climb to one maximum give one peak at every
// separation, 0 included: their ends lie within the judging ring.
TEST(RefinedPeaksAgainstTheMaxima, TwoClimbsToOneMaximumAreOnePeakAtSeparationZero) {
  const auto hemi = hemisphere();
  const std::uint32_t near_a = 40;
  std::uint32_t near_b = 0;
  for (std::uint32_t h = 0; h < 321 && near_b == 0; ++h) {
    const double apart = axial_angle(axis_of(hemi[near_a]), axis_of(hemi[h]));
    if (apart > 0.25 && apart < 0.3) near_b = h;
  }
  ASSERT_NE(near_b, 0u);
  const Axis top = unit({hemi[near_a][0] + hemi[near_b][0], hemi[near_a][1] + hemi[near_b][1],
                         hemi[near_a][2] + hemi[near_b][2]});
  for (const std::uint64_t lmax : {std::uint64_t{4}, std::uint64_t{8}}) {
    const ShBasisSpec spec{ShBasisKind::Tournier07, false, false, lmax};
    const std::vector<float> c = lobes({{1.0, top}}, lmax);
    // Samples that make both vertices mesh peaks, each climbing to `top`.
    std::vector<float> odf(321, 0.1f);
    odf[near_a] = 1.0f;
    odf[near_b] = 0.9f;
    // The two vertices lie 14 to 17 degrees apart: both are mesh peaks below
    // that separation.
    for (const float separation : {0.0f, 2.0f, 5.0f, 10.0f}) {
      SCOPED_TRACE("lmax " + std::to_string(lmax) + " separation " + std::to_string(separation));
      const PeakFinder finder = peak_finder_on_hemisphere({5, 0.5f, separation});
      ASSERT_EQ(find_peaks(finder, odf).size(), 2u);
      const std::vector<Peak> peaks = find_refined_peaks(finder, odf, c, spec);
      ASSERT_EQ(peaks.size(), 1u);
      EXPECT_LT(axial_angle(axis_of(peaks[0].direction), top), kTolerance);
    }
  }
}

// The axis of the largest eigenvalue of a symmetric 3x3 matrix, by cyclic
// Jacobi rotations; with it, the largest eigenvalue and the next.
struct TopAxis {
  Axis axis;
  double largest, next;
};
TopAxis top_axis(std::array<std::array<double, 3>, 3> m) {
  std::array<std::array<double, 3>, 3> v = {{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}};
  for (int sweep = 0; sweep < 50; ++sweep) {
    for (std::size_t p = 0; p < 2; ++p) {
      for (std::size_t q = p + 1; q < 3; ++q) {
        if (m[p][q] == 0.0) continue;
        const double theta = 0.5 * std::atan2(2.0 * m[p][q], m[q][q] - m[p][p]);
        const double c = std::cos(theta), s = std::sin(theta);
        for (std::size_t k = 0; k < 3; ++k) {
          const double kp = m[k][p], kq = m[k][q];
          m[k][p] = c * kp - s * kq;
          m[k][q] = s * kp + c * kq;
        }
        for (std::size_t k = 0; k < 3; ++k) {
          const double pk = m[p][k], qk = m[q][k];
          m[p][k] = c * pk - s * qk;
          m[q][k] = s * pk + c * qk;
        }
        for (std::size_t k = 0; k < 3; ++k) {
          const double kp = v[k][p], kq = v[k][q];
          v[k][p] = c * kp - s * kq;
          v[k][q] = s * kp + c * kq;
        }
      }
    }
  }
  std::array<std::size_t, 3> order = {0, 1, 2};
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return m[a][a] > m[b][b]; });
  const std::size_t t = order[0];
  return {unit({v[0][t], v[1][t], v[2][t]}), m[t][t], m[order[1]][order[1]]};
}

// A series of degree 2 is a quadratic form on the unit sphere, f(x) = xᵀMx
// (the constant term is c|x|²): M's diagonal is read from the series at the
// coordinate axes, the rest at their bisectors. Its maxima are the axis of
// M's largest eigenvalue, and no other point when that eigenvalue is simple.
TopAxis quadratic_form_maximum(const ShBasisSpec& spec, std::span<const float> c) {
  std::array<std::array<double, 3>, 3> m{};
  for (std::size_t i = 0; i < 3; ++i) {
    Axis e{};
    e[i] = 1.0;
    m[i][i] = series_at(spec, c, e);
  }
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = i + 1; j < 3; ++j) {
      Axis e{};
      e[i] = e[j] = std::sqrt(0.5);
      m[i][j] = m[j][i] = series_at(spec, c, e) - 0.5 * (m[i][i] + m[j][j]);
    }
  }
  return top_axis(m);
}

// Girdles of degree 2 whose two largest eigenvalues lie a few parts in 1e4
// apart: along the great circle through their axes the series is flat to a
// few parts in 1e8 of its value, and the one maximum lies on that ridge.
// Climbs along the ridge stall where its slope is too small for a step, and
// the judging ring rises toward the maximum only on an arc narrower than
// its samples' spacing; the ascent that carries such an end on takes it to
// the maximum: one fibre, at the maximum, at every separation, 0 included.
TEST(RefinedPeaksAgainstTheMaxima, OneMaximumOnAFlatRidgeIsOnePeakAtEverySeparation) {
  const std::vector<std::vector<float>> rows = {
      {1.7190336f, -0.306482375f, -0.305249572f, 0.112124659f, -0.169174671f, 0.192655221f},
      {1.72129035f, 0.315519333f, 0.31387493f, 0.0678058863f, -0.219481289f, 0.115182444f},
      {1.7190336f, 0.152720407f, -0.412107587f, -0.137655824f, 0.168856695f, 0.15500696f},
      {1.72129035f, 0.117492236f, -0.103217877f, -0.0691853687f, 0.430794477f, -0.230812177f},
  };
  const ShBasisSpec spec{ShBasisKind::Tournier07, false, false, 2};
  const ShAmplitudeMatrix amplitudes = sh_amplitude_matrix(hemisphere(), 2);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::vector<float>& c = rows[r];
    const TopAxis top = quadratic_form_maximum(spec, c);
    // The fixture is a ridge: the eigenvalue is simple, but barely.
    ASSERT_GT(top.largest - top.next, 0.0);
    ASSERT_LT(top.largest - top.next, 1e-3 * top.largest);
    std::vector<float> odf(321);
    apply_sh_matrix(amplitudes, c, odf);
    for (const float separation : {0.0f, 0.5f, 25.0f}) {
      SCOPED_TRACE("row " + std::to_string(r) + " separation " + std::to_string(separation));
      const std::vector<Peak> peaks = find_refined_peaks(peak_finder_on_hemisphere({5, 0.5f, separation}), odf, c, spec);
      EXPECT_EQ(peaks.size(), 1u);
      if (peaks.empty()) continue;
      // Within the bound of an end the curvature vouches for.
      EXPECT_LT(axial_angle(axis_of(peaks[0].direction), top.axis), 0.072 * kPi / 180.0);
    }
  }
}

}  // namespace
}  // namespace tul
