// The GFA of a voxel's ODF samples: exactly 0 for a constant function at any
// amplitude, the two-pass formula in long double elsewhere, 0 where it is
// undefined.
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "export/voxel_peaks.hpp"

namespace orvane {
namespace {

double reference_gfa(const std::vector<float>& a) {
  long double mean = 0.0L, spread = 0.0L, squares = 0.0L;
  for (float v : a) mean += v;
  mean /= static_cast<long double>(a.size());
  for (float v : a) {
    spread += (v - mean) * (v - mean);
    squares += static_cast<long double>(v) * v;
  }
  const auto n = static_cast<long double>(a.size());
  return static_cast<double>(std::sqrt(n * spread / ((n - 1.0L) * squares)));
}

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

TEST(VoxelGfa, TwoPassFormula) {
  std::mt19937 random(3);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  for (int trial = 0; trial < 100; ++trial) {
    std::vector<float> samples(321);
    // Nearly constant functions as well as spread ones.
    const float spread = std::pow(10.0f, -6.0f * uniform(random));
    for (float& v : samples) v = 2.0f + spread * uniform(random);
    EXPECT_NEAR(generalized_fractional_anisotropy(samples), reference_gfa(samples),
                1e-6 * reference_gfa(samples) + 1e-12);
  }
  // One non-zero sample of n: GFA 1.
  std::vector<float> one_hot(321, 0.0f);
  one_hot[17] = 4.0f;
  EXPECT_FLOAT_EQ(generalized_fractional_anisotropy(one_hot), 1.0f);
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
