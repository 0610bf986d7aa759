// The GFA of a voxel's ODF samples: exactly 0 for a constant function at any
// amplitude, exactly 1 for one non-zero sample, 0 where it is undefined.
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "export/voxel_peaks.hpp"

namespace orvane {
namespace {

TEST(VoxelGfa, ConstantSamplesGiveZero) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> exponent(-30.0f, 30.0f);
  for (std::size_t n : {2u, 3u, 321u, 642u}) {
    for (int trial = 0; trial < 200; ++trial) {
      const float value = std::ldexp(1.0f + exponent(random) / 64.0f, static_cast<int>(exponent(random)));
      const std::vector<float> samples(n, value);
      EXPECT_EQ(generalized_fractional_anisotropy(samples), 0.0f) << value << " x " << n;
    }
  }
}

TEST(VoxelGfa, OneNonZeroSampleGivesOne) {
  // One sample a of n: Σ(x − a/n)² = a²(n − 1)/n and Σx² = a², so the GFA is
  // 1 exactly in closed form. (Against DIPY's GFA of sampled functions, the
  // nearly constant ones included: tests/test_export_gfa.py.)
  for (std::size_t n : {2u, 321u, 642u}) {
    std::vector<float> one_hot(n, 0.0f);
    one_hot[n / 3] = 4.0f;
    EXPECT_FLOAT_EQ(generalized_fractional_anisotropy(one_hot), 1.0f) << n;
  }
}

TEST(VoxelGfa, UndefinedCasesGiveZero) {
  EXPECT_EQ(generalized_fractional_anisotropy(std::vector<float>{}), 0.0f);
  EXPECT_EQ(generalized_fractional_anisotropy(std::vector<float>{3.0f}), 0.0f);
  EXPECT_EQ(generalized_fractional_anisotropy(std::vector<float>(321, 0.0f)), 0.0f);
  std::vector<float> infinite(321, 1.0f);
  infinite[4] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(generalized_fractional_anisotropy(infinite), 0.0f);
}

}  // namespace
}  // namespace orvane
