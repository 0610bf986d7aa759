// A failed tensor is never reported converged, and the one check of a
// Cholesky factor's pivots.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>

#include "core/cholesky.hpp"
#include "dti/design_matrix.hpp"
#include "dti/restore_fit.hpp"

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The fit is filled through analyse_tensor, so failed_tensor judges the derived values such as md,
// not just the stored tensor.
RestoreVoxelFit analysed(const Eigen::Matrix3d& tensor) {
  RestoreVoxelFit fit;
  fit.tensor = tensor;
  analyse_tensor(tensor, fit);
  return fit;
}

// r·diag(l1, l2, l3)·rᵀ, with a 0.7 rad rotation about a fixed oblique axis, keeps the eigenvalues
// while giving the tensor off-diagonal entries.
Eigen::Matrix3d rotated(double l1, double l2, double l3) {
  const Eigen::Matrix3d r = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, -2, 2).normalized()).toRotationMatrix();
  return r * Eigen::Vector3d(l1, l2, l3).asDiagonal() * r.transpose();
}

struct TensorCase {
  const char* name;
  Eigen::Matrix3d tensor;
  double largest_b;
  bool failed;
};

class FailedTensor : public ::testing::TestWithParam<TensorCase> {};

TEST_P(FailedTensor, JudgedByItsSmallestEigenvalueTimesTheLargestB) {
  const TensorCase& c = GetParam();
  EXPECT_EQ(failed_tensor(analysed(c.tensor), c.largest_b), c.failed) << c.name;
}

// λ·b for these cases: −0.9e-6 passes and −1.1e-6 fails at b 1000, and −0.4e-9·3000 = −1.2e-6
// fails; at b 0 even λ = −1e-3 gives 0 and passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailedTensor,
    ::testing::Values(TensorCase{"white matter", rotated(1.7e-3, 3e-4, 3e-4), 1000.0, false},
                      // A constant voxel's exact fit: λ·b of −7e-11 is rounding.
                      TensorCase{"rounding", rotated(0.0, 0.0, -7e-14), 1000.0, false},
                      TensorCase{"just within", rotated(1e-3, 1e-3, -0.9e-9), 1000.0, false},
                      TensorCase{"beyond rounding", rotated(1e-3, 1e-3, -1.1e-9), 1000.0, true},
                      TensorCase{"beyond at b 3000", rotated(1e-3, 1e-3, -0.4e-9), 3000.0, true},
                      TensorCase{"positive MD, one negative", rotated(1.7e-3, 3e-4, -2e-4), 1000.0, true},
                      TensorCase{"no diffusion weighting", rotated(1e-3, 1e-3, -1e-3), 0.0, false}));

TEST(FailedTensor, NotFiniteOrNaNMdFails) {
  Eigen::Matrix3d tensor = rotated(1.7e-3, 3e-4, 3e-4);
  // The NaN is set on both sides of the diagonal so the tensor stays symmetric.
  tensor(0, 1) = tensor(1, 0) = kNaN;
  EXPECT_TRUE(failed_tensor(analysed(tensor), 1000.0));
  tensor = rotated(1.7e-3, 3e-4, 3e-4);
  tensor(2, 2) = kInf;
  EXPECT_TRUE(failed_tensor(analysed(tensor), 1000.0));
  RestoreVoxelFit fit = analysed(rotated(1.7e-3, 3e-4, 3e-4));
  // The tensor itself is sound here, so only the NaN md can make the check fail.
  fit.md = kNaN;  // as `!(md < 0)` once let pass
  EXPECT_TRUE(failed_tensor(fit, 1000.0));
}

// n_b0 b=0 volumes and n directions at b = 1000.
DesignMatrix design_of(std::size_t n_b0, std::size_t n, std::vector<double>& bvals, std::vector<Vec3>& bvecs) {
  // The first n_b0 entries are b=0 volumes with zero direction vectors.
  bvals.assign(n_b0, 0.0);
  bvecs.assign(n_b0, Vec3{0, 0, 0});
  for (std::size_t i = 0; i < n; ++i) {
    // The heights are spread evenly in (−1, 1); for n = 8 they run 0.875, 0.625, …, −0.875.
    const double z = 1.0 - (2.0 * static_cast<double>(i) + 1.0) / static_cast<double>(n);
    const double r = std::sqrt(1.0 - z * z), phi = 2.399963229728653 * static_cast<double>(i);
    bvals.push_back(1000.0);
    bvecs.push_back({r * std::cos(phi), r * std::sin(phi), z});
  }
  // bvals and bvecs are filled for the caller so that the signal is built from the same table the
  // design uses.
  return dti_design_matrix(bvals, bvecs);
}

