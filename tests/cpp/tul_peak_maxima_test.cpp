// The refined peaks against the maxima of the series themselves: every
// maximum is sought from a dense set of starting points and settled by a
// search that uses no derivative, independent of the finder's climbs; the
// finder must write, under its rules, each of them that a mesh peak or a
// rim sample leads to, within 0.05 degrees, at every separation.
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
using testing::axial_angle;
using testing::axis_of;
using testing::dot3;
using testing::hemisphere;
using testing::Maximum;
using testing::on_ring;
using testing::ring_below;
using testing::Rng;
using testing::series_at;
using testing::tangent_frame;
using testing::unit;

constexpr double kTolerance = 0.05 * kPi / 180.0;

// From d, uphill by probing rings of shrinking radius: a move to the ring's
// highest point while it lies higher, then half the radius.
Axis pattern_search(const ShBasisSpec& spec, std::span<const float> c, Axis d) {
  double value = series_at(spec, c, d);
  for (double radius = 0.01; radius > 1e-8; radius *= 0.5) {
    for (int move = 0; move < 100; ++move) {
      const auto frame = tangent_frame(d);
      Axis best = d;
      double best_value = value;
      for (int b = 0; b < 24; ++b) {
        const Axis p = on_ring(d, frame, radius, 2.0 * kPi * b / 24);
        const double v = series_at(spec, c, p);
        if (v > best_value) {
          best_value = v;
          best = p;
        }
      }
      if (best == d) break;
      d = best;
      value = best_value;
    }
  }
  return d;
}

// Every maximum of the series at least 0.3 of the largest (the rules look
// no lower): climbs from 1200 points spread over the sphere, their ends
// grouped, each group's end settled by the search above and kept when the
// ring of 0.005 rad around it lies below it.
std::vector<Maximum> series_maxima(const ShBasisSpec& spec, std::span<const float> c) {
  std::vector<Axis> ends;
  const int n = 1200;
  for (int i = 0; i < n; ++i) {
    const double z = 1.0 - 2.0 * (i + 0.5) / n, phi = kPi * (1.0 + std::sqrt(5.0)) * (i + 0.5);
    const double r = std::sqrt(1.0 - z * z);
    const std::array<float, 3> start = {static_cast<float>(r * std::cos(phi)), static_cast<float>(r * std::sin(phi)),
                                        static_cast<float>(z)};
    const Axis end = axis_of(refine_peak(start, c, spec).first);
    if (std::none_of(ends.begin(), ends.end(), [&](const Axis& e) { return axial_angle(e, end) < 0.02; })) {
      ends.push_back(end);
    }
  }
  double highest = 0.0;
  for (const Axis& e : ends) highest = std::max(highest, series_at(spec, c, e));
  std::vector<Maximum> maxima;
  for (const Axis& e : ends) {
    if (!(series_at(spec, c, e) >= 0.3 * highest)) continue;
    const Axis d = pattern_search(spec, c, e);
    if (!ring_below(spec, c, d, 0.005)) continue;
    const double value = series_at(spec, c, d);
    if (!(value > 0.0)) continue;
    if (std::none_of(maxima.begin(), maxima.end(), [&](const Maximum& m) { return axial_angle(m.direction, d) < 0.005; })) {
      maxima.push_back({d, value});
    }
  }
  std::sort(maxima.begin(), maxima.end(), [](const Maximum& a, const Maximum& b) { return a.value > b.value; });
  return maxima;
}

// The finder's rules applied to the maxima themselves: at least half the
// largest, ranked by value, each kept the separation from those kept before
// it, at most npeaks. None when a maximum lies too near the threshold or
// two lie too near the separation for the rules to be told apart (the case
// is skipped): the finder measures both on the samples first, which lie up
// to half the mesh spacing (about 5 degrees) from the maxima and a few per
// cent below them.
std::optional<std::vector<Maximum>> expected_peaks(const std::vector<Maximum>& maxima, double separation_deg,
                                                   std::size_t npeaks) {
  if (maxima.empty()) return std::vector<Maximum>{};
  const double largest = maxima.front().value;
  const double separation = separation_deg * kPi / 180.0;
  std::vector<Maximum> out;
  for (std::size_t i = 0; i < maxima.size(); ++i) {
    const Maximum& m = maxima[i];
    const double share = m.value / largest;
    if (share > 0.45 && share < 0.55) return std::nullopt;
    if (share < 0.5) continue;
    if (i > 0 && maxima[i - 1].value - m.value < 1e-4 * largest) return std::nullopt;
    bool apart = true;
    for (const Maximum& k : out) {
      const double angle = axial_angle(k.direction, m.direction);
      if (std::fabs(angle - separation) < 8.0 * kPi / 180.0) return std::nullopt;
      apart &= angle >= separation;
    }
    if (apart && out.size() < npeaks) out.push_back(m);
  }
  return out;
}

