// Voxels fitted side by side in vector lanes give, bit for bit, the fits of
// the one-voxel path, whatever the lane width, the neighbours a voxel shares
// its lanes with, or how its fit ends.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "dti/design_matrix.hpp"
#include "dti/lane_sums.hpp"
#include "dti/restore_fit.hpp"

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Two b=0 volumes, then `n` directions over the sphere at b = 1000.
DesignMatrix design_with(std::size_t n) {
  std::vector<double> bvals{0.0, 0.0};
  std::vector<Vec3> bvecs{Vec3{0, 0, 0}, Vec3{0, 0, 0}};
  for (std::size_t i = 0; i < n; ++i) {
    const double z = 1.0 - (2.0 * static_cast<double>(i) + 1.0) / static_cast<double>(n);
    const double r = std::sqrt(1.0 - z * z);
    const double phi = 2.399963229728653 * static_cast<double>(i);
    bvals.push_back(1000.0);
    bvecs.push_back({r * std::cos(phi), r * std::sin(phi), z});
  }
  return dti_design_matrix(bvals, bvecs);
}

// Voxels that end their fits in every way: at once (noise free), after many
// reweightings (noise, outliers), at the iteration limit, by a failed solve
// (an infinite b=0 signal), with floored signals, with no signal at all,
// refitted without a spiked volume, and with a constant signal (no residual).
std::vector<std::vector<double>> voxel_signals(const DesignMatrix& design, std::size_t count) {
  const std::size_t n = design.rows();
  std::mt19937_64 rng(11);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<std::vector<double>> signals;
  for (std::size_t v = 0; v < count; ++v) {
    const Eigen::Matrix3d rotation =
        Eigen::AngleAxisd(0.3 * static_cast<double>(v), Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    const double fa_scale = unit(rng);
    const Eigen::Matrix3d d = rotation *
                              Eigen::Vector3d(1.7e-3, 0.3e-3 + 0.5e-3 * fa_scale, 0.3e-3).asDiagonal() *
                              rotation.transpose();
    std::vector<double> s(n);
    for (std::size_t i = 0; i < n; ++i) {
      // The design row holds −b·g g terms: ln S = ln S0 + row·[D entries].
      const double adc = -(design(i, 1) * d(0, 0) + design(i, 2) * d(1, 1) + design(i, 3) * d(2, 2) +
                           design(i, 4) * d(0, 1) + design(i, 5) * d(0, 2) + design(i, 6) * d(1, 2));
      s[i] = 800.0 * std::exp(-adc);
    }
    switch (v % 9) {
      case 0: break;  // noise free
      case 1:
      case 2:
        for (double& x : s) x = std::abs(x + 20.0 * noise(rng));
        break;
      case 3:
        for (double& x : s) x += 10.0 * noise(rng);
        s[v % n] *= 0.2;
        s[(3 * v) % n] *= 3.0;
        break;
      case 4:
        s[0] = std::numeric_limits<double>::infinity();
        break;
      case 5:
        for (double& x : s) x += 30.0 * noise(rng);
        s[1] = kNaN;
        s[n - 1] = -4.0;
        break;
      case 6:
        for (double& x : s) x = 0.0;
        break;
      case 7:
        for (double& x : s) x = std::abs(x + 8.0 * noise(rng));
        s[2 + v % (n - 2)] *= std::pow(10.0, 1.0 + static_cast<double>(v % 3));
        break;
      case 8:
        for (double& x : s) x = 100.0 + static_cast<double>(v);
        break;
    }
    signals.push_back(std::move(s));
  }
  return signals;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expect_same_fit(const RestoreVoxelFit& lanes, const RestoreVoxelFit& alone, std::size_t voxel) {
  SCOPED_TRACE(voxel);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) EXPECT_TRUE(same_bits(lanes.tensor(r, c), alone.tensor(r, c)));
  }
  EXPECT_TRUE(same_bits(lanes.s0, alone.s0));
  EXPECT_TRUE(same_bits(lanes.fa, alone.fa));
  EXPECT_TRUE(same_bits(lanes.md, alone.md));
  for (int e = 0; e < 3; ++e) {
    EXPECT_TRUE(same_bits(lanes.eigenvalues[e], alone.eigenvalues[e]));
    EXPECT_TRUE(same_bits(lanes.principal_dir[e], alone.principal_dir[e]));
  }
  EXPECT_EQ(lanes.n_outliers, alone.n_outliers);
  EXPECT_EQ(lanes.n_volumes, alone.n_volumes);
  EXPECT_EQ(lanes.iterations, alone.iterations);
  EXPECT_EQ(lanes.converged, alone.converged);
}

struct LaneCase {
  std::size_t directions;  // volumes: two more
  std::size_t voxels;
  std::uint64_t max_iter;
  double tol;
};

class RestoreLanesMatch : public ::testing::TestWithParam<LaneCase> {};

TEST_P(RestoreLanesMatch, EveryWidthGivesTheOneVoxelFits) {
  const LaneCase c = GetParam();
  const DesignMatrix design = design_with(c.directions);
  const auto signals = voxel_signals(design, c.voxels);
  RestoreOptions options;
  options.max_iter = c.max_iter;
  options.tol = c.tol;

  std::vector<RestoreVoxelFit> alone;
  for (const auto& s : signals) alone.push_back(fit_restore_voxel(s, design, options));

  for (std::size_t width : {std::size_t{2}, std::size_t{4}, std::size_t{8}}) {
    if (width > solve_lane_width()) continue;
    SCOPED_TRACE(width);
    std::vector<RestoreVoxelFit> fits(c.voxels);
    std::vector<int> stored(c.voxels, 0);
    RestoreLanes lanes(design, options, width);
    lanes.run(
        c.voxels,
        [&](std::size_t v, std::span<double> signal) { std::copy(signals[v].begin(), signals[v].end(), signal.begin()); },
        [&](std::size_t v, const RestoreVoxelFit& fit) {
          fits[v] = fit;
          ++stored[v];
        });
    for (std::size_t v = 0; v < c.voxels; ++v) {
      EXPECT_EQ(stored[v], 1) << "voxel " << v;
      expect_same_fit(fits[v], alone[v], v);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RestoreLanesMatch,
                         ::testing::Values(LaneCase{30, 61, 50, 1e-6},   // even volume count, lanes refilled
                                           LaneCase{31, 61, 50, 1e-6},   // odd volume count
                                           LaneCase{31, 3, 50, 1e-6},    // fewer voxels than lanes
                                           LaneCase{30, 0, 50, 1e-6},    // no voxel
                                           LaneCase{31, 20, 0, 1e-6},    // the first solve only
                                           LaneCase{30, 20, 3, 0.0},    // every voxel at the limit
                                           LaneCase{3, 30, 50, 1e-6},   // fewer volumes than coefficients
                                           LaneCase{5, 30, 50, 1e-6})); // as many volumes as coefficients

TEST(RestoreLanes, RejectsUnsupportedWidths) {
  const DesignMatrix design = design_with(10);
  EXPECT_ANY_THROW(RestoreLanes(design, RestoreOptions{}, 3));
  EXPECT_ANY_THROW(RestoreLanes(design, RestoreOptions{}, 16));
}

}  // namespace
}  // namespace orvane
