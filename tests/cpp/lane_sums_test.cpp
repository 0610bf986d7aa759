// Normal sums formed in vector lanes, then solved lane by lane, give the
// one-voxel weighted solve of each voxel bit for bit, whatever the lane
// width, the volume count (even or odd) and the neighbours' weights.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "dti/design_matrix.hpp"
#include "dti/lane_reweight.hpp"
#include "dti/lane_sums.hpp"

namespace orvane {
namespace {

// memcmp compares the raw bytes, so +0.0 and -0.0 count as different and two NaNs match only with
// identical payloads; this is stricter than ==, which fails on every NaN.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The same bits, or NaN on both sides (which NaN an operation passes on
// depends on how the compiler orders its operands; a NaN sum fails the
// voxel's solve whatever its bits).
bool same_value(double a, double b) { return same_bits(a, b) || (std::isnan(a) && std::isnan(b)); }

// Each lane's sums, copied out of the interleaved arrays and solved alone, must match
// solve_weighted_normal_equations run on that lane's own data: the same success or failure, and
// the same bits in every parameter.
TEST(LaneSums, SolveLikeTheOneVoxelSums) {
  std::mt19937_64 rng(21);
  std::normal_distribution<double> normal(0.0, 1.0);
  // These counts mix odd and even values, and 33 and 65 fall one past 32 and 64.
  for (std::size_t n : {std::size_t{7}, std::size_t{8}, std::size_t{33}, std::size_t{64}, std::size_t{65}}) {
    std::vector<double> bvals(n);
    std::vector<Vec3> bvecs(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Every seventh volume (i = 0, 7, 14 …) gets b = 0, and the others cycle through 1000, 2000
      // and 3000 by i % 3; for example, i = 4 gives 1000 + 1000·1 = 2000.
      bvals[i] = i % 7 == 0 ? 0.0 : 1000.0 + 1000.0 * static_cast<double>(i % 3);
      bvecs[i] = {normal(rng), normal(rng), normal(rng)};
    }
    const DesignMatrix design = dti_design_matrix(bvals, bvecs);
    for (std::size_t width : {std::size_t{2}, std::size_t{4}, std::size_t{8}}) {
      // Widths above solve_lane_width() are skipped, so only the widths the build supports are
      // checked.
      if (width > solve_lane_width()) continue;
      std::size_t solved = 0;
      for (int trial = 0; trial < 300; ++trial) {
        // Inputs and outputs are interleaved by lane: volume i of lane l sits at i * width + l,
        // and sum s of lane l at s * width + l, which is how the unpacking below reads them.
        std::vector<double> y(n * width), w(n * width), lower(kNormalSums * width), rhs(kTensorColumns * width);
        for (double& v : y) v = 6.0 + normal(rng);
        for (double& v : w) {
          // pick runs from 0 to 49, so roughly one weight in 50 is zero and one in 50 is NaN; the
          // rest are exp(4·N(0,1)), spread over many orders of magnitude (a draw of 1.5 gives
          // exp(6) ≈ 403).
          const auto pick = rng() % 50;
          v = pick == 0 ? 0.0 : pick == 1 ? std::numeric_limits<double>::quiet_NaN() : std::exp(4.0 * normal(rng));
        }
        weighted_normal_sums_lanes(width, design, y.data(), w.data(), lower.data(), rhs.data());
        for (std::size_t l = 0; l < width; ++l) {
          std::vector<double> yl(n), wl(n), lower_l(kNormalSums), rhs_l(kTensorColumns);
          for (std::size_t i = 0; i < n; ++i) {
            yl[i] = y[i * width + l];
            wl[i] = w[i * width + l];
          }
          for (std::size_t s = 0; s < kNormalSums; ++s) lower_l[s] = lower[s * width + l];
          for (std::size_t s = 0; s < kTensorColumns; ++s) rhs_l[s] = rhs[s * width + l];
          const auto lanes = solve_normal_sums(lower_l.data(), rhs_l.data());
          const auto alone = solve_weighted_normal_equations(design, yl, wl);
          // Zero, NaN or extreme weights can make a solve fail, and both routes must fail on the
          // same lanes.
          ASSERT_EQ(lanes.has_value(), alone.has_value()) << "n " << n << " width " << width << " lane " << l;
          if (!alone) continue;
          ++solved;
          for (Eigen::Index j = 0; j < 7; ++j) {
            ASSERT_TRUE(same_bits((*lanes)(j), (*alone)(j))) << "n " << n << " width " << width << " lane " << l;
          }
        }
      }
      // Guards against the random weights failing every solve, which would let the bit checks
      // above pass without comparing anything.
      EXPECT_GT(solved, 0u);
    }
  }
}

// Weights formed inside the first pass of the sums: the same weights, robust
// weights and sums as the reweighting and the sums one after the other.
TEST(LaneSums, ReweightingOnTheWayMatchesReweightingFirst) {
  std::mt19937_64 rng(22);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (std::size_t n : {std::size_t{7}, std::size_t{8}, std::size_t{65}}) {
    std::vector<double> bvals(n);
    std::vector<Vec3> bvecs(n);
    for (std::size_t i = 0; i < n; ++i) {
      bvals[i] = i % 7 == 0 ? 0.0 : 1000.0;
      bvecs[i] = {normal(rng), normal(rng), normal(rng)};
    }
    const DesignMatrix design = dti_design_matrix(bvals, bvecs);
    for (std::size_t width : {std::size_t{2}, std::size_t{4}, std::size_t{8}}) {
      if (width > solve_lane_width()) continue;
      for (int trial = 0; trial < 200; ++trial) {
        std::vector<double> y(n * width), residual(n * width), base(n * width), robust(n * width), w(n * width);
        std::vector<double> sigma2(width);
        for (double& v : y) v = 6.0 + normal(rng);
        // About one residual in 40 is infinite, so the weights for non-finite residuals are
        // compared too.
        for (double& v : residual) v = rng() % 40 == 0 ? std::numeric_limits<double>::infinity() : 0.1 * normal(rng);
        for (double& v : base) v = std::exp(8.0 + normal(rng));
        for (double& v : robust) v = std::abs(normal(rng));
        for (double& v : w) v = std::abs(normal(rng));
        // About one lane in ten gets sigma2 = 1e-20, far below the typical 0.01·|N(0,1)|.
        for (double& v : sigma2) v = rng() % 10 == 0 ? 1e-20 : 0.01 * std::abs(normal(rng));
        // update holds one bit per lane and is drawn from all 2^width masks; width 4 gives 0 to
        // 15.
        const std::uint32_t update = static_cast<std::uint32_t>(rng() % (std::uint64_t{1} << width));

        // Both routes write their results back into the robust and weight arrays, so the
        // step-by-step route works on copies and both routes start from the same values.
        std::vector<double> robust_first = robust, w_first = w, lower_first(kNormalSums * width),
                            rhs_first(kTensorColumns * width);
        lane_robust_weights(width, n, sigma2.data(), update, residual.data(), base.data(), robust_first.data(),
                            w_first.data());
        weighted_normal_sums_lanes(width, design, y.data(), w_first.data(), lower_first.data(), rhs_first.data());

        std::vector<double> lower(kNormalSums * width), rhs(kTensorColumns * width);
        reweighted_normal_sums_lanes(width, design, y.data(), residual.data(), base.data(), sigma2.data(), update,
                                     robust.data(), w.data(), lower.data(), rhs.data());
        // same_value is used here because which NaN comes out may differ between the two routes.
        for (std::size_t e = 0; e < n * width; ++e) {
          ASSERT_TRUE(same_value(robust[e], robust_first[e])) << "n " << n << " width " << width << " at " << e;
          ASSERT_TRUE(same_value(w[e], w_first[e])) << "n " << n << " width " << width << " at " << e;
        }
        for (std::size_t e = 0; e < kNormalSums * width; ++e) {
          ASSERT_TRUE(same_value(lower[e], lower_first[e])) << "n " << n << " width " << width << " sum " << e;
        }
        for (std::size_t e = 0; e < kTensorColumns * width; ++e) {
          ASSERT_TRUE(same_value(rhs[e], rhs_first[e])) << "n " << n << " width " << width << " rhs " << e;
        }
      }
    }
  }
}

}  // namespace
}  // namespace orvane
