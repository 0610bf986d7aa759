#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <thread>

#include "synthetic_odf.hpp"
#include "tul/fmls.hpp"
#include "tul/formats/dsistudio_odf8.hpp"
#include "tul/internal_failure.hpp"
#include "tul/mrtrix_sh.hpp"
#include "tul/peak_finder.hpp"

namespace tul {
namespace {

using testing::angle_between_axes;
using testing::Axis;
using testing::axis_at;
using testing::hemisphere;
using testing::Lobe;
using testing::nearest_direction;
using testing::sample_lobes;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

PeakFinder hemisphere_finder(PeakFinderParams params = {}) { return peak_finder_on_hemisphere(params); }

// The whole sphere's neighbours of vertex i (any of the 642), by a walk over
// its faces.
std::set<std::uint32_t> sphere_neighbours(std::uint32_t i) {
  std::set<std::uint32_t> out;
  for (const auto& face : builtin_odf8_faces()) {
    for (std::size_t e = 0; e < 3; ++e) {
      if (face[e] != i) continue;
      out.insert(face[(e + 1) % 3]);
      out.insert(face[(e + 2) % 3]);
    }
  }
  return out;
}

// The hemisphere vertex whose direction is nearest +d or -d.
std::uint32_t hemisphere_stand_in(const std::array<float, 3>& d) {
  const auto hemi = hemisphere();
  const Axis a = {d[0], d[1], d[2]};
  return static_cast<std::uint32_t>(nearest_direction(hemi, a));
}

TEST(PeakFinder, HemisphereNeighbourhoodsAreTheWholeSphereFolded) {
  const PeakFinder finder = hemisphere_finder();
  ASSERT_EQ(finder.n_vertices(), 321u);
  const auto sphere = builtin_odf8_vertices();
  std::size_t edge_ends = 0;
  std::size_t five = 0;
  std::size_t across_the_rim = 0;
  for (std::uint32_t i = 0; i < finder.n_vertices(); ++i) {
    const auto nb = finder.neighbours(i);
    const std::set<std::uint32_t> unique(nb.begin(), nb.end());
    EXPECT_EQ(unique.size(), nb.size()) << "duplicates around vertex " << i;
    EXPECT_EQ(unique.count(i), 0u);
    // Every neighbour on the whole sphere, the far half's by the hemisphere
    // vertex on its axis.
    std::set<std::uint32_t> expected;
    for (const std::uint32_t j : sphere_neighbours(i)) {
      const std::uint32_t folded = j < 321u ? j : hemisphere_stand_in(sphere[j]);
      expected.insert(folded);
      across_the_rim += j >= 321u;
    }
    EXPECT_EQ(unique, expected) << "vertex " << i;
    for (const std::uint32_t j : nb) {
      ASSERT_LT(j, 321u);
      const auto back = finder.neighbours(j);
      EXPECT_NE(std::find(back.begin(), back.end(), i), back.end()) << i << " - " << j << " is one-sided";
    }
    EXPECT_GE(nb.size(), 5u);
    EXPECT_LE(nb.size(), 6u);
    edge_ends += nb.size();
    five += nb.size() == 5;
  }
  // The sphere's 1920 edges, each folded onto its antipodal twin; the 12
  // five-fold vertices of the icosahedron, six of them in the half.
  EXPECT_EQ(edge_ends, 2u * 960u);
  EXPECT_EQ(five, 6u);
  EXPECT_GT(across_the_rim, 0u);
  // The default separation cosine is computed in single precision.
  EXPECT_EQ(finder.cos_min_separation(), std::cos(25.0f * 0.017453292f));
}

TEST(PeakFinder, NeighbourListsAreTakenAsGiven) {
  const std::array<float, 3> v[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const NeighbourLists lists = {{1}, {0, 2}, {1}};
  const PeakFinder finder(v, lists, {});
  EXPECT_EQ(std::vector<std::uint32_t>(finder.neighbours(1).begin(), finder.neighbours(1).end()),
            (std::vector<std::uint32_t>{0, 2}));
  const std::vector<float> odf = {0.9f, 0.3f, 0.8f};
  EXPECT_EQ(find_peaks(finder, odf).size(), 2u);
  EXPECT_THROW(PeakFinder(v, NeighbourLists{{1}, {0}}, {}), InternalFailure);
  EXPECT_THROW(PeakFinder(v, NeighbourLists{{1}, {0, 3}, {1}}, {}), InternalFailure);
}

TEST(PeakFinder, FacesReachingBeyondTheVerticesAreIgnored) {
  const std::array<float, 3> v[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const std::array<std::uint32_t, 3> faces[2] = {{0, 1, 2}, {0, 1, 3}};
  const PeakFinder finder = new_peak_finder(v, faces, {});
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(finder.neighbours(i).size(), 2u);
}

// The first vertex pair whose directions lie within a degree of `degrees`
// apart, as axes.
std::pair<Axis, Axis> vertex_pair_at(std::span<const std::array<float, 3>> v, double degrees) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    for (std::size_t j = i + 1; j < v.size(); ++j) {
      const double c = double(v[i][0]) * v[j][0] + double(v[i][1]) * v[j][1] + double(v[i][2]) * v[j][2];
      if (std::fabs(std::acos(std::clamp(c, -1.0, 1.0)) * 180.0 / kPi - degrees) < 1.0) {
        return {Axis{v[i][0], v[i][1], v[i][2]}, Axis{v[j][0], v[j][1], v[j][2]}};
      }
    }
  }
  ADD_FAILURE() << "no vertex pair " << degrees << " degrees apart";
  return {};
}

// Each case: lobes (axes away from the equator), parameters, and the
// lobes expected back as peaks, in order.
struct LobeCase {
  const char* name;
  std::vector<Lobe> lobes;
  PeakFinderParams params;
  std::vector<std::size_t> expected;
};

TEST(FindPeaks, SyntheticLobesPeakAtTheNearestVertices) {
  const auto hemi = hemisphere();
  const Axis a = axis_at(20, 30);
  const Axis b = axis_at(70, 120);  // 69.9 degrees from a
  const Axis c = axis_at(45, 250);
  // Narrow lobes on vertex pairs 20, 30 and 160 degrees apart (the last on
  // either side of the equator): two distinct maxima on the mesh each time.
  const auto [p20, q20] = vertex_pair_at(hemi, 20.0);
  const auto [p30, q30] = vertex_pair_at(hemi, 30.0);
  const auto [p160, q160] = vertex_pair_at(hemi, 160.0);
  const std::vector<LobeCase> cases = {
      {"single", {{1.0, a, 16}}, {}, {0}},
      {"second at 60 percent kept", {{1.0, a, 16}, {0.6, b, 16}}, {}, {0, 1}},
      {"second at 40 percent dropped", {{1.0, a, 16}, {0.4, b, 16}}, {}, {0}},
      {"larger second comes first", {{0.7, a, 16}, {1.0, b, 16}}, {}, {1, 0}},
      {"three lobes", {{1.0, a, 32}, {0.8, b, 32}, {0.9, c, 32}}, {}, {0, 2, 1}},
      {"npeaks 1", {{1.0, a, 32}, {0.8, b, 32}, {0.9, c, 32}}, {1, 0.5f, 25.0f}, {0}},
      {"npeaks 0 keeps the largest", {{1.0, a, 32}, {0.8, b, 32}}, {0, 0.5f, 25.0f}, {0}},
      {"threshold above 1 drops all", {{1.0, a, 16}}, {5, 1.5f, 25.0f}, {}},
      {"axes 20 degrees apart merge", {{1.0, p20, 100}, {0.9, q20, 100}}, {}, {0}},
      {"axes 20 degrees apart with a 10 degree separation", {{1.0, p20, 100}, {0.9, q20, 100}}, {5, 0.5f, 10.0f},
       {0, 1}},
      {"axes 160 degrees apart merge", {{0.9, p160, 100}, {1.0, q160, 100}}, {}, {1}},
      {"axes 160 degrees apart with a 10 degree separation", {{0.9, p160, 100}, {1.0, q160, 100}},
       {5, 0.5f, 10.0f}, {1, 0}},
      {"axes 30 degrees apart stay apart", {{1.0, p30, 100}, {0.9, q30, 100}}, {}, {0, 1}},
  };
  for (const LobeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PeakFinder finder = hemisphere_finder(c.params);
    const std::vector<float> odf = sample_lobes(hemi, c.lobes);
    const std::vector<Peak> peaks = find_peaks(finder, odf);
    ASSERT_EQ(peaks.size(), c.expected.size());
    for (std::size_t k = 0; k < peaks.size(); ++k) {
      const std::size_t vertex = nearest_direction(hemi, c.lobes[c.expected[k]].axis);
      EXPECT_EQ(peaks[k].direction, hemi[vertex]) << "peak " << k;
      EXPECT_EQ(peaks[k].value, odf[vertex]) << "peak " << k;
    }
  }
}

// The hemisphere's own vertices with only the faces inside it: the rim
// vertices lose their neighbours across it.
PeakFinder cut_hemisphere_finder(PeakFinderParams params = {}) {
  return new_peak_finder(hemisphere(), builtin_odf8_faces(), params);
}

TEST(FindPeaks, LobesAcrossTheRimPeakOnceAtTheNearestVertex) {
  const auto hemi = hemisphere();
  // Broad lobes 20-35 degrees above the rim: the far end of each axis lies
  // below it, so the lobe rises towards the rim on the far side of the half
  // too, at rim vertices 25 degrees or more from the axis.
  struct RimCase {
    const char* name;
    std::vector<Lobe> lobes;
  };
  const std::vector<RimCase> cases = {
      {"square, 55 degrees", {{1.0, axis_at(55, 17), 2}}},
      {"square, 65 degrees", {{1.0, axis_at(65, 0), 2}}},
      {"fourth power, 60 degrees", {{1.0, axis_at(60, 40), 4}}},
      {"fourth power, 65 degrees", {{1.0, axis_at(65, 250), 4}}},
      {"sixth power, 70 degrees", {{1.0, axis_at(70, 17), 6}}},
      {"beside a narrow lobe", {{1.0, axis_at(60, 200), 4}, {0.9, axis_at(20, 100), 32}}},
  };
  std::size_t extra_on_the_cut_mesh = 0;
  for (const RimCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> odf = sample_lobes(hemi, c.lobes);
    const std::vector<Peak> peaks = find_peaks(hemisphere_finder(), odf);
    ASSERT_EQ(peaks.size(), c.lobes.size());
    // Largest first; each at the vertex nearest its axis (either end).
    for (std::size_t k = 0; k < peaks.size(); ++k) {
      const std::size_t vertex = nearest_direction(hemi, c.lobes[k].axis);
      EXPECT_EQ(peaks[k].direction, hemi[vertex]) << "peak " << k;
      EXPECT_EQ(peaks[k].value, odf[vertex]) << "peak " << k;
    }
    extra_on_the_cut_mesh += find_peaks(cut_hemisphere_finder(), odf).size() - peaks.size();
  }
  // The same samples over the faces within the half alone give false
  // maxima at the rim.
  EXPECT_GE(extra_on_the_cut_mesh, cases.size());
}

TEST(PeakFinder, TheRimIsWhatTheCutMeshLacks) {
  const PeakFinder folded = hemisphere_finder();
  const PeakFinder cut = cut_hemisphere_finder();
  std::vector<std::uint32_t> rim;
  std::size_t flagged = 0;
  for (std::uint32_t i = 0; i < folded.n_vertices(); ++i) {
    const auto nb = folded.neighbours(i);
    const auto across = folded.across_rim(i);
    ASSERT_EQ(across.size(), nb.size());
    const auto within = cut.neighbours(i);
    for (const std::uint32_t j : within) EXPECT_NE(std::find(nb.begin(), nb.end(), j), nb.end()) << i << " - " << j;
    bool any = false;
    for (std::size_t k = 0; k < nb.size(); ++k) {
      const bool on_cut_mesh = std::find(within.begin(), within.end(), nb[k]) != within.end();
      EXPECT_EQ(across[k] == 1, !on_cut_mesh) << i << " - " << nb[k];
      any |= across[k] == 1;
      flagged += across[k];
    }
    if (any) rim.push_back(i);
    // The cut mesh's own finder knows no rim.
    for (const std::uint8_t flag : cut.across_rim(i)) EXPECT_EQ(flag, 0);
  }
  EXPECT_EQ(std::vector<std::uint32_t>(folded.rim_vertices().begin(), folded.rim_vertices().end()), rim);
  EXPECT_TRUE(cut.rim_vertices().empty());
  // Every rim vertex lies on or next to the plane that cuts the sphere.
  for (const std::uint32_t i : rim) EXPECT_LT(std::fabs(folded.vertices()[i][2]), 0.2f) << i;
  EXPECT_GT(rim.size(), 20u);
  EXPECT_GT(flagged, rim.size());
}

TEST(FindPeaks, NothingPositiveOrNothingComparable) {
  const PeakFinder finder = hemisphere_finder();
  const std::vector<std::vector<float>> odfs = {std::vector<float>(321, 0.0f), std::vector<float>(321, -1.0f),
                                                std::vector<float>(321, kNaN)};
  for (const auto& odf : odfs) EXPECT_TRUE(find_peaks(finder, odf).empty());
}

TEST(FindPeaks, EqualMaximaComeOutInVertexOrderAndNanNeighboursDisqualify) {
  const PeakFinder finder = hemisphere_finder({5, 0.5f, 10.0f});
  const auto hemi = hemisphere();
  // Two isolated spikes of equal value, the higher index set first.
  std::vector<float> odf(321, 0.1f);
  const std::size_t low = nearest_direction(hemi, axis_at(30, 0));
  const std::size_t high = nearest_direction(hemi, axis_at(60, 180));
  ASSERT_LT(low, high);
  odf[high] = 2.0f;
  odf[low] = 2.0f;
  // The flat background is a plateau of candidates below the threshold.
  std::vector<Peak> peaks = find_peaks(finder, odf);
  ASSERT_EQ(peaks.size(), 2u);
  EXPECT_EQ(peaks[0].direction, hemi[low]);
  EXPECT_EQ(peaks[1].direction, hemi[high]);

  // A NaN beside the first spike takes it out; the NaN is no peak either.
  odf[finder.neighbours(low)[0]] = kNaN;
  peaks = find_peaks(finder, odf);
  ASSERT_EQ(peaks.size(), 1u);
  EXPECT_EQ(peaks[0].direction, hemi[high]);
}

TEST(FindPeaks, MaximaOnTheFirstAndLastVerticesAreFound) {
  const PeakFinder finder = hemisphere_finder();
  const auto hemi = hemisphere();
  for (const std::size_t vertex : {std::size_t{0}, std::size_t{320}}) {
    SCOPED_TRACE(vertex);
    std::vector<float> odf(321, 0.1f);
    odf[vertex] = 2.0f;
    const std::vector<Peak> peaks = find_peaks(finder, odf);
    ASSERT_EQ(peaks.size(), 1u);
    EXPECT_EQ(peaks[0].direction, hemi[vertex]);
    EXPECT_EQ(peaks[0].value, 2.0f);
  }
  // A one-face mesh whose only maximum is its last vertex.
  const std::array<float, 3> v[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const std::array<std::uint32_t, 3> faces[1] = {{0, 1, 2}};
  const PeakFinder small = new_peak_finder(v, faces, {});
  const std::vector<float> odf = {0.2f, 0.3f, 0.9f};
  const std::vector<Peak> peaks = find_peaks(small, odf);
  ASSERT_EQ(peaks.size(), 1u);
  EXPECT_EQ(peaks[0].direction, v[2]);
}

TEST(FindPeaks, NeighbourRowsFindWhatTheListsFind) {
  // The hemisphere's neighbours are compared in rows of one width; a finder
  // whose lists repeat a neighbour (so no rows of the usual width) compares
  // them list by list, and both must find the same candidates. Samples from
  // a few levels make ties and plateaus, with zeros, negatives and NaNs.
  const PeakFinder rows = hemisphere_finder({8, 0.0f, 0.0f});
  ASSERT_EQ(rows.row_width(), 6u);
  ASSERT_EQ(rows.neighbour_rows().size(), 321u * 6u);
  NeighbourLists lists = fold_hemisphere_adjacency(builtin_odf8_vertices(), builtin_odf8_faces());
  for (auto& list : lists) list.resize(7, list.front());
  const PeakFinder listed(hemisphere(), lists, {8, 0.0f, 0.0f});
  ASSERT_NE(listed.row_width(), 6u);
  std::mt19937 rng(7);
  const float levels[] = {kNaN, -1.0f, 0.0f, 0.25f, 0.5f, 0.75f, 1.0f};
  std::size_t peaks_seen = 0;
  for (int trial = 0; trial < 400; ++trial) {
    std::vector<float> odf(321);
    const int spread = trial % 3 == 0 ? 7 : 6;  // NaNs in a third of them
    for (float& v : odf) v = levels[7 - spread + static_cast<int>(rng() % spread)];
    const std::vector<Peak> a = find_peaks(rows, odf), b = find_peaks(listed, odf);
    ASSERT_EQ(a.size(), b.size()) << trial;
    for (std::size_t k = 0; k < a.size(); ++k) {
      EXPECT_EQ(a[k].direction, b[k].direction);
      EXPECT_EQ(std::memcmp(&a[k].value, &b[k].value, sizeof(float)), 0);
    }
    peaks_seen += a.size();
  }
  EXPECT_GT(peaks_seen, 400u);
}

TEST(FindPeaks, WrongOdfLengthIsAnInternalFailure) {
  const PeakFinder finder = hemisphere_finder();
  const std::vector<float> odf(320, 1.0f);
  try {
    (void)find_peaks(finder, odf);
    FAIL() << "no failure";
  } catch (const InternalFailure& e) {
    EXPECT_STREQ(e.what(), "ODF length must match number of sphere vertices");
  }
}

TEST(FindPeaks, ScratchReuseGivesTheSameAnswers) {
  const PeakFinder finder = hemisphere_finder();
  const auto hemi = hemisphere();
  PeakScratch scratch;
  std::vector<Peak> reused;
  for (int round = 0; round < 2; ++round) {
    for (double phi = 0; phi < 360; phi += 45) {
      const std::vector<Lobe> lobes = {{1.0, axis_at(30, phi), 16}, {0.7, axis_at(80, phi + 90), 16}};
      const std::vector<float> odf = sample_lobes(hemi, lobes);
      find_peaks(finder, odf, scratch, reused);
      const std::vector<Peak> fresh = find_peaks(finder, odf);
      ASSERT_EQ(reused.size(), fresh.size());
      for (std::size_t k = 0; k < fresh.size(); ++k) {
        EXPECT_EQ(reused[k].direction, fresh[k].direction);
        EXPECT_EQ(reused[k].value, fresh[k].value);
      }
    }
  }
}

TEST(FindPeaksPerVoxel, CompressedRows) {
  const PeakFinder finder = hemisphere_finder();
  const auto hemi = hemisphere();
  const Axis a = axis_at(20, 30), b = axis_at(70, 120);
  std::vector<float> values;
  for (const std::vector<Lobe>& lobes : {std::vector<Lobe>{{1.0, a, 16}, {0.6, b, 16}}, std::vector<Lobe>{},
                                         std::vector<Lobe>{{1.0, b, 16}}}) {
    const std::vector<float> odf = lobes.empty() ? std::vector<float>(321, 0.0f) : sample_lobes(hemi, lobes);
    values.insert(values.end(), odf.begin(), odf.end());
  }
  const VoxelPeaks peaks = find_peaks_per_voxel(finder, values, 3);
  EXPECT_EQ(peaks.offsets, (std::vector<std::uint32_t>{0, 2, 2, 3}));
  ASSERT_EQ(peaks.directions.size(), 3u);
  ASSERT_EQ(peaks.values.size(), 3u);
  EXPECT_EQ(peaks.directions[0], hemi[nearest_direction(hemi, a)]);
  EXPECT_EQ(peaks.directions[1], hemi[nearest_direction(hemi, b)]);
  EXPECT_EQ(peaks.directions[2], hemi[nearest_direction(hemi, b)]);
  EXPECT_THROW((void)find_peaks_per_voxel(finder, std::span<const float>(values).first(640), 2), InternalFailure);
}

// The SH series of a spike along `d`: sum over the basis of Y(d) Y(u), an
// axially symmetric function whose maximum is exactly at d.
std::vector<float> spike_coefficients(const Axis& d, std::uint64_t lmax) {
  const std::array<float, 3> u = {static_cast<float>(d[0]), static_cast<float>(d[1]), static_cast<float>(d[2])};
  const ShMatrix row = tournier07_basis_matrix(std::span<const std::array<float, 3>>(&u, 1), lmax);
  return std::vector<float>(row.data(), row.data() + row.size());
}

TEST(RefinePeak, ClimbsFromTheNearestVertexToTheSpikeAxis) {
  const ShBasisSpec spec{ShBasisKind::Tournier07, false, false, 8};
  const auto hemi = hemisphere();
  for (const Axis& d : {axis_at(3, 10), axis_at(33, 77), axis_at(57, 200), axis_at(81, 300), axis_at(47, 150)}) {
    const std::vector<float> coefficients = spike_coefficients(d, 8);
    const std::size_t start = nearest_direction(hemi, d);
    ASSERT_GT(angle_between_axes(d, hemi[start]), 1e-3);
    const auto [direction, value] = refine_peak(hemi[start], coefficients, spec);
    EXPECT_LT(angle_between_axes(d, direction), 1e-4);
    const double length =
        std::sqrt(double(direction[0]) * direction[0] + double(direction[1]) * direction[1] + double(direction[2]) * direction[2]);
    EXPECT_NEAR(length, 1.0, 1e-6);
    // The spike's height: sum over degrees of (2l+1)/(4 pi).
    double height = 0.0;
    for (int l = 0; l <= 8; l += 2) height += (2.0 * l + 1.0) / (4.0 * kPi);
    EXPECT_NEAR(value, height, 1e-4 * height);
  }
}

TEST(RefinePeak, StartingAtTheMaximumStopsAfterOneTinyStep) {
  const ShBasisSpec spec{ShBasisKind::Tournier07, false, false, 8};
  const Axis d = axis_at(0, 0);
  const std::vector<float> coefficients = spike_coefficients(d, 8);
  const std::array<float, 3> start = {0.0f, 0.0f, 1.0f};
  const auto [direction, value] = refine_peak(start, coefficients, spec);
  EXPECT_LT(angle_between_axes(d, direction), 1e-6);
  const double theta = 0.0, phi = 0.0;
  EXPECT_EQ(value, static_cast<float>(sh_value_and_gradient(spec, coefficients, theta, phi).value));
}

TEST(RefinePeak, ZeroGradientNeverMovesAndReturnsTheNormalisedStart) {
  const ShBasisSpec spec{ShBasisKind::Tournier07, false, false, 4};
  std::vector<float> coefficients(15, 0.0f);
  coefficients[0] = 2.0f;  // a constant series
  const auto [direction, value] = refine_peak({0.0f, 2.0f, 0.0f}, coefficients, spec);
  EXPECT_EQ(direction, (std::array<float, 3>{0.0f, 1.0f, 0.0f}));
  EXPECT_FLOAT_EQ(value, 2.0f * 0.282094791773878f);
}

TEST(FindRefinedPeaks, RefinesInOrderAndDropsUnusableValues) {
  const ShBasisSpec spec{ShBasisKind::Tournier07, false, false, 8};
  const PeakFinder finder = hemisphere_finder();
  const auto hemi = hemisphere();
  const Axis a = axis_at(25, 40), b = axis_at(75, 160);
  std::vector<float> coefficients = spike_coefficients(a, 8);
  const std::vector<float> second = spike_coefficients(b, 8);
  for (std::size_t k = 0; k < coefficients.size(); ++k) coefficients[k] += 0.8f * second[k];
  const ShAmplitudeMatrix matrix = sh_amplitude_matrix(hemi, 8);
  std::vector<float> odf(321);
  apply_sh_matrix(matrix, coefficients, odf);

  const std::vector<Peak> peaks = find_refined_peaks(finder, odf, coefficients, spec);
  ASSERT_EQ(peaks.size(), 2u);
  // The two spikes overlap a little, which moves the maxima off the axes
  // by far less than the mesh spacing.
  EXPECT_LT(angle_between_axes(a, peaks[0].direction), 0.01);
  EXPECT_LT(angle_between_axes(b, peaks[1].direction), 0.01);
  EXPECT_GT(peaks[0].value, odf[nearest_direction(hemi, a)]);

  // Against a zero series every refined value is 0: nothing is kept.
  EXPECT_TRUE(find_refined_peaks(finder, odf, std::vector<float>(45, 0.0f), spec).empty());
}

TEST(FindRefinedPeaks, PeaksThatClimbToOneMaximumAreOneFibre) {
  const ShBasisSpec spec{ShBasisKind::Tournier07, false, false, 2};
  const auto hemi = hemisphere();
  const ShAmplitudeMatrix matrix = sh_amplitude_matrix(hemi, 2);
  // Broad lobes (spikes of degree 2) 20-35 degrees above the rim: on the
  // cut mesh, rim vertices across from each are false maxima that climb
  // over the rim to the lobe's far end.
  const std::vector<std::vector<std::pair<float, Axis>>> cases = {
      {{1.0f, axis_at(55, 17)}}, {{1.0f, axis_at(60, 17)}},  {{1.0f, axis_at(60, 71)}},
      {{1.0f, axis_at(58, 300)}}, {{1.0f, axis_at(70, 300)}},
  };
  for (const auto& fibres : cases) {
    SCOPED_TRACE(fibres.size());
    std::vector<float> coefficients(6, 0.0f);
    for (const auto& [weight, axis] : fibres) {
      const std::vector<float> spike = spike_coefficients(axis, 2);
      for (std::size_t k = 0; k < coefficients.size(); ++k) coefficients[k] += weight * spike[k];
    }
    std::vector<float> odf(321);
    apply_sh_matrix(matrix, coefficients, odf);
    const PeakFinder cut = cut_hemisphere_finder();
    ASSERT_GT(find_peaks(cut, odf).size(), fibres.size());
    for (const PeakFinder* finder : {&cut, &default_peak_finder()}) {
      const std::vector<Peak> peaks = find_refined_peaks(*finder, odf, coefficients, spec);
      ASSERT_EQ(peaks.size(), fibres.size());
      for (std::size_t k = 0; k < peaks.size(); ++k) {
        EXPECT_LT(angle_between_axes(fibres[k].second, peaks[k].direction), 0.01) << "peak " << k;
        const double x = peaks[k].direction[0], y = peaks[k].direction[1], z = peaks[k].direction[2];
        const double value =
            sh_value_and_gradient(spec, coefficients, std::atan2(std::sqrt(x * x + y * y), z), std::atan2(y, x)).value;
        EXPECT_NEAR(peaks[k].value, value, 1e-5 * std::fabs(value)) << "peak " << k;
      }
    }
  }
}

// The unit vector a fraction t of the way from a to b along their great circle.
Axis between(const Axis& a, const Axis& b, double t) {
  const double omega = std::acos(std::clamp(a[0] * b[0] + a[1] * b[1] + a[2] * b[2], -1.0, 1.0));
  const double wa = std::sin((1.0 - t) * omega) / std::sin(omega), wb = std::sin(t * omega) / std::sin(omega);
  return {wa * a[0] + wb * b[0], wa * a[1] + wb * b[1], wa * a[2] + wb * b[2]};
}

Axis axis_of(const std::array<float, 3>& v) { return {v[0], v[1], v[2]}; }

double series_at(const ShBasisSpec& spec, std::span<const float> coefficients, const Axis& d) {
  return sh_value_and_gradient(spec, coefficients, std::atan2(std::sqrt(d[0] * d[0] + d[1] * d[1]), d[2]),
                               std::atan2(d[1], d[0]))
      .value;
}

// Weighted sums of spikes, as SH coefficients of degree lmax.
std::vector<float> spikes(const std::vector<std::pair<float, Axis>>& terms, std::uint64_t lmax, float constant) {
  std::vector<float> c(tournier07_coefficient_count(lmax), 0.0f);
  for (const auto& [weight, axis] : terms) {
    const std::vector<float> spike = spike_coefficients(axis, lmax);
    for (std::size_t k = 0; k < c.size(); ++k) c[k] += weight * spike[k];
  }
  c[0] += constant;
  return c;
}

TEST(FindPeaks, APlateauIsOnePeakAtMostAndAConstantOdfNone) {
  const PeakFinder finder = hemisphere_finder();
  const std::uint32_t centre = 100;
  const auto ring = finder.neighbours(centre);
  const std::uint32_t lowest = std::min(centre, *std::min_element(ring.begin(), ring.end()));
  const std::uint32_t beyond = finder.neighbours(ring[0])[0] == centre ? finder.neighbours(ring[0])[1]
                                                                         : finder.neighbours(ring[0])[0];
  struct Case {
    const char* name;
    std::vector<float> odf;
    std::vector<std::uint32_t> expected;  // peak vertices, largest first
  };
  std::vector<Case> cases;
  cases.push_back({"constant", std::vector<float>(321, 0.7f), {}});
  Case plateau{"plateau of a vertex and its ring", std::vector<float>(321, 0.1f), {lowest}};
  plateau.odf[centre] = 1.0f;
  for (const std::uint32_t g : ring) plateau.odf[g] = 1.0f;
  cases.push_back(plateau);
  Case touched = plateau;
  touched.name = "plateau touched by a higher sample";
  ASSERT_NE(plateau.odf[beyond], 1.0f);
  touched.odf[beyond] = 1.5f;
  touched.expected = {beyond};
  cases.push_back(touched);
  Case two = plateau;
  two.name = "a plateau beside a single maximum far away";
  two.odf[300] = 0.9f;
  ASSERT_GT(angle_between_axes(axis_of(finder.vertices()[300]), finder.vertices()[centre]), 0.5);
  two.expected = {lowest, 300};
  cases.push_back(two);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Peak> peaks = find_peaks(finder, c.odf);
    ASSERT_EQ(peaks.size(), c.expected.size());
    for (std::size_t k = 0; k < peaks.size(); ++k) EXPECT_EQ(peaks[k].direction, finder.vertices()[c.expected[k]]);
  }
  // A constant series has no maximum to climb to either.
  const ShBasisSpec spec{ShBasisKind::Tournier07, false, false, 4};
  EXPECT_TRUE(find_refined_peaks(finder, cases[0].odf, spikes({}, 4, 2.0f), spec).empty());
  EXPECT_TRUE(find_refined_peaks(finder, plateau.odf, spikes({}, 4, 2.0f), spec).empty());
}

TEST(FindRefinedPeaks, EveryPeakIsAMaximumAndTheLargerOfTwoCloseOnesIsKept) {
  const PeakFinder finder = hemisphere_finder();
  const auto hemi = hemisphere();
  const std::uint32_t y_vertex = static_cast<std::uint32_t>(nearest_direction(hemi, Axis{0.0, 1.0, 0.0}));
  ASSERT_LT(angle_between_axes(Axis{0.0, 1.0, 0.0}, hemi[y_vertex]), 1e-6);
  const Axis x = {1.0, 0.0, 0.0}, y = {0.0, 1.0, 0.0}, z = {0.0, 0.0, 1.0};

  // Two maxima 20 degrees apart between vertices 26 or more degrees apart,
  // each vertex 3 degrees beyond the maximum it climbs to.
  const std::uint32_t near_a = 40;
  std::uint32_t near_b = 0;
  for (std::uint32_t h = 0; h < 321 && near_b == 0; ++h) {
    const double apart = angle_between_axes(axis_of(hemi[near_a]), hemi[h]);
    if (apart > 0.46 && apart < 0.52) near_b = h;
  }
  const Axis va = axis_of(hemi[near_a]), vb = axis_of(hemi[near_b]);
  const double span = angle_between_axes(va, hemi[near_b]);
  const Axis ma = between(va, vb, 0.0524 / span), mb = between(va, vb, 1.0 - 0.0524 / span);

  struct Case {
    const char* name;
    std::uint64_t lmax;
    std::vector<float> coefficients;
    std::vector<std::pair<std::uint32_t, float>> samples;  // the mesh's spikes
    std::vector<Axis> expected;                           // the maxima, largest first
  };
  const std::vector<Case> cases = {
      // The vertex on y is a saddle of x^2 - z^2 (a gradient of rounding
      // size): the climb settles or stalls there; the maxima lie along x.
      {"climb starting at a saddle", 2, spikes({{1.0f, x}, {-1.0f, z}}, 2, 3.0f), {{y_vertex, 1.0f}}, {x}},
      // The vertex on y is the minimum of a lobe along x and a pit along y.
      {"climb starting at a minimum stalls", 2, spikes({{1.0f, x}, {-0.5f, y}}, 2, 3.0f), {{y_vertex, 1.0f}}, {x}},
      {"larger maximum sampled first", 16, spikes({{1.0f, ma}, {0.9f, mb}}, 16, 0.5f),
       {{near_a, 2.0f}, {near_b, 1.0f}}, {ma}},
      {"larger maximum sampled second", 16, spikes({{1.0f, ma}, {0.9f, mb}}, 16, 0.5f),
       {{near_a, 1.0f}, {near_b, 2.0f}}, {ma}},
      {"the other one larger", 16, spikes({{0.9f, ma}, {1.0f, mb}}, 16, 0.5f), {{near_a, 2.0f}, {near_b, 1.0f}},
       {mb}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ShBasisSpec spec{ShBasisKind::Tournier07, false, false, c.lmax};
    std::vector<float> odf(321, 0.1f);
    for (const auto& [vertex, value] : c.samples) odf[vertex] = value;
    ASSERT_EQ(find_peaks(finder, odf).size(), c.samples.size());
    const std::vector<Peak> peaks = find_refined_peaks(finder, odf, c.coefficients, spec);
    ASSERT_EQ(peaks.size(), c.expected.size());
    for (std::size_t k = 0; k < peaks.size(); ++k) {
      // Overlapping spikes move each other's maxima by about a degree.
      EXPECT_LT(angle_between_axes(c.expected[k], peaks[k].direction), 0.035) << "peak " << k;
      // A maximum: every point of a ring 0.005 rad around it is lower.
      const Axis p = axis_of(peaks[k].direction);
      const double centre = series_at(spec, c.coefficients, p);
      const Axis from = std::fabs(p[2]) < 0.9 ? z : x;
      const double along = p[0] * from[0] + p[1] * from[1] + p[2] * from[2];
      Axis u = {from[0] - along * p[0], from[1] - along * p[1], from[2] - along * p[2]};
      const double un = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
      for (double& e : u) e /= un;
      const Axis w = {p[1] * u[2] - p[2] * u[1], p[2] * u[0] - p[0] * u[2], p[0] * u[1] - p[1] * u[0]};
      for (int b = 0; b < 36; ++b) {
        const double t = 2.0 * kPi * b / 36;
        Axis q{};
        for (std::size_t i = 0; i < 3; ++i)
          q[i] = std::cos(0.005) * p[i] + std::sin(0.005) * (std::cos(t) * u[i] + std::sin(t) * w[i]);
        EXPECT_LT(series_at(spec, c.coefficients, q), centre) << "peak " << k << " bearing " << b;
      }
    }
  }
}

TEST(DefaultPeakFinder, BuiltOnceWithTheDefaults) {
  const PeakFinder* seen[2] = {};
  std::thread t1([&] { seen[0] = &default_peak_finder(); });
  std::thread t2([&] { seen[1] = &default_peak_finder(); });
  t1.join();
  t2.join();
  EXPECT_EQ(seen[0], seen[1]);
  const PeakFinder& finder = *seen[0];
  EXPECT_EQ(finder.params().npeaks, 5u);
  EXPECT_EQ(finder.params().relative_threshold, 0.5f);
  EXPECT_EQ(finder.params().min_separation_deg, 25.0f);
  EXPECT_EQ(finder.n_vertices(), 321u);
  const auto hemi = hemisphere();
  EXPECT_TRUE(std::equal(hemi.begin(), hemi.end(), finder.vertices().begin()));
}

}  // namespace
}  // namespace tul
