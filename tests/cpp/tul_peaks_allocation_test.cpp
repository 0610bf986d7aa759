// Per-voxel peak finding and lobe segmentation must not allocate once a
// worker's scratch has grown: this executable counts every allocation.
#include <gtest/gtest.h>

#include "allocation_counter.hpp"

#include "synthetic_odf.hpp"
#include "tul/fmls.hpp"
#include "tul/mrtrix_sh.hpp"
#include "tul/peak_finder.hpp"
#include "tul/sphere_quadrature.hpp"

namespace tul {
namespace {

using testing::axis_at;
using testing::hemisphere;
using testing::Lobe;
using testing::sample_lobes;

TEST(PerVoxelWork, AllocatesNothingOnceWarm) {
  const auto dirs = hemisphere();
  const NeighbourLists neighbours = fold_hemisphere_adjacency(builtin_odf8_vertices(), builtin_odf8_faces());
  const std::vector<float> weights = uniform_sphere_weights(dirs.size());
  const PeakFinder& finder = default_peak_finder();
  FmlsSegmenter segmenter(dirs, neighbours, weights, {});
  PeakScratch scratch;
  std::vector<Peak> peaks;

  // ODFs from one to three lobes, with a negative floor that breaks them up
  // into many small lobes as well.
  std::vector<std::vector<float>> odfs;
  for (int k = 0; k < 24; ++k) {
    std::vector<Lobe> lobes = {{1.0, axis_at(10 + 3 * k, 17 * k), 12}};
    if (k % 3 > 0) lobes.push_back({0.8, axis_at(80 - k, 17 * k + 100), 16});
    if (k % 3 > 1) lobes.push_back({0.6, axis_at(50, 17 * k + 220), 24});
    lobes.push_back({-0.02 * (k % 4), {0, 0, 1}, 0});
    odfs.push_back(sample_lobes(dirs, lobes));
  }
  // The SH series the refinement climbs: a fixed lmax-8 spike pair.
  const ShBasisSpec spec{ShBasisKind::Tournier07, false, false, 8};
  const std::array<std::array<float, 3>, 2> axes = {{{0.0f, 0.6f, 0.8f}, {0.8f, 0.0f, 0.6f}}};
  const ShMatrix rows = tournier07_basis_matrix(axes, 8);
  std::vector<float> coefficients(45);
  for (Eigen::Index k = 0; k < 45; ++k) coefficients[static_cast<std::size_t>(k)] = rows(0, k) + 0.7f * rows(1, k);

  // Warm up on every ODF and every call counted below, then count.
  for (const auto& odf : odfs) {
    find_peaks(finder, odf, scratch, peaks);
    find_refined_peaks(finder, odf, coefficients, spec, scratch, peaks);
    (void)segmenter.segment(odf);
  }
  const std::size_t before = allocations.load();
  std::size_t lobes = 0, refined = 0;
  for (int round = 0; round < 3; ++round) {
    for (auto it = odfs.rbegin(); it != odfs.rend(); ++it) {
      find_peaks(finder, *it, scratch, peaks);
      find_refined_peaks(finder, *it, coefficients, spec, scratch, peaks);
      refined += peaks.size();
      lobes += segmenter.segment(*it).size();
    }
  }
  EXPECT_EQ(allocations.load(), before);
  EXPECT_GT(lobes, 3u * 24u);
  EXPECT_GT(refined, 3u * 24u);
}

}  // namespace
}  // namespace tul
