// The lane solve gives, lane by lane and bit for bit, what the one-voxel
// solve gives for the same sums: the same coefficients, and no solution in
// exactly the lanes where the one-voxel solve has none, whatever the other
// lanes hold.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "dti/design_matrix.hpp"
#include "dti/lane_solve.hpp"
#include "dti/lane_sums.hpp"

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct System {
  std::array<double, kNormalSums> lower{};
  std::array<double, kTensorColumns> rhs{};
};

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Kinds of system, chosen to reach every branch of the factorisation: well
// conditioned and badly scaled positive definite matrices, rank-deficient
// ones whose pivots round to either side of zero, indefinite ones, NaN and
// infinite entries, zero and negative diagonals, and matrices of signed
// zeros and small integers whose update sums are exactly zero.
enum class Kind { Weighted, Scaled, Deficient, Indefinite, NonFinite, ZeroPivot, SignedZeros, Count };

class Systems {
 public:
  explicit Systems(std::uint64_t seed) : rng_(seed) {}

  System next(Kind kind) {
    switch (kind) {
      case Kind::Weighted: return weighted(7 + pick(30), 1.0, false);
      case Kind::Scaled: return weighted(7 + pick(30), 1000.0, false);
      case Kind::Deficient: return deficient();
      case Kind::Indefinite: return indefinite();
      case Kind::NonFinite: return non_finite();
      case Kind::ZeroPivot: return zero_pivot();
      case Kind::SignedZeros: return signed_zeros();
      case Kind::Count: break;
    }
    return {};
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  double normal() { return std::normal_distribution<double>(0.0, 1.0)(rng_); }
  double unit() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }

  // Sums of a random design of `rows` rows, with a column of ones and six
  // columns scaled by `scale` (as b-values scale the tensor columns),
  // weighted by positive weights; `repeat` copies a column into another.
  System weighted(int rows, double scale, bool repeat) {
    std::vector<std::array<double, 7>> a(static_cast<std::size_t>(rows));
    for (auto& row : a) {
      row[0] = 1.0;
      for (int j = 1; j < 7; ++j) row[static_cast<std::size_t>(j)] = scale * normal();
    }
    if (repeat) {
      const int from = pick(7), to = pick(7);
      const double factor = unit() < 0.5 ? 1.0 : 3.0 * unit();
      for (auto& row : a) row[static_cast<std::size_t>(to)] = factor * row[static_cast<std::size_t>(from)];
    }
    std::vector<double> w(a.size()), y(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      w[i] = std::exp(3.0 * normal());
      y[i] = 5.0 + normal();
    }
    System s;
    std::size_t e = 0;
    for (int c = 0; c < 7; ++c) {
      for (int r = c; r < 7; ++r, ++e) {
        double sum = 0.0;
        for (std::size_t i = 0; i < a.size(); ++i) sum += a[i][static_cast<std::size_t>(r)] * w[i] * a[i][static_cast<std::size_t>(c)];
        s.lower[e] = sum;
      }
    }
    for (int j = 0; j < 7; ++j) {
      double sum = 0.0;
      for (std::size_t i = 0; i < a.size(); ++i) sum += a[i][static_cast<std::size_t>(j)] * w[i] * y[i];
      s.rhs[static_cast<std::size_t>(j)] = sum;
    }
    return s;
  }

  // A column repeated (or fewer volumes than columns), then one
  // off-diagonal sum moved by a relative 1e-6 .. 1e-13: the pivots land on
  // both sides of zero.
  System deficient() {
    System s = weighted(1 + pick(10), std::pow(10.0, pick(5)), true);
    std::size_t e = static_cast<std::size_t>(pick(static_cast<int>(kNormalSums)));
    if (e == 0 || e == 7 || e == 13 || e == 18 || e == 22 || e == 25 || e == 27) ++e;
    s.lower[e] *= 1.0 + std::pow(10.0, -6 - pick(8)) * normal();
    return s;
  }

  System indefinite() {
    System s;
    for (double& v : s.lower) v = normal();
    for (double& v : s.rhs) v = normal();
    for (int d = 0, e = 0; d < 7; e += 7 - d, ++d) s.lower[static_cast<std::size_t>(e)] = std::abs(normal()) + 0.5 * pick(4);
    return s;
  }

  System non_finite() {
    System s = weighted(7 + pick(20), 1.0, false);
    static constexpr double kBad[] = {kNaN, kInf, -kInf, 1e308, -1e308};
    const int count = 1 + pick(3);
    for (int k = 0; k < count; ++k) {
      const double bad = kBad[pick(5)];
      if (pick(4) == 0) {
        s.rhs[static_cast<std::size_t>(pick(7))] = bad;
      } else {
        s.lower[static_cast<std::size_t>(pick(static_cast<int>(kNormalSums)))] = bad;
      }
    }
    return s;
  }

