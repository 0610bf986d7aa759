/*
 * Tests the restore tensor fit from its parts up: the DTI design matrix and weighted
 * normal-equation solve, order-statistic selection and the robust noise scale, the eigen-analysis
 * that gives FA, MD and direction, the one-voxel fit with its reweighting, outlier count and refit
 * without a spiked volume, per-voxel gradient correction from a deviation field, the whole-volume
 * maps, and the vector kernels. Shared helpers build a two-b=0 acquisition with directions spread
 * over the sphere, a fixed oblique tensor and its noise-free signal, so most fits can be held
 * against a known truth. Several tests demand bitwise equality between paths that must do the same
 * arithmetic.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <Eigen/Eigenvalues>

#include "core/internal_failure.hpp"
#include "dti/design_matrix.hpp"
#include "dti/review_kernels.hpp"
#include "dti/restore_fit.hpp"
#include "dti/selection.hpp"
#include "dti/tensor_maps.hpp"
#include "dti/voxel_range.hpp"

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Two b=0 volumes, then `n` directions spread over the sphere at b = 1000,
// each scaled to length `length`.
GradientTable acquisition(std::size_t n, double length = 1.0) {
  GradientTable gtab;
  gtab.bvals = {0.0, 0.0};
  gtab.bvecs = {Vec3{0, 0, 0}, Vec3{0, 0, 0}};
  for (std::size_t i = 0; i < n; ++i) {
    // z takes the centres of n equal bands from near 1 to near -1 while phi advances by a fixed
    // step, spreading the directions; for example n = 2 gives z = 0.5 and -0.5.
    const double z = 1.0 - (2.0 * static_cast<double>(i) + 1.0) / static_cast<double>(n);
    const double r = std::sqrt(1.0 - z * z);
    const double phi = 2.399963229728653 * static_cast<double>(i);
    gtab.bvals.push_back(1000.0);
    // Scaling by length leaves the directions non-unit, so each row acts at b·length², which the
    // gradient-correction tests depend on (length 1.3 gives 1000·1.69).
    gtab.bvecs.push_back({length * r * std::cos(phi), length * r * std::sin(phi), length * z});
  }
  return gtab;
}

Eigen::Matrix3d test_tensor() {
  // Eigenvalues (1.7, 0.3, 0.3)e-3 around an oblique axis.
  const Eigen::Matrix3d rotation = Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
  // R·diag·Rᵀ keeps the eigenvalues and turns the principal axis to R·x, which the noise-free test
  // checks.
  return rotation * Eigen::Vector3d(1.7e-3, 0.3e-3, 0.3e-3).asDiagonal() * rotation.transpose();
}

// S0·exp(−b·gᵀDg) with each direction used as stored.
std::vector<double> tensor_signal(const GradientTable& gtab, const Eigen::Matrix3d& d, double s0) {
  std::vector<double> s;
  for (std::size_t i = 0; i < gtab.size(); ++i) {
    // The direction is not normalised, so a non-unit direction scales the exponent by |g|².
    const Eigen::Vector3d g(gtab.bvecs[i][0], gtab.bvecs[i][1], gtab.bvecs[i][2]);
    s.push_back(s0 * std::exp(-gtab.bvals[i] * g.dot(d * g)));
  }
  return s;
}

DesignMatrix design_of(const GradientTable& gtab) { return dti_design_matrix(gtab.bvals, gtab.bvecs); }

// Frobenius norm of the difference over that of b, an error free of scale.
double relative_error(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) { return (a - b).norm() / b.norm(); }

// ---- design matrix and weighted solve --------------------------------------

TEST(DesignMatrix, RowsUseDirectionsAsStored) {
  const std::vector<double> bvals{0.0, 800.0};
  const std::vector<Vec3> bvecs{Vec3{0, 0, 0}, Vec3{1.0, -2.0, 0.5}};
  const DesignMatrix a = dti_design_matrix(bvals, bvecs);
  ASSERT_EQ(a.rows(), 2u);
  // Column 0 is 1 for ln S0; the rest are −b times gx², gy², gz², 2gxgy, 2gxgz, 2gygz: for g = (1,
  // −2, 0.5) and b = 800 that is −800, −3200, −200, 3200, −800, 1600.
  const double expected[2][7] = {{1, 0, 0, 0, 0, 0, 0}, {1, -800, -3200, -200, 3200, -800, 1600}};
  for (std::size_t i = 0; i < 2; ++i) {
    for (std::size_t j = 0; j < 7; ++j) EXPECT_EQ(a(i, j), expected[i][j]) << i << "," << j;
  }
  // Lengths of bvals and bvecs that differ throw InternalFailure.
  EXPECT_THROW(dti_design_matrix(bvals, std::vector<Vec3>{Vec3{0, 0, 0}}), InternalFailure);
}

TEST(WeightedSolve, RecoversExactCoefficients) {
  const GradientTable gtab = acquisition(30);
  const DesignMatrix a = design_of(gtab);
  TensorCoefficients truth;
  // Order as in the design: ln S0, then xx, yy, zz, xy, xz, yz.
  truth << 4.5, 1.1e-3, 0.6e-3, 0.4e-3, 0.2e-3, -0.1e-3, 0.05e-3;
  std::vector<double> y(a.rows()), w(a.rows());
  for (std::size_t i = 0; i < a.rows(); ++i) {
    // y is built from the design itself, so only rounding and the diagonal nudge part the solve
    // from the truth; weights run from 0.5 to 6.5.
    for (std::size_t j = 0; j < 7; ++j) y[i] += a(i, j) * truth(static_cast<Eigen::Index>(j));
    w[i] = 0.5 + static_cast<double>(i % 7);
  }
  const auto beta = solve_weighted_normal_equations(a, y, w);
  ASSERT_TRUE(beta);
  // The 1e-12 nudge of the diagonal perturbs the solution slightly.
  EXPECT_NEAR((*beta)(0), truth(0), 1e-9);
  for (Eigen::Index j = 1; j < 7; ++j) EXPECT_NEAR((*beta)(j), truth(j), 1e-12) << j;
  // A y of the wrong length throws.
  EXPECT_THROW(solve_weighted_normal_equations(a, std::vector<double>(3), w), InternalFailure);
}

TEST(WeightedSolve, MissingAxisGivesExactZeros) {
  // No z component anywhere: the three z columns are zero, their diagonal
  // entries become 1e-12 and their coefficients come out exactly 0.
  GradientTable gtab = acquisition(30);
  // Each direction is projected to the xy-plane and made unit again; b=0 rows, of norm 0, stay
  // zero.
  for (Vec3& g : gtab.bvecs) {
    const double norm = std::hypot(g[0], g[1]);
    g = norm > 0 ? Vec3{g[0] / norm, g[1] / norm, 0.0} : Vec3{0, 0, 0};
  }
  Eigen::Matrix3d d;
  // A tensor with no z entries, so the signal is one a design without z can fit exactly.
  d << 1.2e-3, 0.3e-3, 0, 0.3e-3, 0.8e-3, 0, 0, 0, 0;
  const std::vector<double> s = tensor_signal(gtab, d, 300.0);
  std::vector<double> y(s.size()), w(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Log signal as target, with weights S².
    y[i] = std::log(s[i]);
    w[i] = s[i] * s[i];
  }
  const auto beta = solve_weighted_normal_equations(design_of(gtab), y, w);
  ASSERT_TRUE(beta);
  // Indices 3, 5 and 6 are the zz, xz and yz columns, all zero here; index 4 is xy.
  EXPECT_EQ((*beta)(3), 0.0);
  EXPECT_EQ((*beta)(5), 0.0);
  EXPECT_EQ((*beta)(6), 0.0);
  EXPECT_NEAR((*beta)(1), 1.2e-3, 1e-12);
  EXPECT_NEAR((*beta)(2), 0.8e-3, 1e-12);
  EXPECT_NEAR((*beta)(4), 0.3e-3, 1e-12);
}

TEST(WeightedSolve, NotPositiveDefiniteGivesNothing) {
  const GradientTable gtab = acquisition(30);
  const DesignMatrix a = design_of(gtab);
  const std::vector<double> y(a.rows(), 1.0);
  // Negative weights leave the normal matrix not positive definite, so the solve gives no value.
  std::vector<double> w(a.rows(), -1.0);
  EXPECT_FALSE(solve_weighted_normal_equations(a, y, w));
  // A NaN weight leaves NaN pivots, which the factorisation itself lets
  // through as success.
  w.assign(a.rows(), 1.0);
  w[5] = kNaN;
  EXPECT_FALSE(solve_weighted_normal_equations(a, y, w));
}

// ---- order statistics ------------------------------------------------------

TEST(Selection, MatchesSortingWhateverTheHint) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 300; ++trial) {
    // Lists of 1 to 70 values.
    const std::size_t n = 1 + rng() % 70;
    std::vector<double> values(n);
    // Odd trials draw from five values only, so ties are common.
    for (double& v : values) v = static_cast<double>(rng() % (trial % 2 ? 5 : 1000)) * 0.25;  // ties on odd trials
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    // Hints of every kind: NaN, the median, a value between elements, values below or above all,
    // infinity and the two extremes.
    const double hints[] = {kNaN, sorted[n / 2], sorted[n / 2] + 0.1, -1.0, 1e9,
                            std::numeric_limits<double>::infinity(), sorted.front(), sorted.back()};
    for (double hint : hints) {
      for (std::size_t k = 0; k < n; ++k) {
        // Each call gets a fresh copy of the list and a scratch buffer of length n.
        std::vector<double> work = values, scratch(n);
        ASSERT_EQ(kth_smallest(work, k, hint, scratch), sorted[k]) << "n=" << n << " k=" << k << " hint=" << hint;
      }
    }
  }
}

// Lists long enough for every vector width and its scalar tail, answers at
// every distance from the hint (the walk from it and the general selection
// beyond), ties, and infinite values.
TEST(Selection, LongListsWithInfinitiesAndTies) {
  std::mt19937_64 rng(19);
  const double inf = std::numeric_limits<double>::infinity();
  for (int trial = 0; trial < 400; ++trial) {
    // Lists of 1 to 150 values.
    const std::size_t n = 1 + rng() % 150;
    std::vector<double> values(n);
    for (double& v : values) {
      const auto pick = rng() % 20;
      // About one value in ten is ±infinity (picks 0 and 1 of 20); two trials in three draw from
      // 40 values, giving heavy ties.
      v = pick == 0 ? inf : pick == 1 ? -inf : static_cast<double>(rng() % (trial % 3 ? 40 : 100000)) * 0.125;
    }
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t k = 0; k < n; ++k) {
      // Hints lie up to 11 places above or below k in sorted order, just above such a value, or at
      // ±infinity.
      const std::size_t near = std::min(n - 1, k + rng() % 12);
      const double hints[] = {sorted[near], sorted[k - std::min(k, static_cast<std::size_t>(rng() % 12))],
                              sorted[near] + 0.0625, -inf, inf};
      for (double hint : hints) {
        std::vector<double> work = values, scratch(n);
        const double got = kth_smallest(work, k, hint, scratch);
        ASSERT_EQ(std::memcmp(&got, &sorted[k], sizeof got), 0) << "n=" << n << " k=" << k << " hint=" << hint;
      }
    }
  }
}

TEST(NoiseScale, UpperMiddleAndFloor) {
  // The scale is 1.4826 times the median, taking the upper middle for an even count: sorted 1, 2,
  // 3, 4 gives 3.
  std::vector<double> even{4, 1, 3, 2};
  EXPECT_EQ(residual_noise_scale(even), 1.4826 * 3);
  std::vector<double> odd{5, 1, 2};
  EXPECT_EQ(residual_noise_scale(odd), 1.4826 * 2);
  // A zero median takes the floor 1e-10.
  std::vector<double> zeros(9, 0.0);
  EXPECT_EQ(residual_noise_scale(zeros), 1e-10);
  // NaN sorts here as above every number: {NaN, NaN, 1} has a NaN middle and takes the floor,
  // while {NaN, 2, 1, 3, 4} has middle 3.
  std::vector<double> nan_median{kNaN, kNaN, 1.0};
  EXPECT_EQ(residual_noise_scale(nan_median), 1e-10);
  std::vector<double> some_nan{kNaN, 2.0, 1.0, 3.0, 4.0};
  EXPECT_EQ(residual_noise_scale(some_nan), 1.4826 * 3);
  // An empty list also takes the floor.
  std::vector<double> none;
  EXPECT_EQ(residual_noise_scale(none), 1e-10);
}

// ---- eigen-analysis --------------------------------------------------------

TEST(EigenOrder, LargestFirstTiesKeepDecompositionOrder) {
  using V = Eigen::Vector3d;
  // Indices of the eigenvalues from largest to smallest; equal values keep their index order, as
  // (1, 1, 2) giving 2, 0, 1 shows.
  EXPECT_EQ(eigenvalue_order(V(1, 2, 3)), (std::array<int, 3>{2, 1, 0}));
  EXPECT_EQ(eigenvalue_order(V(3, 2, 1)), (std::array<int, 3>{0, 1, 2}));
  EXPECT_EQ(eigenvalue_order(V(1, 1, 2)), (std::array<int, 3>{2, 0, 1}));
  EXPECT_EQ(eigenvalue_order(V(1, 2, 2)), (std::array<int, 3>{1, 2, 0}));
  EXPECT_EQ(eigenvalue_order(V(2, 2, 2)), (std::array<int, 3>{0, 1, 2}));
  EXPECT_EQ(eigenvalue_order(V(2, 1, 2)), (std::array<int, 3>{0, 2, 1}));
  // A NaN compares false: it keeps its place.
  EXPECT_EQ(eigenvalue_order(V(kNaN, 1, 0)), (std::array<int, 3>{0, 1, 2}));
  // The NaN compares false with everything and stays last, in its own place.
  EXPECT_EQ(eigenvalue_order(V(0, 1, kNaN)), (std::array<int, 3>{1, 0, 2}));
}

TEST(EigenAnalysis, IsotropicTakesFirstVectorAndNegativeEigenvaluesCapAnisotropy) {
  RestoreVoxelFit fit;
  const Eigen::Matrix3d iso = 0.7e-3 * Eigen::Matrix3d::Identity();
  analyse_tensor(iso, fit);
  // Any orthonormal basis suits an isotropic tensor, so the test pins the first vector the solver
  // returns.
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(iso);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(fit.principal_dir[c], solver.eigenvectors()(c, 0));
  EXPECT_EQ(fit.fa, 0.0);
  EXPECT_DOUBLE_EQ(fit.md, 0.7e-3);

  // MD is 0 here, so the deviations equal the eigenvalues themselves.
  analyse_tensor(Eigen::Vector3d(1e-3, -1e-3, 0.0).asDiagonal(), fit);
  EXPECT_EQ(fit.fa, 1.0);  // √1.5 before the cap
  // Eigenvalues are stored largest first, the negative one last.
  EXPECT_EQ(fit.eigenvalues, (std::array<double, 3>{1e-3, 0.0, -1e-3}));
  EXPECT_EQ(std::abs(fit.principal_dir[0]), 1.0);

  // A tensor that is not a number gives no anisotropy above 1 and no hang.
  analyse_tensor(Eigen::Matrix3d::Constant(kNaN), fit);
  EXPECT_FALSE(fit.fa > 1.0);
}

// ---- one voxel ---------------------------------------------------------------

TEST(RestoreVoxel, NoiseFreeSignalConvergesAtOnce) {
  const GradientTable gtab = acquisition(60);
  const Eigen::Matrix3d d = test_tensor();
  const RestoreVoxelFit fit = fit_restore_voxel(tensor_signal(gtab, d, 250.0), design_of(gtab), RestoreOptions{});
  EXPECT_LT(relative_error(fit.tensor, d), 1e-9);
  EXPECT_NEAR(fit.s0, 250.0, 1e-7);
  // FA of (1.7, 0.3, 0.3)e-3: deviations from MD 0.7667e-3 square to 1.3067e-6, the eigenvalues to
  // 3.07e-6, and √1.5·√(1.3067/3.07) ≈ 0.79902.
  EXPECT_NEAR(fit.fa, 0.7990224, 1e-6);
  EXPECT_NEAR(fit.md, 2.3e-3 / 3.0, 1e-12);
  EXPECT_NEAR(fit.eigenvalues[0], 1.7e-3, 1e-12);
  // The starting fit leaves no residual above rounding: no reweighting.
  EXPECT_EQ(fit.iterations, 0u);
  EXPECT_TRUE(fit.converged);
  EXPECT_EQ(fit.n_outliers, 0u);
  // Two b=0 volumes plus 60 directions.
  EXPECT_EQ(fit.n_volumes, 62u);
  const Eigen::Vector3d axis = Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 3).normalized()) * Eigen::Vector3d::UnitX();
  EXPECT_NEAR(std::abs(axis.dot(Eigen::Vector3d(fit.principal_dir.data()))), 1.0, 1e-9);
}

TEST(RestoreVoxel, SignalRoundedToFloatConvergesAfterOneReweighting) {
  const GradientTable gtab = acquisition(60);
  const Eigen::Matrix3d d = test_tensor();
  std::vector<double> s = tensor_signal(gtab, d, 250.0);
  // Rounding to float leaves small residuals; the test pins that one reweighting then brings
  // convergence.
  for (double& x : s) x = static_cast<double>(static_cast<float>(x));
  const RestoreVoxelFit fit = fit_restore_voxel(s, design_of(gtab), RestoreOptions{});
  EXPECT_LT(relative_error(fit.tensor, d), 1e-6);
  EXPECT_EQ(fit.iterations, 1u);
  EXPECT_TRUE(fit.converged);
}

TEST(RestoreVoxel, ConstantSignalIsDoneAtOnce) {
  const GradientTable gtab = acquisition(30);
  for (const double level : {500.0, 1000.0}) {
    SCOPED_TRACE(level);
    const std::vector<double> s(gtab.size(), level);
    RestoreOptions plain;
    // max_iter 0 gives the starting fit alone, the reference the default run is held to.
    plain.max_iter = 0;
    const RestoreVoxelFit fit = fit_restore_voxel(s, design_of(gtab), RestoreOptions{});
    const RestoreVoxelFit initial = fit_restore_voxel(s, design_of(gtab), plain);
    // The plain fit itself, bit for bit: s0 the signal, MD zero to rounding.
    EXPECT_EQ(fit.s0, initial.s0);
    EXPECT_EQ(fit.tensor, initial.tensor);
    EXPECT_NEAR(fit.s0, level, 1e-9 * level);
    EXPECT_LT(std::abs(fit.md), 1e-12);
    EXPECT_EQ(fit.iterations, 0u);
    // An exact fit is converged, whatever sign the rounding gives its MD.
    EXPECT_TRUE(fit.converged);
  }
}

TEST(RestoreVoxel, CorruptedVolumesAreOutliers) {
  const GradientTable gtab = acquisition(60);
  const Eigen::Matrix3d d = test_tensor();
  std::vector<double> s = tensor_signal(gtab, d, 250.0);
  // One volume tripled and one cut to a fifth: exactly these two count as outliers and the tensor
  // is still recovered to 1e-6.
  s[10] *= 3.0;
  s[33] *= 0.2;
  const RestoreVoxelFit fit = fit_restore_voxel(s, design_of(gtab), RestoreOptions{});
  EXPECT_EQ(fit.n_outliers, 2u);
  EXPECT_LT(relative_error(fit.tensor, d), 1e-6);
  EXPECT_TRUE(fit.converged);
}

// A volume spiked upwards weighs k² more in the starting fit; the review
// refits without it: the voxel's fit is that of the series without the
// volume, bit for bit, with the spike counted as an outlier.
TEST(RestoreVoxel, SpikedVolumeIsRefittedWithout) {
  const GradientTable gtab = acquisition(30);
  const Eigen::Matrix3d d = test_tensor();
  std::vector<double> clean = tensor_signal(gtab, d, 1000.0);
  std::mt19937_64 rng(3);
  std::normal_distribution<double> noise(0.0, 10.0);
  for (double& x : clean) x += noise(rng);
  const DesignMatrix design = design_of(gtab);
  // For each spike place and size the fit must equal, bit for bit, the fit of the 31 clean volumes
  // with their own design, plus one outlier.
  for (const std::size_t spiked : {std::size_t{4}, std::size_t{17}, std::size_t{31}}) {
    for (const double k : {10.0, 1000.0}) {
      SCOPED_TRACE(testing::Message() << "volume " << spiked << " x" << k);
      std::vector<double> s = clean;
      s[spiked] *= k;
      std::vector<double> kept_signal, kept_bvals;
      std::vector<Vec3> kept_bvecs;
      for (std::size_t i = 0; i < gtab.size(); ++i) {
        if (i == spiked) continue;
        kept_signal.push_back(clean[i]);
        kept_bvals.push_back(gtab.bvals[i]);
        kept_bvecs.push_back(gtab.bvecs[i]);
      }
      const RestoreVoxelFit fit = fit_restore_voxel(s, design, RestoreOptions{});
      const RestoreVoxelFit without =
          fit_restore_voxel(kept_signal, dti_design_matrix(kept_bvals, kept_bvecs), RestoreOptions{});
      EXPECT_EQ(fit.tensor, without.tensor);
      EXPECT_EQ(fit.s0, without.s0);
      EXPECT_EQ(fit.iterations, without.iterations);
      EXPECT_EQ(fit.converged, without.converged);
      EXPECT_EQ(fit.n_outliers, without.n_outliers + 1);
      // n_volumes still counts all 32 acquired volumes, the spike included.
      EXPECT_EQ(fit.n_volumes, 32u);
      EXPECT_LT(relative_error(fit.tensor, d), 0.05);
    }
  }
}

TEST(RestoreVoxel, IterationLimits) {
  const GradientTable gtab = acquisition(30);
  const DesignMatrix a = design_of(gtab);
  // A volume that dropped out: the reweighting's own work (a spike would be
  // left out by the review, and the rest fitted exactly at once).
  std::vector<double> s = tensor_signal(gtab, test_tensor(), 100.0);
  s[7] *= 0.5;

  RestoreOptions plain;
  plain.max_iter = 0;
  // With no reweighting allowed the result is the starting fit, reported unconverged with no
  // outliers.
  const RestoreVoxelFit initial = fit_restore_voxel(s, a, plain);
  EXPECT_EQ(initial.iterations, 0u);
  EXPECT_FALSE(initial.converged);
  EXPECT_EQ(initial.n_outliers, 0u);
  plain.outlier_threshold = 1.5;  // every robust weight is 1
  // With that threshold every volume counts, 32 of 32.
  EXPECT_EQ(fit_restore_voxel(s, a, plain).n_outliers, 32u);

  RestoreOptions never;
  // A tolerance of 0 with the dropped-out volume is never met, so the fit stops at the limit of 7,
  // unconverged.
  never.tol = 0.0;
  never.max_iter = 7;
  const RestoreVoxelFit capped = fit_restore_voxel(s, a, never);
  EXPECT_EQ(capped.iterations, 7u);
  EXPECT_FALSE(capped.converged);
}

TEST(RestoreVoxel, LowAndMissingSignalsTakeTheFloor) {
  const GradientTable gtab = acquisition(30);
  const DesignMatrix a = design_of(gtab);
  RestoreOptions options;
  options.min_signal = 5.0;
  std::vector<double> floored = tensor_signal(gtab, test_tensor(), 100.0);
  // With min_signal 5, the NaN and the negative sample of raw take the floor, so raw fits exactly
  // as the series already holding 5 there.
  floored[4] = 5.0;
  floored[9] = 5.0;
  std::vector<double> raw = floored;
  raw[4] = kNaN;
  raw[9] = -3.0;
  const RestoreVoxelFit a_fit = fit_restore_voxel(floored, a, options);
  const RestoreVoxelFit b_fit = fit_restore_voxel(raw, a, options);
  EXPECT_EQ(a_fit.tensor, b_fit.tensor);
  EXPECT_EQ(a_fit.s0, b_fit.s0);
  EXPECT_EQ(a_fit.iterations, b_fit.iterations);
}

TEST(RestoreVoxel, FailedSolveGivesEmptyFit) {
  const GradientTable gtab = acquisition(30);
  std::vector<double> s = tensor_signal(gtab, test_tensor(), 100.0);
  s[0] = std::numeric_limits<double>::infinity();  // a b=0 row: 0·∞ in the normal matrix
  const RestoreVoxelFit fit = fit_restore_voxel(s, design_of(gtab), RestoreOptions{});
  // A failed starting solve gives a zero tensor, s0 and FA, no iterations and no convergence,
  // while n_volumes still counts the 32 volumes.
  EXPECT_EQ(fit.tensor, Eigen::Matrix3d::Zero());
  EXPECT_EQ(fit.s0, 0.0);
  EXPECT_EQ(fit.fa, 0.0);
  EXPECT_EQ(fit.n_volumes, 32u);
  EXPECT_EQ(fit.iterations, 0u);
  EXPECT_FALSE(fit.converged);
}

TEST(RestoreVoxel, NoVolumesStillGivesAResult) {
  // An empty design with an empty signal still returns a fit with 0 volumes; a signal longer than
  // the design throws InternalFailure.
  const DesignMatrix empty(0);
  const RestoreVoxelFit fit = fit_restore_voxel(std::vector<double>{}, empty, RestoreOptions{});
  EXPECT_EQ(fit.n_volumes, 0u);
  EXPECT_THROW(fit_restore_voxel(std::vector<double>{1.0}, empty, RestoreOptions{}), InternalFailure);
}

// ---- gradient non-linearity correction -----------------------------------------

DwiInput one_voxel_input(const GradientTable& gtab, const std::vector<double>& signal) {
  // Two voxels along z, both in the mask, each holding the given signal rounded to float.
  NdArray<float, 4> data({1, 1, 2, gtab.size()});
  NdArray<bool, 3> mask({1, 1, 2});
  for (std::size_t z = 0; z < 2; ++z) {
    mask(0, 0, z) = true;
    for (std::size_t i = 0; i < gtab.size(); ++i) data(0, 0, z, i) = static_cast<float>(signal[i]);
  }
  return assemble_dwi_input(std::move(data), std::move(mask), gtab);
}

TEST(GradientCorrection, IdentityReproducesThePlainDesignForNonUnitDirections) {
  const GradientTable gtab = acquisition(30, 1.3);
  const DwiInput dwi = one_voxel_input(gtab, std::vector<double>(gtab.size(), 1.0));
  std::vector<double> bvals;
  std::vector<Vec3> bvecs;
  // With the identity, corrected b-values become b·|g|² and directions unit, so the rows match
  // those built from the stored non-unit directions.
  correct_voxel_gradients(Eigen::Matrix3d::Identity(), dwi, bvals, bvecs);
  const DesignMatrix plain = design_of(gtab);
  const DesignMatrix corrected = dti_design_matrix(bvals, bvecs);
  for (std::size_t i = 0; i < plain.rows(); ++i) {
    // The tolerance is relative to b·|g|² = 1000·1.3² = 1690.
    for (std::size_t j = 0; j < 7; ++j) EXPECT_NEAR(corrected(i, j), plain(i, j), 1e-12 * 1690.0) << i << "," << j;
  }
  EXPECT_NEAR(bvals[5], 1000.0 * 1.69, 1e-9);
}

TEST(GradientCorrection, AppliesTransposeAndKeepsBZeroAndNullDirections) {
  GradientTable gtab;
  // Rows 0, 1, 2 and 4 (b = 0, b = 50, a direction of length 1e-13, a NaN b-value) must pass
  // through unchanged; rows 3 and 5 are corrected.
  gtab.bvals = {0.0, 50.0, 1000.0, 1000.0, kNaN, 2000.0};
  gtab.bvecs = {Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{1e-13, 0, 0}, Vec3{0.6, 0.0, 0.8}, Vec3{0, 0, 1},
                Vec3{0.0, 2.0, 0.0}};
  const DwiInput dwi = one_voxel_input(gtab, std::vector<double>(gtab.size(), 1.0));
  Eigen::Matrix3d m;
  m << 1.1, 0.05, 0.0, -0.02, 0.95, 0.01, 0.03, 0.0, 1.02;
  // bvals starts with a leftover entry; the call replaces the contents, leaving six entries.
  std::vector<double> bvals{42.0};
  std::vector<Vec3> bvecs;
  correct_voxel_gradients(m, dwi, bvals, bvecs);
  ASSERT_EQ(bvals.size(), 6u);
  for (std::size_t i : {0u, 1u, 2u, 4u}) {
    EXPECT_TRUE(bvals[i] == gtab.bvals[i] || (std::isnan(bvals[i]) && std::isnan(gtab.bvals[i])));
    EXPECT_EQ(bvecs[i], gtab.bvecs[i]);
  }
  for (std::size_t i : {3u, 5u}) {
    // Corrected rows use Mᵀ·g: b scales by |Mᵀg|² and the direction is Mᵀg made unit, so row 5
    // with g = (0, 2, 0) gets 2000·|Mᵀg|².
    const Eigen::Vector3d v = m.transpose() * Eigen::Vector3d(gtab.bvecs[i].data());
    EXPECT_NEAR(bvals[i], gtab.bvals[i] * v.squaredNorm(), 1e-9);
    const Eigen::Vector3d u = v.normalized();
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(bvecs[i][c], u(c), 1e-15);
  }
}

// Fits both voxels through the range fitter, with or without a deviation field, one item per
// voxel.
std::vector<VoxelFitItem> fit_items(const DwiInput& dwi, const tul::GradDevField* field) {
  const std::vector<Voxel> voxels{Voxel{0, 0, 0}, Voxel{0, 0, 1}};
  std::vector<VoxelFitItem> items(voxels.size());
  fit_restore_voxel_range(voxels, dwi, field, RestoreOptions{}, design_of(dwi.gtab), items);
  return items;
}

tul::GradDevField deviation_field(const Eigen::Matrix3d& second_voxel) {
  // A 1×1×2 field of nine values per voxel, row by row; the first voxel's entries stay zero, so it
  // acts as uncorrected in the later tests.
  tul::GradDevField field{std::vector<float>(18, 0.0f), 1, 1, 2, true};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) field.values[9 + 3 * r + c] = static_cast<float>(second_voxel(r, c));
  }
  return field;
}

TEST(GradientCorrection, FieldAtIdentityLeavesFitsUnchanged) {
  const GradientTable gtab = acquisition(30, 1.2);
  std::vector<double> s = tensor_signal(gtab, test_tensor(), 200.0);
  s[12] *= 0.5;
  const DwiInput dwi = one_voxel_input(gtab, s);
  const auto plain = fit_items(dwi, nullptr);

  // Within 1e-6 of the identity: the shared design, bit for bit.
  const tul::GradDevField tiny = deviation_field(Eigen::Matrix3d::Constant(5e-7));
  const auto near = fit_items(dwi, &tiny);
  EXPECT_EQ(near[1].fit.tensor, plain[1].fit.tensor);
  EXPECT_EQ(near[1].voxel, (Voxel{0, 0, 1}));

  // Just past the tolerance the corrected path runs; with directions of
  // length 1.2 it must still act at b·|d|², not jump to b.
  const tul::GradDevField small = deviation_field(Eigen::Matrix3d::Constant(2e-6));
  const auto corrected = fit_items(dwi, &small);
  EXPECT_EQ(corrected[0].fit.tensor, plain[0].fit.tensor);
  // The 2e-6 deviation moves the tensor by less than 1e-4 relative.
  EXPECT_LT(relative_error(corrected[1].fit.tensor, plain[1].fit.tensor), 1e-4);
}

TEST(GradientCorrection, RecoversTensorUnderNonLinearGradients) {
  const GradientTable gtab = acquisition(60);
  Eigen::Matrix3d l;
  l << 1.08, 0.03, -0.02, 0.01, 0.93, 0.04, -0.03, 0.02, 1.05;
  // The scanner's actual gradient of nominal direction g is Lᵀ·g.
  GradientTable actual = gtab;
  for (Vec3& g : actual.bvecs) {
    const Eigen::Vector3d v = l.transpose() * Eigen::Vector3d(g.data());
    g = {v(0), v(1), v(2)};
  }
  const Eigen::Matrix3d d = test_tensor();
  const DwiInput dwi = one_voxel_input(gtab, tensor_signal(actual, d, 300.0));
  // The field stores L minus the identity.
  tul::GradDevField field = deviation_field(l - Eigen::Matrix3d::Identity());
  // Voxel 1 sees the field and recovers D to 1e-5; voxel 0 has a zero deviation and fits the
  // nominal directions.
  const auto items = fit_items(dwi, &field);
  EXPECT_LT(relative_error(items[1].fit.tensor, d), 1e-5);
  EXPECT_GT(relative_error(items[0].fit.tensor, d), 1e-2);  // uncorrected voxel
}

// ---- the volume --------------------------------------------------------------

TEST(RestoreVolume, VolumeCountMismatchIsADimensionError) {
  // Two b=0 plus four directions give 6 data volumes; the extra table entry makes 7 bvals, which
  // must fail as a dimension error.
  DwiInput dwi = one_voxel_input(acquisition(4), std::vector<double>(6, 1.0));
  dwi.gtab.bvals.push_back(1000.0);
  dwi.gtab.bvecs.push_back({1, 0, 0});
  const auto maps = fit_restore_volume(dwi, RestoreOptions{}, false);
  ASSERT_FALSE(maps);
  EXPECT_EQ(maps.error().display(), "dimension mismatch: DTI: DWI has 6 volumes but bval has 7 entries");
}

TEST(RestoreVolume, MapsHoldTheVoxelFits) {
  const GradientTable gtab = acquisition(30);
  const Eigen::Matrix3d d = test_tensor();
  DwiInput dwi = one_voxel_input(gtab, tensor_signal(gtab, d, 200.0));
  // The masked-out first voxel keeps zeros in every map.
  dwi.mask(0, 0, 0) = false;
  auto maps = fit_restore_volume(dwi, RestoreOptions{}, true);
  ASSERT_TRUE(maps);
  EXPECT_EQ(maps->s0(0, 0, 0), 0.0f);
  EXPECT_EQ(maps->tensor(0, 0, 0, 0), 0.0f);
  EXPECT_EQ((*maps->iterations)(0, 0, 0), 0u);
  EXPECT_NEAR(maps->s0(0, 0, 1), 200.0f, 1e-3);
  const float channels[6] = {maps->tensor(0, 0, 1, 0), maps->tensor(0, 0, 1, 1), maps->tensor(0, 0, 1, 2),
                             maps->tensor(0, 0, 1, 3), maps->tensor(0, 0, 1, 4), maps->tensor(0, 0, 1, 5)};
  // Tensor channels hold the upper triangle row by row: xx, xy, xz, yy, yz, zz.
  const double expected[6] = {d(0, 0), d(0, 1), d(0, 2), d(1, 1), d(1, 2), d(2, 2)};
  for (int c = 0; c < 6; ++c) EXPECT_NEAR(channels[c], expected[c], 1e-8);
  EXPECT_EQ((*maps->converged)(0, 0, 1), 1u);
  // With the third argument false no iterations map is produced.
  EXPECT_FALSE(fit_restore_volume(dwi, RestoreOptions{}, false)->iterations);
}

TEST(ReviewKernels, ExponentialMatchesTheLibrary) {
  for (double x = -720.0; x <= 720.0; x += 0.37) {
    // Within [−708, 709] review_exp matches std::exp to 4e-15 relative; outside, it gives the
    // exponential of the clamped argument.
    const double clamped = std::min(std::max(x, -708.0), 709.0);
    EXPECT_NEAR(review_exp(x) / std::exp(clamped), 1.0, 4e-15) << x;
  }
  for (const double x : {0.0, 1.0, -1.0, 0.5 * std::log(2.0), 1e-300, -1e-300}) {
    EXPECT_NEAR(review_exp(x) / std::exp(x), 1.0, 4e-15) << x;
  }
  // NaN passes through; −infinity gives a positive value and +infinity a finite one, in line with
  // the clamp.
  EXPECT_TRUE(std::isnan(review_exp(std::nan(""))));
  EXPECT_GT(review_exp(-std::numeric_limits<double>::infinity()), 0.0);
  EXPECT_TRUE(std::isfinite(review_exp(std::numeric_limits<double>::infinity())));
}

TEST(ReviewKernels, VectorLanesGiveTheBitsOfOneValue) {
  // 37 values: every vector width leaves a remainder done one at a time.
  std::vector<double> eta, signal;
  for (int i = 0; i < 37; ++i) {
    eta.push_back(-8.0 + 0.41 * i);
    signal.push_back(100.0 * std::sin(i) + 50.0);
  }
  std::vector<double> predicted(37), residual(37), magnitude(37), terms(37);
  // signal_residuals gives the prediction exp(eta), the residual signal minus prediction and its
  // magnitude; geman_mcclure_terms gives signal·u²/(1+u²) with u = residual/3.5.
  signal_residuals(eta.data(), signal.data(), predicted.data(), residual.data(), magnitude.data(), 37);
  geman_mcclure_terms(residual.data(), signal.data(), 3.5, terms.data(), 37);
  for (int i = 0; i < 37; ++i) {
    const double p = review_exp(eta[i]);
    // Exact equality: every lane and the one-at-a-time tail must give the bits of a single
    // review_exp call.
    EXPECT_EQ(predicted[i], p) << i;
    EXPECT_EQ(residual[i], signal[i] - p) << i;
    EXPECT_EQ(magnitude[i], std::abs(signal[i] - p)) << i;
    const double u = residual[i] / 3.5;
    EXPECT_EQ(terms[i], signal[i] * (u * u / (1.0 + u * u))) << i;
  }
}

}  // namespace
}  // namespace orvane
