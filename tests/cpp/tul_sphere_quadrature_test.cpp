#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "synthetic_odf.hpp"
#include "tul/mrtrix_sh.hpp"
#include "tul/sphere_quadrature.hpp"

namespace tul {
namespace {

using testing::axis_at;
using testing::hemisphere;
using testing::Lobe;
using testing::sample_lobes;

constexpr double kSqrtFourPi = 3.5449077018110318;
constexpr float kY00 = 0.282094791773878f;

TEST(SphereQuadratureWeights, WrongSizesGiveNone) {
  const std::vector<float> basis(6, kY00);
  EXPECT_FALSE(sphere_quadrature_weights(0, 1, {}));
  EXPECT_FALSE(sphere_quadrature_weights(3, 0, {}));
  EXPECT_FALSE(sphere_quadrature_weights(3, 1, basis));
  EXPECT_FALSE(sphere_quadrature_weights(2, 2, basis));
  EXPECT_FALSE(sphere_quadrature_weights(std::size_t(1) << 62, 8, basis));
  EXPECT_TRUE(sphere_quadrature_weights(3, 2, basis));
}

TEST(SphereQuadratureWeights, ConstantBasisGivesTheUniformRule) {
  for (const std::size_t n : {1u, 7u, 321u}) {
    const std::vector<float> basis(n, kY00);
    const auto w = sphere_quadrature_weights(n, 1, basis);
    ASSERT_TRUE(w);
    const std::vector<float> uniform = uniform_sphere_weights(n);
    ASSERT_EQ(w->size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR((*w)[i], uniform[i], 2e-6f * uniform[i]) << n;
  }
}

TEST(SphereQuadratureWeights, SingularValuesUnderTheAbsoluteFloorAreLeftOut) {
  // All zero: no singular value is used, every weight is 0.
  const auto zero = sphere_quadrature_weights(4, 3, std::vector<float>(12, 0.0f));
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, std::vector<float>(4, 0.0f));
  // A constant column scaled far down: its singular value (1e-14 sqrt 4) is
  // below 1e-12 however large it is relative to the others, so it is not
  // inverted. A cutoff relative to the largest would give weights near 1e14.
  const auto tiny = sphere_quadrature_weights(4, 1, std::vector<float>(4, 1e-14f));
  ASSERT_TRUE(tiny);
  EXPECT_EQ(*tiny, std::vector<float>(4, 0.0f));
  // Just above the floor it is used.
  const auto small = sphere_quadrature_weights(4, 1, std::vector<float>(4, 1e-12f));
  ASSERT_TRUE(small);
  EXPECT_NEAR((*small)[0], kSqrtFourPi / 4e-12, 1e-6 * kSqrtFourPi / 4e-12);
}

TEST(SphereQuadratureWeights, RankDeficientBasisTakesTheMinimumNormSolution) {
  // Two identical constant columns: the second equation contradicts the
  // first (0 against sqrt(4 pi)); least squares splits the difference.
  const std::vector<float> basis(2 * 5, kY00);
  const auto w = sphere_quadrature_weights(5, 2, basis);
  ASSERT_TRUE(w);
  const double expected = kSqrtFourPi / 2.0 / (5.0 * kY00);
  for (const float x : *w) EXPECT_NEAR(x, expected, 1e-6 * expected);
}

TEST(SphereQuadratureWeights, NonFiniteWeightsGiveNone) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(sphere_quadrature_weights(3, 1, std::vector<float>{kY00, nan, kY00}));
  EXPECT_FALSE(sphere_quadrature_weights(3, 1, std::vector<float>{kY00, inf, kY00}));
}

class HemisphereRule : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kLmax = 22;
  void SetUp() override {
    directions = hemisphere();
    basis = tournier07_basis_matrix(directions, kLmax);
    ASSERT_EQ(basis.cols(), 276);
  }
  std::span<const std::array<float, 3>> directions;
  ShMatrix basis;
};

TEST_F(HemisphereRule, IntegratesEveryBasisFunction) {
  const std::span<const float> values(basis.data(), static_cast<std::size_t>(basis.size()));
  const auto exact = sphere_quadrature_weights_f64(321, 276, values);
  const auto rounded = sphere_quadrature_weights(321, 276, values);
  ASSERT_TRUE(exact);
  ASSERT_TRUE(rounded);
  ASSERT_EQ(exact->size(), 321u);
  // B^T w = sqrt(4 pi) e0: for the double solution to 1e-8, and for the
  // single-precision weights within what rounding them can move each sum,
  // sum |B w| 2^-24.
  for (Eigen::Index j = 0; j < basis.cols(); ++j) {
    double integral = 0.0, integral_rounded = 0.0, rounding = 0.0;
    for (std::size_t i = 0; i < 321; ++i) {
      const double b = basis(static_cast<Eigen::Index>(i), j);
      integral += b * (*exact)[i];
      integral_rounded += b * (*rounded)[i];
      rounding += std::fabs(b * (*exact)[i]) * 0x1p-24;
    }
    const double expected = j == 0 ? kSqrtFourPi : 0.0;
    EXPECT_NEAR(integral, expected, 1e-8) << "basis function " << j;
    EXPECT_NEAR(integral_rounded, expected, 1e-8 + rounding) << "basis function " << j;
    EXPECT_EQ((*rounded)[static_cast<std::size_t>(j)], static_cast<float>((*exact)[static_cast<std::size_t>(j)]));
  }
  const auto [lo, hi] = std::minmax_element(rounded->begin(), rounded->end());
  EXPECT_GT(*lo, 0.0f);
  EXPECT_NEAR(*lo, 0.0347f, 0.00005f);
  EXPECT_NEAR(*hi, 0.0483f, 0.00005f);
  EXPECT_NEAR(std::accumulate(rounded->begin(), rounded->end(), 0.0), 4.0 * kPi, 1e-5);
}

TEST_F(HemisphereRule, IntegratesEvenPowersOfACosine) {
  // Over the sphere, (u . d)^(2k) integrates to 4 pi / (2k + 1); up to
  // 2k = 22 that lies within the fitted degrees.
  const std::span<const float> values(basis.data(), static_cast<std::size_t>(basis.size()));
  const auto w = sphere_quadrature_weights(321, 276, values);
  ASSERT_TRUE(w);
  for (const int power : {2, 8, 16, 22}) {
    const std::vector<Lobe> lobe = {{1.0, axis_at(37, 61), power}};
    const std::vector<float> f = sample_lobes(directions, lobe);
    double integral = 0.0;
    for (std::size_t i = 0; i < 321; ++i) integral += double(f[i]) * (*w)[i];
    EXPECT_NEAR(integral, 4.0 * kPi / (power + 1), 1e-5) << "power " << power;
  }
}

TEST(UniformSphereWeights, FourPiShared) {
  EXPECT_EQ(uniform_sphere_weights(1), std::vector<float>{12.566371f});
  EXPECT_TRUE(uniform_sphere_weights(0).empty());
  EXPECT_EQ(uniform_sphere_weights(321), std::vector<float>(321, 12.566371f / 321.0f));
}

}  // namespace
}  // namespace tul