// Apodised spikes: broad lobes as a fitted ODF of degree lmax shows them.
std::vector<float> lobes(const std::vector<std::pair<double, Axis>>& terms, std::uint64_t lmax) {
  std::vector<float> c(tournier07_coefficient_count(lmax), 0.0f);
  const double width = 0.5 * static_cast<double>(lmax * (lmax + 1));
  for (const auto& [weight, axis] : terms) {
    const std::array<float, 3> u = {static_cast<float>(axis[0]), static_cast<float>(axis[1]),
                                    static_cast<float>(axis[2])};
    const ShMatrix row = tournier07_basis_matrix(std::span<const std::array<float, 3>>(&u, 1), lmax);
    std::size_t k = 0;
    for (std::uint64_t l = 0; l <= lmax; l += 2) {
      const double taper = std::exp(-static_cast<double>(l * (l + 1)) / width);
      for (std::uint64_t m = 0; m < 2 * l + 1; ++m, ++k) c[k] += static_cast<float>(weight * taper * row.data()[k]);
    }
  }
  return c;
}

struct Outcome {
  std::size_t compared = 0;
};

// The finder's peaks of one ODF against the expected ones.
void compare(const PeakFinder& finder, std::span<const float> c, std::uint64_t lmax,
             const std::vector<Maximum>& maxima, Outcome& outcome) {
  const ShBasisSpec spec{ShBasisKind::Tournier07, false, false, lmax};
  const auto expected =
      expected_peaks(maxima, finder.params().min_separation_deg, static_cast<std::size_t>(finder.params().npeaks));
  if (!expected) return;
  std::vector<float> odf(321);
  apply_sh_matrix(sh_amplitude_matrix(hemisphere(), lmax), c, odf);
  const std::vector<Peak> peaks = find_refined_peaks(finder, odf, c, spec);
  ASSERT_EQ(peaks.size(), expected->size());
  for (std::size_t k = 0; k < peaks.size(); ++k) {
    EXPECT_LT(axial_angle(axis_of(peaks[k].direction), (*expected)[k].direction), kTolerance) << "peak " << k;
    EXPECT_NEAR(peaks[k].value, (*expected)[k].value, 1e-5 * maxima.front().value) << "peak " << k;
  }
  ++outcome.compared;
}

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

// The rotation about unit axis u by `angle`, applied to a.
Axis rotated(const Axis& u, double angle, const Axis& a) {
  const double c = std::cos(angle), s = std::sin(angle), along = dot3(u, a);
  const Axis cross = {u[1] * a[2] - u[2] * a[1], u[2] * a[0] - u[0] * a[2], u[0] * a[1] - u[1] * a[0]};
  Axis out{};
  for (std::size_t i = 0; i < 3; ++i) out[i] = a[i] * c + cross[i] * s + u[i] * along * (1.0 - c);
  return out;
}

// Six maxima above half the largest, all more than 60 degrees apart, as in
// a fitted ODF that holds six fibre directions (the icosahedron's axes),
// turned so that the least of them lies at points of a band along the rim
// (where a maximum can lie between the samples on either side of the cut
// and a rim sample can be all that leads to it), and spun about it: every
// one of the six is written, wherever the turn puts it.
TEST(RefinedPeaksAgainstTheMaxima, SixMaximaUnderRotation) {
  const double g = (1.0 + std::sqrt(5.0)) / 2.0;
  const Axis icosahedron[6] = {unit({0.0, 1.0, g}),  unit({0.0, -1.0, g}), unit({1.0, g, 0.0}),
                               unit({-1.0, g, 0.0}), unit({g, 0.0, 1.0}),  unit({-g, 0.0, 1.0})};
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