  System zero_pivot() {
    System s = weighted(7 + pick(20), 1.0, false);
    static constexpr int kDiagonal[] = {0, 7, 13, 18, 22, 25, 27};
    const std::size_t d = static_cast<std::size_t>(kDiagonal[pick(7)]);
    static constexpr double kValues[] = {0.0, -0.0, -1.0, 1e-300, -1e-300, 4.9e-324};
    s.lower[d] = kValues[pick(6)];
    if (pick(3) == 0) {
      for (double& v : s.lower) v = 0.0;
    }
    return s;
  }

  System signed_zeros() {
    static constexpr double kValues[] = {0.0, -0.0, 0.0, -0.0, 1.0, -1.0, 0.5, -2.0};
    System s;
    for (double& v : s.lower) v = kValues[pick(8)];
    for (double& v : s.rhs) v = kValues[pick(8)];
    for (int d = 0, e = 0; d < 7; e += 7 - d, ++d) s.lower[static_cast<std::size_t>(e)] = 4.0 + pick(8);
    return s;
  }

  std::mt19937_64 rng_;
};

// Solves `systems` in lanes of `width` and checks each against the
// one-voxel solve of the same sums; returns the number of lanes solved.
// Reports the first few differing lanes only.
std::size_t expect_lanes_match(std::size_t width, const std::vector<System>& systems) {
  std::size_t solved_count = 0, reported = 0;
  std::vector<double> lower(kNormalSums * width), rhs(kTensorColumns * width), beta(kTensorColumns * width);
  for (std::size_t first = 0; first + width <= systems.size(); first += width) {
    for (std::size_t l = 0; l < width; ++l) {
      const System& s = systems[first + l];
      for (std::size_t e = 0; e < kNormalSums; ++e) lower[e * width + l] = s.lower[e];
      for (std::size_t j = 0; j < kTensorColumns; ++j) rhs[j * width + l] = s.rhs[j];
    }
    const std::uint32_t mask = solve_normal_sums_lanes(width, lower.data(), rhs.data(), beta.data());
    EXPECT_EQ(mask >> width, 0u);
    for (std::size_t l = 0; l < width; ++l) {
      const System& s = systems[first + l];
      const auto alone = solve_normal_sums(s.lower.data(), s.rhs.data());
      const bool solved = ((mask >> l) & 1u) != 0;
      if (solved != alone.has_value()) {
        if (reported++ < 5) ADD_FAILURE() << "system " << first + l << ": solved " << solved << " alone " << !solved;
        continue;
      }
      if (!solved) continue;
      ++solved_count;
      for (std::size_t j = 0; j < kTensorColumns; ++j) {
        const double expected = (*alone)(static_cast<Eigen::Index>(j));
        if (!same_bits(beta[j * width + l], expected) && reported++ < 5) {
          ADD_FAILURE() << "system " << first + l << " coefficient " << j << ": " << beta[j * width + l]
                        << " against " << expected;
        }
      }
    }
  }
  return solved_count;
}

std::vector<std::size_t> widths() {
  std::vector<std::size_t> out;
  for (std::size_t w : {std::size_t{2}, std::size_t{4}, std::size_t{8}}) {
    if (w <= solve_lane_width()) out.push_back(w);
  }
  return out;
}

class LaneSolveKind : public ::testing::TestWithParam<Kind> {};

