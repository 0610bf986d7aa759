// Normal sums over the listed rows alone keep the bits of the sums over every
// row where the others weigh +0: the zero products they would add (of
// either sign) change no partial sum, odd last row and exact cancellations
// included. A solve for two right-hand sides gives the bits of two solves.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "dti/design_matrix.hpp"

namespace orvane {
namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expect_same_sums(const DesignMatrix& design, const std::vector<double>& y, const std::vector<double>& w,
                      const std::vector<std::size_t>& rows, const char* what) {
  double lower[kNormalSums], rhs[kTensorColumns];
  double lower_rows[kNormalSums], rhs_rows[kTensorColumns];
  weighted_normal_sums(design, y, w, lower, rhs);
  weighted_normal_sums(design, y, w, rows, lower_rows, rhs_rows);
  for (std::size_t s = 0; s < kNormalSums; ++s) {
    ASSERT_TRUE(same_bits(lower[s], lower_rows[s])) << what << ": n " << design.rows() << " sum " << s;
  }
  for (std::size_t s = 0; s < kTensorColumns; ++s) {
    ASSERT_TRUE(same_bits(rhs[s], rhs_rows[s])) << what << ": n " << design.rows() << " rhs " << s;
  }
}

TEST(NormalSumsOfRows, SameBitsAsEveryRow) {
  std::mt19937_64 rng(5);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (std::size_t n : {std::size_t{7}, std::size_t{8}, std::size_t{33}, std::size_t{64}, std::size_t{65}}) {
    std::vector<double> bvals(n);
    std::vector<Vec3> bvecs(n);
    for (std::size_t i = 0; i < n; ++i) {
      bvals[i] = i % 9 == 0 ? 0.0 : 1000.0 * static_cast<double>(1 + i % 3);
      bvecs[i] = {normal(rng), normal(rng), normal(rng)};
    }
    const DesignMatrix design = dti_design_matrix(bvals, bvecs);
    std::vector<double> y(n), w(n);
    for (int trial = 0; trial < 200; ++trial) {
      std::vector<std::size_t> rows;
      // From no row to every row; the first and the odd last row among them
      // by turns. Negative log signals make the left-out products −0.
      const std::uint64_t keep = rng() % 4;
      for (std::size_t i = 0; i < n; ++i) {
        y[i] = 3.0 * normal(rng);
        const bool listed = keep == 3 || (keep != 0 && rng() % (keep + 1) == 0);
        w[i] = listed ? std::exp(normal(rng)) : 0.0;
        if (listed) rows.push_back(i);
      }
      expect_same_sums(design, y, w, rows, "random");
    }
  }
}

TEST(NormalSumsOfRows, ExactCancellationsStayPositiveZero) {
  // Two equal rows of opposite log signals cancel in the right-hand side to
  // +0 exactly; the rows left out add −0 products after it, and before it.
  for (std::size_t n : {std::size_t{9}, std::size_t{10}}) {
    std::vector<double> bvals(n, 1000.0);
    std::vector<Vec3> bvecs(n, Vec3{1.0, 0.0, 0.0});
    const DesignMatrix design = dti_design_matrix(bvals, bvecs);
    std::vector<double> y(n, -2.0), w(n, 0.0);
    w[2] = w[4] = 0.5;
    y[2] = 3.0;
    y[4] = -3.0;
    expect_same_sums(design, y, w, {2, 4}, "even rows cancel");
    w[4] = 0.0;
    w[3] = 0.5;
    y[3] = -3.0;
    expect_same_sums(design, y, w, {2, 3}, "lanes cancel");
    w.assign(n, 0.0);
    w[n - 1] = 0.25;
    expect_same_sums(design, y, w, {n - 1}, "last row alone");
  }
}

TEST(NormalSumsSolve, TwoRightHandSidesAsTwoSolves) {
  std::mt19937_64 rng(8);
  std::normal_distribution<double> normal(0.0, 1.0);
  const std::size_t n = 20;
  std::vector<double> bvals(n);
  std::vector<Vec3> bvecs(n);
  for (std::size_t i = 0; i < n; ++i) {
    bvals[i] = i == 0 ? 0.0 : 1000.0 * static_cast<double>(1 + i % 2);
    bvecs[i] = {normal(rng), normal(rng), normal(rng)};
  }
  const DesignMatrix design = dti_design_matrix(bvals, bvecs);
  std::vector<double> y(n), w(n);
  std::size_t solved = 0, failed = 0;
  for (int trial = 0; trial < 200; ++trial) {
    // Some trials leave fewer than 7 volumes weighted, or a NaN weight:
    // their matrix is singular (up to the nudge) or not a number.
    const std::uint64_t kind = rng() % 4;
    for (std::size_t i = 0; i < n; ++i) {
      y[i] = normal(rng);
      w[i] = kind == 0 && i > 4 ? 0.0 : std::exp(normal(rng));
    }
    if (kind == 1) w[rng() % n] = std::numeric_limits<double>::quiet_NaN();
    double lower[kNormalSums], rhs[kTensorColumns], other[kTensorColumns];
    weighted_normal_sums(design, y, w, lower, rhs);
    for (double& v : other) v = normal(rng);
    other[trial % 7] = trial % 2 == 0 ? 1.0 : 0.0;
    TensorCoefficients first, second;
    const bool both = solve_normal_sums(lower, rhs, other, first, second);
    const auto first_alone = solve_normal_sums(lower, rhs);
    const auto second_alone = solve_normal_sums(lower, other);
    ASSERT_EQ(both, first_alone.has_value()) << "trial " << trial;
    ASSERT_EQ(both, second_alone.has_value()) << "trial " << trial;
    if (!both) {
      ++failed;
      continue;
    }
    ++solved;
    for (Eigen::Index j = 0; j < 7; ++j) {
      ASSERT_TRUE(same_bits(first(j), (*first_alone)(j))) << "trial " << trial;
      ASSERT_TRUE(same_bits(second(j), (*second_alone)(j))) << "trial " << trial;
    }
  }
  EXPECT_GT(solved, 0u);
  EXPECT_GT(failed, 0u);
}

}  // namespace
}  // namespace orvane
