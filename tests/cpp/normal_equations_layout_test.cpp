// The weighted tensor solve through the wide layout gives the bits of the
// plain column-pass solve, for even and odd volume counts, and refuses what
// the plain solve refuses.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "dti/design_matrix.hpp"

namespace orvane {
namespace {

// Random directions at several b-values (b=0 volumes included), with
// log-signals and weights spread over many magnitudes.
struct Case {
  DesignMatrix design;
  std::vector<double> y, w;
};

Case random_case(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<double> bvals;
  std::vector<Vec3> bvecs;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 9 == 0) {
      bvals.push_back(0.0);
      bvecs.push_back({0.0, 0.0, 0.0});
      continue;
    }
    Vec3 g{normal(rng), normal(rng), normal(rng)};
    const double norm = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
    bvals.push_back(1000.0 * static_cast<double>(1 + i % 3));
    bvecs.push_back({g[0] / norm, g[1] / norm, g[2] / norm});
  }
  Case c{dti_design_matrix(bvals, bvecs), {}, {}};
  for (std::size_t i = 0; i < n; ++i) {
    c.y.push_back(std::log(100.0 + 900.0 * uniform(rng)));
    c.w.push_back(std::ldexp(uniform(rng), static_cast<int>(i % 17) - 4));
  }
  return c;
}

void expect_same_bits(const std::optional<TensorCoefficients>& a, const std::optional<TensorCoefficients>& b) {
  ASSERT_EQ(a.has_value(), b.has_value());
  if (!a) return;
  for (Eigen::Index j = 0; j < 7; ++j) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>((*a)(j)), std::bit_cast<std::uint64_t>((*b)(j))) << "coefficient " << j;
  }
}

class LayoutSolve : public ::testing::TestWithParam<std::size_t> {};

TEST_P(LayoutSolve, GivesTheBitsOfThePlainSolve) {
  const std::size_t n = GetParam();
  NormalEquationsLayout layout;
  for (unsigned seed = 1; seed <= 5; ++seed) {
    const Case c = random_case(n, seed * 31u + static_cast<unsigned>(n));
    layout.prepare(c.design);  // reused from case to case
    EXPECT_EQ(layout.ready(), NormalEquationsLayout::available());
    expect_same_bits(solve_weighted_normal_equations(c.design, layout, c.y, c.w),
                     solve_weighted_normal_equations(c.design, c.y, c.w));
  }
}

// Volume counts below, at and past the seven unknowns, even and odd.
INSTANTIATE_TEST_SUITE_P(VolumeCounts, LayoutSolve, ::testing::Values(7, 8, 9, 30, 65, 66, 141));

TEST(LayoutSolveRefusals, NotPositiveDefiniteOrNaNGivesNothing) {
  const Case c = random_case(31, 7);
  NormalEquationsLayout layout;
  layout.prepare(c.design);
  std::vector<double> w(c.w.size(), -1.0);
  EXPECT_FALSE(solve_weighted_normal_equations(c.design, layout, c.y, w));
  w = c.w;
  w[30] = std::numeric_limits<double>::quiet_NaN();  // the odd last volume
  EXPECT_FALSE(solve_weighted_normal_equations(c.design, layout, c.y, w));
  w = c.w;
  w[4] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(solve_weighted_normal_equations(c.design, layout, c.y, w));
}

TEST(LayoutSolveRefusals, NaNSignalGivesTheSameNaNsAsThePlainSolve) {
  Case c = random_case(20, 3);
  c.y[11] = std::numeric_limits<double>::quiet_NaN();
  NormalEquationsLayout layout;
  layout.prepare(c.design);
  const auto wide = solve_weighted_normal_equations(c.design, layout, c.y, c.w);
  const auto plain = solve_weighted_normal_equations(c.design, c.y, c.w);
  ASSERT_EQ(wide.has_value(), plain.has_value());
  if (plain) {
    for (Eigen::Index j = 0; j < 7; ++j) EXPECT_EQ(std::isnan((*wide)(j)), std::isnan((*plain)(j)));
  }
}

}  // namespace
}  // namespace orvane