struct ExactCase {
  const char* name;
  std::size_t n_b0, n;
  Eigen::Matrix3d tensor;
  bool converged;
};

class ExactFit : public ::testing::TestWithParam<ExactCase> {};

// A noise-free signal is fitted exactly (no reweighting with 12 volumes or
// more, the plain fit below): converged only where its tensor did not fail,
// alone and side by side in lanes alike.
TEST_P(ExactFit, ConvergedOnlyWithASoundTensor) {
  const ExactCase& c = GetParam();
  std::vector<double> bvals;
  std::vector<Vec3> bvecs;
  const DesignMatrix design = design_of(c.n_b0, c.n, bvals, bvecs);
  std::vector<double> signal;
  for (std::size_t i = 0; i < bvals.size(); ++i) {
    const Eigen::Vector3d g(bvecs[i][0], bvecs[i][1], bvecs[i][2]);
    // Noise-free model S = 1000·exp(−b·gᵀDg); the b=0 volumes give exactly 1000.
    signal.push_back(1000.0 * std::exp(-bvals[i] * g.dot(c.tensor * g)));
  }
  const RestoreOptions options;
  const RestoreVoxelFit alone = fit_restore_voxel(signal, design, options);
  EXPECT_EQ(alone.iterations, 0u) << c.name;
  EXPECT_EQ(alone.converged, c.converged) << c.name;
  // Three voxels with the same signal go through the lanes, and each result must equal the
  // single-voxel fit exactly.
  RestoreLanes lanes(design, options, 2);
  std::vector<RestoreVoxelFit> fits(3);
  lanes.run(
      fits.size(), [&](std::size_t, std::span<double> s) { std::copy(signal.begin(), signal.end(), s.begin()); },
      [&](std::size_t v, const RestoreVoxelFit& fit) { fits[v] = fit; });
  for (const RestoreVoxelFit& fit : fits) {
    EXPECT_EQ(fit.converged, alone.converged) << c.name;
    EXPECT_EQ(fit.md, alone.md) << c.name;
  }
}

// A zero tensor gives a signal of 1000 in every volume, whose exact fit is the rounding case
// above.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExactFit,
    ::testing::Values(ExactCase{"constant, 3+30", 3, 30, Eigen::Matrix3d::Zero(), true},
                      ExactCase{"white matter, 3+30", 3, 30, rotated(1.7e-3, 3e-4, 3e-4), true},
                      ExactCase{"one negative eigenvalue, 3+30", 3, 30, rotated(1.7e-3, 3e-4, -2e-4), false},
                      ExactCase{"white matter, 2+8", 2, 8, rotated(1.7e-3, 3e-4, 3e-4), true},
                      ExactCase{"one negative eigenvalue, 2+8", 2, 8, rotated(1.7e-3, 3e-4, -2e-4), false}));

TEST(CholeskyPivots, ANaNPivotIsNoFactor) {
  Eigen::Matrix3d m;
  // Symmetric and diagonally dominant with a positive diagonal, so positive definite.
  m << 4, 1, 0, 1, 3, 1, 0, 1, 2;
  EXPECT_TRUE(factored(Eigen::LLT<Eigen::Matrix3d>(m)));
  Eigen::Matrix3d with_nan = m;
  with_nan(2, 1) = with_nan(1, 2) = kNaN;
  const Eigen::LLT<Eigen::Matrix3d> nan_factor(with_nan);
  // Eigen reports Success despite the NaN, so info() alone cannot refuse this factor.
  EXPECT_EQ(nan_factor.info(), Eigen::Success);  // what the check is for
  EXPECT_FALSE(factored(nan_factor));
  Eigen::Matrix3d indefinite = m;
  // The last pivot goes negative, so the matrix is no longer positive definite.
  indefinite(2, 2) = -2.0;
  EXPECT_FALSE(factored(Eigen::LLT<Eigen::Matrix3d>(indefinite)));
  // An infinite pivot is positive; only the finite check refuses it.
  Eigen::Matrix3d infinite = Eigen::Matrix3d::Identity();
  infinite(2, 2) = kInf;
  const Eigen::LLT<Eigen::Matrix3d> infinite_factor(infinite);
  EXPECT_TRUE(factored(infinite_factor));
  EXPECT_FALSE(factored(infinite_factor, true));
  // The pivots of the stored factor, checked directly with the finite flag set, are refused as
  // well.
  EXPECT_FALSE(positive_pivots(infinite_factor.matrixLLT(), true));
}

}  // namespace
}  // namespace orvane