// Each kind alone, 24,000 systems (every lane width sees them all).
TEST_P(LaneSolveKind, EveryLaneMatchesTheOneVoxelSolve) {
  const Kind kind = GetParam();
  Systems source(1000 + static_cast<std::uint64_t>(kind));
  std::vector<System> systems;
  for (int i = 0; i < 24000; ++i) systems.push_back(source.next(kind));
  for (std::size_t width : widths()) {
    SCOPED_TRACE(width);
    const std::size_t solved = expect_lanes_match(width, systems);
    // Each kind must test what it is meant to: solutions, failures, or both.
    switch (kind) {
      case Kind::Weighted:
      case Kind::Scaled:
      case Kind::SignedZeros: EXPECT_GT(solved, systems.size() * 9 / 10); break;
      case Kind::Indefinite:
      case Kind::Deficient:
      case Kind::NonFinite:
      case Kind::ZeroPivot:
        EXPECT_GT(solved, 0u);
        EXPECT_LT(solved, systems.size());
        break;
      case Kind::Count: break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, LaneSolveKind,
                         ::testing::Values(Kind::Weighted, Kind::Scaled, Kind::Deficient, Kind::Indefinite,
                                           Kind::NonFinite, Kind::ZeroPivot, Kind::SignedZeros));

// Kinds mixed at random across the lanes, so that failing, NaN and
// solvable systems share a vector.
TEST(LaneSolve, MixedLanesDoNotAffectEachOther) {
  Systems source(77);
  std::mt19937_64 rng(78);
  std::vector<System> systems;
  for (int i = 0; i < 40000; ++i) {
    systems.push_back(source.next(static_cast<Kind>(rng() % static_cast<unsigned>(Kind::Count))));
  }
  for (std::size_t width : widths()) {
    SCOPED_TRACE(width);
    EXPECT_GT(expect_lanes_match(width, systems), systems.size() / 2);
  }
}

// The same system gives the same bits in every lane, beside lanes with
// nothing (idle: zero sums), NaN sums, or a negative pivot.
TEST(LaneSolve, ALaneIsIndependentOfItsNeighbours) {
  Systems source(5);
  const System good = source.next(Kind::Weighted);
  System idle;
  System nan_sums;
  nan_sums.lower.fill(kNaN);
  nan_sums.rhs.fill(kNaN);
  System negative = good;
  negative.lower[7] = -1.0;  // G(1,1)
  const auto alone = solve_normal_sums(good.lower.data(), good.rhs.data());
  ASSERT_TRUE(alone.has_value());
  ASSERT_FALSE(solve_normal_sums(negative.lower.data(), negative.rhs.data()).has_value());
  ASSERT_FALSE(solve_normal_sums(nan_sums.lower.data(), nan_sums.rhs.data()).has_value());
  for (std::size_t width : widths()) {
    for (const System* other : {&idle, &nan_sums, &negative}) {
      for (std::size_t at = 0; at < width; ++at) {
        std::vector<System> systems(width, *other);
        systems[at] = good;
        std::vector<double> lower(kNormalSums * width), rhs(kTensorColumns * width), beta(kTensorColumns * width);
        for (std::size_t l = 0; l < width; ++l) {
          for (std::size_t e = 0; e < kNormalSums; ++e) lower[e * width + l] = systems[l].lower[e];
          for (std::size_t j = 0; j < kTensorColumns; ++j) rhs[j * width + l] = systems[l].rhs[j];
        }
        const std::uint32_t mask = solve_normal_sums_lanes(width, lower.data(), rhs.data(), beta.data());
        // Idle lanes solve (their nudged diagonal is 1e-12); the others fail.
        const std::uint32_t all = (std::uint32_t{1} << width) - 1;
        EXPECT_EQ(mask, other == &idle ? all : std::uint32_t{1} << at) << "width " << width << " lane " << at;
        for (std::size_t j = 0; j < kTensorColumns; ++j) {
          EXPECT_TRUE(same_bits(beta[j * width + at], (*alone)(static_cast<Eigen::Index>(j))));
        }
      }
    }
  }
}

// A known solution: a diagonal system has no update sums, so each lane's
// coefficients are rhs_j / (d + 1e-12·d) up to the rounding of the root and
// the reciprocal.
TEST(LaneSolve, SolvesADiagonalSystem) {
  for (std::size_t width : widths()) {
    std::vector<double> lower(kNormalSums * width, 0.0), rhs(kTensorColumns * width), beta(kTensorColumns * width);
    for (std::size_t l = 0; l < width; ++l) {
      for (std::size_t d = 0, e = 0; d < 7; e += 7 - d, ++d) lower[e * width + l] = 4.0 * static_cast<double>(l + 1);
      for (std::size_t j = 0; j < 7; ++j) rhs[j * width + l] = static_cast<double>(j + 1);
    }
    ASSERT_EQ(solve_normal_sums_lanes(width, lower.data(), rhs.data(), beta.data()), (std::uint32_t{1} << width) - 1);
    for (std::size_t l = 0; l < width; ++l) {
      const double d = 4.0 * static_cast<double>(l + 1);
      for (std::size_t j = 0; j < 7; ++j) {
        const double expected = static_cast<double>(j + 1) / (d + 1e-12 * d);
        EXPECT_NEAR(beta[j * width + l], expected, 1e-15 * expected);
      }
    }
  }
}

TEST(LaneSolve, RejectsUnsupportedWidths) {
  std::vector<double> buffer(kNormalSums * 16, 1.0);
  EXPECT_ANY_THROW(solve_normal_sums_lanes(3, buffer.data(), buffer.data(), buffer.data()));
  EXPECT_ANY_THROW(solve_normal_sums_lanes(16, buffer.data(), buffer.data(), buffer.data()));
}

}  // namespace
}  // namespace orvane
