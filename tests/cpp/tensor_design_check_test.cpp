// Whether a gradient table determines a tensor: the ratio of the tensor
// design's extreme singular values, against the one the eigenvalues of its
// normal matrix give, and the refusal below 1e-3.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <Eigen/Eigenvalues>

#include "dti/tensor_design_check.hpp"
#include "inputs/gradient_table.hpp"

namespace orvane {
namespace {

// Volume i is described by bvals[i] and bvecs[i]; table() always pushes one of each, so the two
// lists stay the same length.
struct Table {
  std::vector<double> bvals;
  std::vector<Vec3> bvecs;
};

// Scales the triple to unit length; every caller passes a nonzero triple, since a zero one would
// divide by zero.
Vec3 unit(double x, double y, double z) {
  const double n = std::sqrt(x * x + y * y + z * z);
  return {x / n, y / n, z / n};
}

// Six axes, two in each coordinate plane, each at 45 degrees between two coordinate axes: for
// example (1, 0, 1) and (-1, 0, 1) in the xz-plane.
const std::vector<Vec3> kClassic6 = {unit(1, 0, 1), unit(-1, 0, 1), unit(0, 1, 1),
                                     unit(0, 1, -1), unit(1, 1, 0), unit(-1, 1, 0)};

// n directions spread over the sphere (a golden-angle spiral).
std::vector<Vec3> spiral(int n) {
  std::vector<Vec3> out;
  for (int i = 0; i < n; ++i) {
    // z steps evenly from just below 1 to just above -1, so each point stands for an equal band of
    // area: n = 2 gives z = 0.5 and -0.5. phi grows by 2π times the golden ratio per point.
    const double z = 1.0 - 2.0 * (i + 0.5) / n;
    const double phi = std::numbers::pi * (1.0 + std::sqrt(5.0)) * (i + 0.5);
    const double r = std::sqrt(1.0 - z * z);
    out.push_back({r * std::cos(phi), r * std::sin(phi), z});
  }
  return out;
}

// n directions on the cone at `degrees` from z, rounded to `decimals` (or
// not, when negative).
std::vector<Vec3> cone(int n, double degrees, int decimals) {
  std::vector<Vec3> out;
  const double t = degrees * std::numbers::pi / 180.0;
  for (int i = 0; i < n; ++i) {
    const double phi = 2.0 * std::numbers::pi * i / n;
    Vec3 g{std::sin(t) * std::cos(phi), std::sin(t) * std::sin(phi), std::cos(t)};
    // Each coordinate is rounded separately, so the vector is left slightly off unit length and
    // slightly off the exact cone. The 3, 6 and 8 decimal cases below expect such nearly
    // degenerate tables to be refused too.
    if (decimals >= 0) {
      const double scale = std::pow(10.0, decimals);
      for (double& c : g) c = std::round(c * scale) / scale;
    }
    out.push_back(g);
  }
  return out;
}

// The n_b0 zero-vector volumes come first, then one volume at b for each direction: table(1, 1000,
// kClassic6) has 7 rows.
Table table(int n_b0, double b, const std::vector<Vec3>& directions) {
  Table t;
  for (int i = 0; i < n_b0; ++i) {
    t.bvals.push_back(0.0);
    t.bvecs.push_back({0.0, 0.0, 0.0});
  }
  for (const Vec3& g : directions) {
    t.bvals.push_back(b);
    t.bvecs.push_back(g);
  }
  return t;
}

// The ratio another way: the square roots of the extreme eigenvalues of the
// normal matrix AᵀA (accurate to about 1e-8 of the largest singular value,
// so only for ratios well above that).
double ratio_from_normal_matrix(const Table& t) {
  // b is divided by the largest b-value, so this cross-check works in the same units that the
  // scale test expects of tensor_design_ratio.
  double largest = 0.0;
  for (double b : t.bvals) largest = std::max(largest, b);
  // There are seven columns: a constant term and the six distinct tensor entries. The off-diagonal
  // columns are doubled because each of those entries appears twice in gᵀDg.
  Eigen::MatrixXd a(static_cast<Eigen::Index>(t.bvals.size()), 7);
  for (std::size_t i = 0; i < t.bvals.size(); ++i) {
    const double b = t.bvals[i] / largest;
    const auto& g = t.bvecs[i];
    a.row(static_cast<Eigen::Index>(i)) << 1.0, b * g[0] * g[0], b * g[1] * g[1], b * g[2] * g[2],
        2 * b * g[0] * g[1], 2 * b * g[0] * g[2], 2 * b * g[1] * g[2];
  }
  // The eigenvalues of AᵀA are the squares of A's singular values, so the square root of the
  // smallest over the largest is the same ratio. The squaring is why this value is only trusted
  // for ratios well above 1e-8.
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(a.transpose() * a);
  const Eigen::VectorXd& values = solver.eigenvalues();  // ascending
  return std::sqrt(values(0) / values(6));
}

struct RatioCase {
  const char* name;
  Table table;
  bool determined;
};

class TensorDesignRatio : public ::testing::TestWithParam<RatioCase> {};

// The ratio must fall on the side of the threshold that the case names. The cross-check runs only
// for determined tables, where the ratio is large enough for it. The refusal must be present
// exactly when the table is not determined.
TEST_P(TensorDesignRatio, RefusedExactlyBelowOneThousandth) {
  const RatioCase& c = GetParam();
  const double ratio = tensor_design_ratio(c.table.bvals, c.table.bvecs);
  EXPECT_EQ(ratio >= kMinTensorDesignRatio, c.determined) << c.name << ": " << ratio;
  if (c.determined) {
    EXPECT_NEAR(ratio, ratio_from_normal_matrix(c.table), 1e-7 * ratio) << c.name;
  }
  GradientTable gtab;
  gtab.bvals = c.table.bvals;
  gtab.bvecs = c.table.bvecs;
  EXPECT_EQ(!undetermined_tensor_refusal(gtab).has_value(), c.determined) << c.name;
}

// directions is taken by value, so replacing one entry leaves the caller's list, such as
// kClassic6, unchanged.
std::vector<Vec3> with(std::vector<Vec3> directions, std::size_t index, Vec3 g) {
  directions[index] = g;
  return directions;
}

// Classic direction 0 turned by `angle` about an axis across it.
Vec3 turned(double angle) {
  // other = across × g is a unit vector perpendicular to both, so cos·g + sin·other stays unit
  // length and lies exactly `angle` from g.
  const Vec3& g = kClassic6[0];
  const Vec3 across = unit(0, 1, 0);  // perpendicular to (1, 0, 1)/√2
  const Vec3 other{across[1] * g[2] - across[2] * g[1], across[2] * g[0] - across[0] * g[2],
                   across[0] * g[1] - across[1] * g[0]};
  return {std::cos(angle) * g[0] + std::sin(angle) * other[0], std::cos(angle) * g[1] + std::sin(angle) * other[1],
          std::cos(angle) * g[2] + std::sin(angle) * other[2]};
}

// n axes at angles 0, π/n, … in the xy-plane. Every z component is 0, so the zz, xz and yz columns
// of the design are all zero.
std::vector<Vec3> in_plane(int n) {
  std::vector<Vec3> out;
  for (int i = 0; i < n; ++i) {
    const double phi = std::numbers::pi * i / n;
    out.push_back({std::cos(phi), std::sin(phi), 0.0});
  }
  return out;
}

// The second b-value lets S0 be told apart from the mean diffusivity without any b=0 volume. With
// one shell, the constant column equals the sum of the xx, yy and zz columns.
Table two_shells_without_b0() {
  Table t = table(0, 1000.0, spiral(30));
  const Table second = table(0, 2000.0, spiral(30));
  t.bvals.insert(t.bvals.end(), second.bvals.begin(), second.bvals.end());
  t.bvecs.insert(t.bvecs.end(), second.bvecs.begin(), second.bvecs.end());
  return t;
}

// The failing cases: 5 directions plus one b=0 give 6 rows for 7 unknowns. On any cone gz² is the
// same in every diffusion row, so the zz column is a fixed multiple of the xx + yy + zz sum.
// Repeated or opposite axes give identical rows. The 1e-2 and 1e-3 rad near-repeats sit on either
// side of the threshold.
INSTANTIATE_TEST_SUITE_P(
    Tables, TensorDesignRatio,
    ::testing::Values(
        RatioCase{"1 b=0 and the classic six", table(1, 1000.0, kClassic6), true},
        RatioCase{"2 b=0 and 8 on a spiral", table(2, 1000.0, spiral(8)), true},
        RatioCase{"1 b=0 and 30", table(1, 1000.0, spiral(30)), true},
        RatioCase{"two shells, no b=0", two_shells_without_b0(), true},
        RatioCase{"one axis 1e-2 rad from another", table(1, 1000.0, with(kClassic6, 5, turned(1e-2))), true},
        RatioCase{"1 b=0 and 5", table(1, 1000.0, spiral(5)), false},
        RatioCase{"6 with one repeated", table(1, 1000.0, with(kClassic6, 5, kClassic6[0])), false},
        RatioCase{"6 with one opposite another",
                  table(1, 1000.0, with(kClassic6, 5, Vec3{-kClassic6[0][0], -kClassic6[0][1], -kClassic6[0][2]})),
                  false},
        RatioCase{"30 in one plane", table(1, 1000.0, in_plane(30)), false},
        RatioCase{"30 on one cone", table(1, 1000.0, cone(30, 54.7, -1)), false},
        RatioCase{"one shell, no b=0", table(0, 1000.0, spiral(30)), false},
        RatioCase{"8 on a cone at 30 degrees, 3 decimals", table(1, 1000.0, cone(8, 30.0, 3)), false},
        RatioCase{"8 on a cone at 30 degrees, 6 decimals", table(1, 1000.0, cone(8, 30.0, 6)), false},
        RatioCase{"8 on a cone at 30 degrees, 8 decimals", table(1, 1000.0, cone(8, 30.0, 8)), false},
        RatioCase{"one axis 1e-3 rad from another", table(1, 1000.0, with(kClassic6, 5, turned(1e-3))), false},
        RatioCase{"b=0 only", table(8, 0.0, {}), false}, RatioCase{"no volume", Table{}, false}));

TEST(TensorDesignRatio, DoesNotDependOnTheBValuesScale) {
  // Judged in units of the largest b-value: the b=0 column is not lost in
  // rounding beside b = 1e300, nor the others beside it at b = 1e-300.
  for (const Table& base : {table(1, 1.0, kClassic6), table(1, 1.0, cone(8, 30.0, 3))}) {
    // The scales cover tiny, ordinary and huge b, and each must reproduce the ratio at b = 1 to an
    // absolute 1e-12.
    const double at_one = tensor_design_ratio(base.bvals, base.bvecs);
    for (double b : {1e-300, 1e3, 1e300}) {
      Table scaled = base;
      for (double& value : scaled.bvals) value *= b;
      EXPECT_NEAR(tensor_design_ratio(scaled.bvals, scaled.bvecs), at_one, 1e-12) << b;
    }
  }
}

TEST(TensorDesignRatio, TheRefusalSaysWhyAndCounts) {
  GradientTable gtab;
  // Thirty in-plane axes plus one b=0 give the 31 volumes, 30 of them weighted, that the message
  // must count.
  const Table t = table(1, 1000.0, in_plane(30));
  gtab.bvals = t.bvals;
  gtab.bvecs = t.bvecs;
  const auto refusal = undetermined_tensor_refusal(gtab);
  ASSERT_TRUE(refusal.has_value());
  // rfind with position 0 returns 0 only when the message begins with the prefix.
  EXPECT_EQ(refusal->rfind("the gradient table cannot determine a diffusion tensor: ", 0), 0u) << *refusal;
  for (const char* part : {"below 0.001", "one plane", "one cone", "repeated or opposite",
                           "a b=0 volume or a second b-value", "31 volumes, 30 of them diffusion-weighted (b > 50)"}) {
    EXPECT_NE(refusal->find(part), std::string::npos) << part << " in " << *refusal;
  }
}

}  // namespace
}  // namespace orvane
