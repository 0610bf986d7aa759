// The SHORE fit driver's own rules: the weight summary, the anchored path
// choice, and the shape of what a fit returns.
#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>

#include "shore/basis.hpp"
#include "shore/shore_fit.hpp"
#include "shore/shore_voxels.hpp"
#include "inputs/dwi_input.hpp"
#include "solver/alpha.hpp"
#include "solver/fista.hpp"
#include "solver/tikhonov.hpp"

namespace orvane {
namespace {

TEST(AlphaDistribution, NearestRankWithHalvesRoundedUp) {
  // Returns {median, 10th, 90th} at index round(p·(n − 1)) of the ascending order. An empty input
  // gives zeros.
  EXPECT_EQ(alpha_distribution_of(std::vector<double>{}), (std::array<double, 3>{0.0, 0.0, 0.0}));
  EXPECT_EQ(alpha_distribution_of(std::vector<double>{0.3}), (std::array<double, 3>{0.3, 0.3, 0.3}));
  // Two weights: round(0.5) = 1 gives the larger as median.
  EXPECT_EQ(alpha_distribution_of(std::vector<double>{0.7, 0.2}), (std::array<double, 3>{0.7, 0.2, 0.7}));
  // Ten: ranks round(4.5) = 5, round(0.9) = 1, round(8.1) = 8.
  const std::vector<double> ten{10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  // Sorted ascending 1..10: index 5 holds 6, index 1 holds 2, and index 8 holds 9.
  EXPECT_EQ(alpha_distribution_of(ten), (std::array<double, 3>{6, 2, 9}));
}

GradientTable shells(unsigned seed) {
  GradientTable t;
  // Seeded, so each seed always gives the same table.
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  for (int i = 0; i < 2; ++i) {
    // Two b = 0 volumes with zero gradients.
    t.bvals.push_back(0.0);
    t.bvecs.push_back({0.0, 0.0, 0.0});
  }
  for (int i = 0; i < 60; ++i) {
    Vec3 g{normal(rng), normal(rng), normal(rng)};
    const double len = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
    // Scales each direction to unit length.
    for (double& c : g) c /= len;
    // Cycles the 60 directions over the shells 1000, 2000 and 3000.
    t.bvals.push_back(1000.0 * (1 + i % 3));
    t.bvecs.push_back(g);
  }
  t.big_delta = 0.03;
  t.small_delta = 0.01;
  return t;
}

struct Problem {
  Eigen::MatrixXd design;
  std::vector<double> y;
};

// A smooth, decaying signal of the kind the fit sees.
Problem problem(unsigned seed) {
  // Uses the same seed as shells(seed), so the signal rows line up with the design rows.
  const GradientTable table = shells(seed);
  const ShoreBasis basis = shore_basis_new(4, 700.0);
  Problem p{shore_design_matrix(basis, table), {}};
  // A separate seed for the noise keeps it independent of the directions.
  std::mt19937 rng(seed + 1);
  std::normal_distribution<double> noise(0.0, 0.5);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const double b = table.bvals[i];
    const double g = table.bvecs[i][2];
    // Decay grows with b and with the z component of the direction, plus Gaussian noise of σ 0.5.
    p.y.push_back(100.0 * std::exp(-b * (0.0005 + 0.0012 * g * g)) + noise(rng));
  }
  return p;
}

Tikhonov ridge(const Eigen::MatrixXd& design, double lambda) {
  // Uses the same order-4, ζ 700 basis as problem(), so the penalty weights match the design's 29
  // columns.
  return tikhonov_new(design, shore_penalty_weights(shore_basis_new(4, 700.0)), lambda, lambda).value();
}

TEST(AnchoredPath, LargestWeightWithinTheSlack) {
  const Problem p = problem(3);
  const Tikhonov reference = ridge(p.design, 1e-8);
  // Eight weights on a log path with ratio 0.001, and a slack of 0.5 over the reference RSS.
  const AlphaStrategy::PathL2Anchored strategy{AlphaPath{8, 0.001}, 0.5};
  Fista solver = fista_new(p.design, 1.0, 2000, 1e-8, false);
  const AnchoredVoxelFit fit = resolve_with_l2_ref(strategy, solver, reference, p.design, p.y);

  const double r_ref = tikhonov_solve_with_residual(reference, p.design, p.y).residual_l2;
  EXPECT_EQ(fit.rss_ref, r_ref * r_ref);
  // A second solver with identical settings replays the path the strategy walked, which is what
  // makes the exact comparisons below possible.
  Fista again = fista_new(p.design, 1.0, 2000, 1e-8, false);
  const std::vector<double> weights = log_path(alpha_max(p.design, p.y), 8, 0.001);
  const std::vector<SolverVoxelFit> path = fista_path(again, p.design, p.y, weights);
  std::size_t expected = 0;
  while (path[expected].residual_l2 * path[expected].residual_l2 > 1.5 * fit.rss_ref) ++expected;
  ASSERT_GT(expected, 0u);  // the case must exercise the search
  EXPECT_EQ(fit.fit.alpha, weights[expected]);
  EXPECT_EQ(fit.fit.coefficients, path[expected].coefficients);
  EXPECT_EQ(fit.fit.residual_l2, path[expected].residual_l2);
  EXPECT_EQ(fit.fit.bic, lasso_bic(path[expected].coefficients, path[expected].residual_l2, p.y.size()));
}

TEST(AnchoredPath, WithoutSlackBeyondReachTheSmallestResidualWins) {
  const Problem p = problem(5);
  // An unregularised reference no lasso point can match within a few steps.
  const Tikhonov reference = ridge(p.design, 0.0);
  // Zero slack and only 3 FISTA iterations leave every path point above the reference RSS.
  const AlphaStrategy::PathL2Anchored strategy{AlphaPath{6, 0.01}, 0.0};
  Fista solver = fista_new(p.design, 1.0, 3, 1e-8, false);
  const AnchoredVoxelFit fit = resolve_with_l2_ref(strategy, solver, reference, p.design, p.y);
  Fista again = fista_new(p.design, 1.0, 3, 1e-8, false);
  const std::vector<double> weights = log_path(alpha_max(p.design, p.y), 6, 0.01);
  const std::vector<SolverVoxelFit> path = fista_path(again, p.design, p.y, weights);
  std::size_t best = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Confirms that no point meets the reference, so the fallback is what is being tested.
    ASSERT_GT(path[i].residual_l2 * path[i].residual_l2, fit.rss_ref);
    // The strict < keeps the earliest point on ties.
    if (path[i].residual_l2 < path[best].residual_l2) best = i;
  }
  EXPECT_EQ(fit.fit.alpha, weights[best]);
  EXPECT_EQ(fit.fit.residual_l2, path[best].residual_l2);
}

TEST(AnchoredPath, ZeroSignalIsTheZeroFit) {
  const Problem p = problem(7);
  const std::vector<double> zeros(p.y.size(), 0.0);
  Fista solver = fista_new(p.design, 1.0, 100, 1e-6, false);
  const AnchoredVoxelFit fit =
      resolve_with_l2_ref({AlphaPath{5, 0.01}, 0.05}, solver, ridge(p.design, 1e-8), p.design, zeros);
  // A zero signal must short-circuit to an all-zero fit with no iterations.
  EXPECT_EQ(fit.rss_ref, 0.0);
  EXPECT_EQ(fit.fit.coefficients, std::vector<double>(p.design.cols(), 0.0));
  EXPECT_EQ(fit.fit.alpha, 0.0);
  EXPECT_EQ(fit.fit.bic, 0.0);
  EXPECT_EQ(fit.fit.iterations, 0u);
}

DwiInput small_input() {
  GradientTable table = shells(11);
  const Problem p = problem(11);
  // A 2×1×2 volume. Only (0,0,0), with the full signal, and (1,0,1), with half of it, are filled
  // and masked in.
  NdArray<float, 4> data({2, 1, 2, table.size()});
  NdArray<bool, 3> mask({2, 1, 2});
  for (std::size_t v = 0; v < table.size(); ++v) {
    data(0, 0, 0, v) = static_cast<float>(p.y[v]);
    data(1, 0, 1, v) = static_cast<float>(0.5 * p.y[v]);
  }
  mask(0, 0, 0) = true;
  mask(1, 0, 1) = true;
  return assemble_dwi_input(std::move(data), std::move(mask), std::move(table));
}

TEST(FitShore, MapsPerFamily) {
  const DwiInput input = small_input();
  struct Case {
    ShoreRegularization regularization;
    // Kind codes: 1 for L1, 2 for L2 and 3 for non-negative. Voxels outside the mask read 0.
    std::uint8_t kind;
    bool l1_maps, rss_map, summary;
  } cases[] = {
      {{ShoreRegularization::L1{{AlphaStrategy::PathL2Anchored{AlphaPath{5, 0.001}, 0.05}}}}, 1, true, true, true},
      {{ShoreRegularization::L1{{AlphaStrategy::Fixed{1e-5}}}}, 1, true, false, false},
      {{ShoreRegularization::L2{}}, 2, false, false, false},
      {{ShoreRegularization::NonNeg{IclsConfig{}}}, 3, false, false, false},
  };
  for (const Case& c : cases) {
    ShoreFitOptions options;
    options.regularization = c.regularization;
    options.radial_order = 4;
    options.diagnostics = true;
    const ShoreFitResult fit = fit_shore(input, options).value();
    ASSERT_TRUE(fit.diagnostics);
    const ShoreDiagnostics& d = *fit.diagnostics;
    EXPECT_EQ(d.regularization_kind(0, 0, 0), c.kind);
    EXPECT_EQ(d.regularization_kind(1, 0, 1), c.kind);
    EXPECT_EQ(d.regularization_kind(0, 0, 1), 0);
    // Alpha and BIC maps exist only for L1. The RSS map and the alpha summary exist only for the
    // anchored path.
    EXPECT_EQ(d.alpha.has_value(), c.l1_maps);
    EXPECT_EQ(d.bic.has_value(), c.l1_maps);
    EXPECT_EQ(d.rss_l2.has_value(), c.rss_map);
    EXPECT_EQ(fit.alpha_distribution.has_value(), c.summary);
    EXPECT_GT(d.r2(0, 0, 0), 0.9f);
    // Order 4 gives 29 coefficients. Voxel (1,0,0) is outside the mask, so it stays all zero.
    EXPECT_EQ(fit.coefficients.shape(3), 29u);
    for (std::size_t k = 0; k < 29; ++k) EXPECT_EQ(fit.coefficients(1, 0, 0, k), 0.0f);
  }
}

}  // namespace
}  // namespace orvane
