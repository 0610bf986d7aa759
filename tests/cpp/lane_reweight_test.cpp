// The lane reweighting gives, lane by lane and bit for bit, the one-voxel
// reweighting's residuals, magnitudes and weights, and leaves the lanes it
// is not asked to update untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "dti/design_matrix.hpp"
#include "dti/lane_reweight.hpp"
#include "dti/lane_sums.hpp"

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The same bits, or NaN on both sides: which NaN an operation passes on
// depends on the order of its operands, which the compiler may swap in a
// product, and a NaN residual or weight fails its voxel's fit whatever its
// bits.
bool same_value(double a, double b) {
  // Comparing bits keeps +0 and −0 apart, which == would treat as equal.
  return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

// Keeps only those of the widths 2, 4 and 8 that do not exceed solve_lane_width(), so the wider
// cases are skipped where the lanes are narrower.
std::vector<std::size_t> widths() {
  std::vector<std::size_t> out;
  for (std::size_t w : {std::size_t{2}, std::size_t{4}, std::size_t{8}}) {
    if (w <= solve_lane_width()) out.push_back(w);
  }
  return out;
}

// Every ninth row, starting at row 0, has b=0, and the others cycle 2000, 3000, 1000 by i % 3. The
// vectors are random normals and are not normalised.
DesignMatrix random_design(std::size_t n, std::mt19937_64& rng) {
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> bvals(n);
  std::vector<Vec3> bvecs(n);
  for (std::size_t i = 0; i < n; ++i) {
    bvals[i] = i % 9 == 0 ? 0.0 : 1000.0 * (1 + i % 3);
    bvecs[i] = {normal(rng), normal(rng), normal(rng)};
  }
  return dti_design_matrix(bvals, bvecs);
}

// Values that reach every branch: ordinary ones, both zeros (the residual of
// a perfect prediction may be −0, its magnitude must be +0), NaN and
// infinities.
double special_or(double value, std::mt19937_64& rng) {
  // Each of the five special values comes up once in sixteen draws; the other eleven outcomes keep
  // the ordinary value.
  switch (rng() % 16) {
    case 0: return 0.0;
    case 1: return -0.0;
    case 2: return kNaN;
    case 3: return kInf;
    case 4: return -kInf;
    default: return value;
  }
}

TEST(LaneReweight, ResidualsMatchTheOneVoxelPrediction) {
  std::mt19937_64 rng(3);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (std::size_t n : {std::size_t{7}, std::size_t{30}, std::size_t{65}}) {
    const DesignMatrix design = random_design(n, rng);
    for (std::size_t width : widths()) {
      for (int trial = 0; trial < 200; ++trial) {
        // Lanes are interleaved: row i of lane l is at i·width + l, and coefficient j of lane l is
        // at j·width + l.
        std::vector<double> beta(kTensorColumns * width), y(n * width);
        for (double& b : beta) b = special_or(1e-3 * normal(rng), rng);
        for (double& v : y) v = special_or(5.0 + normal(rng), rng);
        // Exact predictions in some lanes, so that residuals are ±0.
        if (trial % 3 == 0) {
          std::vector<double> p(n);
          TensorCoefficients c;
          for (std::size_t j = 0; j < kTensorColumns; ++j) c(static_cast<Eigen::Index>(j)) = beta[j * width];
          predict_log_signal(design, c, p);
          for (std::size_t i = 0; i < n; ++i) y[i * width] = p[i];
        }
        std::vector<double> residual(n * width), magnitude(n * width);
        const std::uint32_t with_nan =
            lane_residuals(width, design, beta.data(), y.data(), residual.data(), magnitude.data());
        for (std::size_t l = 0; l < width; ++l) {
          bool any_nan = false;
          for (std::size_t i = 0; i < n; ++i) any_nan = any_nan || std::isnan(residual[i * width + l]);
          EXPECT_EQ(((with_nan >> l) & 1u) != 0, any_nan) << "n " << n << " width " << width << " lane " << l;
          TensorCoefficients c;
          for (std::size_t j = 0; j < kTensorColumns; ++j) c(static_cast<Eigen::Index>(j)) = beta[j * width + l];
          std::vector<double> p(n);
          predict_log_signal(design, c, p);
          for (std::size_t i = 0; i < n; ++i) {
            const double r = y[i * width + l] - p[i];
            ASSERT_TRUE(same_value(residual[i * width + l], r)) << "n " << n << " width " << width << " lane " << l;
            // The magnitude must equal abs of the residual bit for bit, so a −0 residual has to
            // give a +0 magnitude.
            ASSERT_TRUE(same_value(magnitude[i * width + l], std::abs(r))) << "n " << n << " lane " << l << " i " << i;
          }
        }
      }
    }
  }
}

TEST(LaneReweight, RobustWeightsOnlyInTheChosenLanes) {
  std::mt19937_64 rng(4);
  std::normal_distribution<double> normal(0.0, 1.0);
  const std::size_t n = 33;
  for (std::size_t width : widths()) {
    for (int trial = 0; trial < 300; ++trial) {
      std::vector<double> sigma2(width), residual(n * width), base(n * width), robust(n * width), weight(n * width);
      for (double& s : sigma2) s = special_or(std::abs(normal(rng)), rng);
      for (double& r : residual) r = special_or(normal(rng), rng);
      for (double& b : base) b = special_or(1e4 * std::abs(normal(rng)), rng);
      for (double& h : robust) h = normal(rng);
      for (double& w : weight) w = normal(rng);
      const std::vector<double> robust_before = robust, weight_before = weight;
      // The update mask is random over the lane bits, so any subset of lanes, including none or
      // all, may be chosen.
      const std::uint32_t update = static_cast<std::uint32_t>(rng() % (std::uint64_t{1} << width));
      lane_robust_weights(width, n, sigma2.data(), update, residual.data(), base.data(), robust.data(),
                          weight.data());
      for (std::size_t l = 0; l < width; ++l) {
        const bool chosen = ((update >> l) & 1u) != 0;
        for (std::size_t i = 0; i < n; ++i) {
          const std::size_t at = i * width + l;
          const double r = residual[at], s2 = sigma2[l];
          // The reference robust weight is h = (σ² / (r² + σ²))². For example, r = 1 and σ² = 1
          // give a ratio of 0.5 and h = 0.25. The weight is h times the base, and lanes that are
          // not chosen keep their earlier values.
          const double ratio = s2 / (r * r + s2);
          const double h = ratio * ratio;
          ASSERT_TRUE(same_value(robust[at], chosen ? h : robust_before[at])) << "lane " << l << " i " << i;
          ASSERT_TRUE(same_value(weight[at], chosen ? h * base[at] : weight_before[at])) << "lane " << l << " i " << i;
        }
      }
    }
  }
}

// Each lane's median near its hint, against sorting: lanes whose answer is
// the hint, or the nearest value below or above it, are resolved with that
// answer's bits; lanes further away, or not asked for, are left alone.
TEST(LaneReweight, MediansNearTheHints) {
  std::mt19937_64 rng(5);
  for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{9}, std::size_t{65}}) {
    // k is the lower-middle index: n = 9 gives k = 4, n = 2 gives k = 1 and n = 1 gives k = 0.
    const std::size_t k = n / 2;
    for (std::size_t width : widths()) {
      std::size_t resolved_count = 0, unresolved_count = 0;
      for (int trial = 0; trial < 500; ++trial) {
        std::vector<double> magnitude(n * width);
        // Odd trials draw only from 0, 0.5, …, 2.5, which forces many ties; even trials draw from
        // 1000 steps of 0.5.
        const std::uint64_t spread = trial % 2 ? 6 : 1000;  // ties on odd trials
        for (double& m : magnitude) m = static_cast<double>(rng() % spread) * 0.5;
        std::vector<double> hints(width), answers(width, -1.0);
        std::vector<std::vector<double>> sorted(width);
        for (std::size_t l = 0; l < width; ++l) {
          for (std::size_t i = 0; i < n; ++i) sorted[l].push_back(magnitude[i * width + l]);
          std::sort(sorted[l].begin(), sorted[l].end());
          // The hint index lies within three places of k and is clipped to the range 0 .. n − 1.
          // The unsigned arithmetic never drops below zero because at most k is subtracted.
          const std::size_t at = std::min(n - 1, k + rng() % 4 - std::min<std::size_t>(k, rng() % 4));
          // One time in three the hint moves by 0.25, which falls strictly between values, so the
          // hint then equals none of them.
          hints[l] = sorted[l][at] + (rng() % 3 == 0 ? 0.25 : 0.0);
        }
        const std::uint32_t pending = static_cast<std::uint32_t>(rng() % (std::uint64_t{1} << width));
        const std::uint32_t resolved =
            lane_medians_near_hints(width, n, k, magnitude.data(), hints.data(), pending, answers.data());
        for (std::size_t l = 0; l < width; ++l) {
          const auto& v = sorted[l];
          const std::size_t below = static_cast<std::size_t>(std::lower_bound(v.begin(), v.end(), hints[l]) - v.begin());
          const std::size_t above = static_cast<std::size_t>(std::upper_bound(v.begin(), v.end(), hints[l]) - v.begin());
          // below counts the values under the hint and above counts those not over it. The answer
          // is near when the k-th value equals the hint, is the nearest value below it, or is the
          // nearest value above it. For example, with values {0, 0.5, 1}, k = 1 and hint 0.75,
          // below = above = 2 and k + 1 == below, so the answer is 0.5.
          const bool near = (k >= below && k < above) || k + 1 == below || k == above;
          const bool asked = ((pending >> l) & 1u) != 0, done = ((resolved >> l) & 1u) != 0;
          EXPECT_EQ(done, asked && near) << "n " << n << " width " << width << " lane " << l;
          if (done) {
            ++resolved_count;
            EXPECT_TRUE(same_value(answers[l], v[k])) << answers[l] << " against " << v[k];
          } else {
            ++unresolved_count;
            // Lanes left unresolved keep the −1 that was written before the call.
            EXPECT_EQ(answers[l], -1.0);
          }
        }
      }
      // Each width must see both resolved and unresolved lanes, so that both paths are tested.
      EXPECT_GT(resolved_count, 0u);
      EXPECT_GT(unresolved_count, 0u);
    }
  }
}

TEST(LaneReweight, RejectsUnsupportedWidths) {
  const DesignMatrix design(4);
  std::vector<double> buffer(64, 0.0);
  // Widths 3 and 16 are outside the 2, 4 and 8 the other tests use, and each call must throw.
  EXPECT_ANY_THROW(lane_residuals(3, design, buffer.data(), buffer.data(), buffer.data(), buffer.data()));
  EXPECT_ANY_THROW(lane_robust_weights(16, 2, buffer.data(), 1, buffer.data(), buffer.data(), buffer.data(),
                                       buffer.data()));
}

}  // namespace
}  // namespace orvane
