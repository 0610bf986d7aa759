// The SHORE microstructure scalars on hand-made coefficient vectors, and the
// maps' unit scaling, outlier rejection, statistics and notes.
#include <cmath>
#include <limits>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "shore/microstructure_maps.hpp"
#include "shore/microstructure.hpp"
#include "tul/numbers.hpp"

namespace orvane {
namespace {

using tul::kPi;
// Shared NaN used to build bad coefficients, axes and ζ values.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The coefficients of E(q) = exp(−q²/(2ζ)), a Gaussian with E0 = 1: only
// the (0, 0, 0) function, scaled so that it is 1 at q = 0.
std::vector<double> gaussian(const ShoreBasis& basis) {
  std::vector<double> c(basis.size(), 0.0);
  // Only ζ varies here, so the coefficient grows as ζ^0.75; every other coefficient stays zero.
  c[0] = std::sqrt(gamma(1.5) * std::pow(basis.zeta, 1.5) / 2.0) / 0.28209479177387814;
  return c;
}

// The blocks must tile the coefficients with no gap, and each block holds one (n, l) pair with m
// running from −l to l; an l = 2 block has 5 entries with m = −2 … 2.
TEST(ShoreBlockLayout, BlocksFollowTheBasisOrder) {
  for (std::uint32_t order : {0u, 1u, 4u, 6u, 9u}) {
    const ShoreBasis basis = shore_basis_new(order, 700.0);
    const ShoreBlockLayout layout = shore_block_layout(basis);
    EXPECT_EQ(layout.coefficient_count, basis.size());
    std::uint64_t next = 0;
    for (const ShoreBlock& block : layout.blocks) {
      // ASSERT stops at the first gap, because the index checks that follow would be misaligned
      // after it.
      ASSERT_EQ(block.first, next);
      EXPECT_EQ(block.size, 2 * block.l + 1);
      for (std::uint64_t k = 0; k < block.size; ++k) {
        const ShoreIndex& index = basis.indices[block.first + k];
        EXPECT_EQ(index.n, block.n);
        EXPECT_EQ(index.l, block.l);
        EXPECT_EQ(index.m, static_cast<std::int32_t>(k) - static_cast<std::int32_t>(block.l));
      }
      next += block.size;
    }
    EXPECT_EQ(next, basis.size());
  }
}

TEST(ShoreMomentSeries, MatchesTheHypergeometricSum) {
  // 2F1(−n, 5/2; 3/2; 2) summed term by term with exact binomials.
  for (std::uint32_t n = 0; n <= 12; ++n) {
    double sum = 0.0;
    // Updated as C(n, k+1) = C(n, k)·(n − k)/(k + 1); at k = n it becomes 0, after the last use.
    double binomial = 1.0;  // C(n, k)
    for (std::uint32_t k = 0; k <= n; ++k) {
      double rising = 1.0;
      // rising is the ratio of Pochhammer symbols (5/2)_k/(3/2)_k; for k = 2 it is
      // (2.5·3.5)/(1.5·2.5) ≈ 2.333.
      for (std::uint32_t j = 0; j < k; ++j) rising *= (2.5 + j) / (1.5 + j);
      // For a = −n, (−n)_k/k! equals (−1)^k C(n, k), which gives this term with z = 2 contributing
      // 2^k.
      sum += (k % 2 == 0 ? 1.0 : -1.0) * binomial * rising * std::pow(2.0, k);
      binomial = binomial * (n - k) / (k + 1);
    }
    // The tolerance is relative, with a floor of 1, so sums near zero are held to 1e-9 absolute.
    EXPECT_NEAR(shore_moment_series(n), sum, 1e-9 * std::max(1.0, std::fabs(sum))) << n;
  }
  EXPECT_EQ(shore_moment_series(0), 1.0);
  // For n = 1 the series is 1 − 2·2.5/1.5 = 1 − 10/3 ≈ −2.333, and it must match exactly.
  EXPECT_EQ(shore_moment_series(1), 1.0 - 2.0 * 2.5 / 1.5);
}

// For a pure Gaussian each scalar has a closed form in ζ; with ζ = 450, RTAP is 2πζ ≈ 2827.4 and
// RTOP is that value to the power 1.5.
TEST(ShoreScalars, GaussianClosedForms) {
  const ShoreBasis basis = shore_basis_new(6, 450.0);
  const ShoreBlockLayout layout = shore_block_layout(basis);
  const std::vector<double> c = gaussian(basis);
  const double z = basis.zeta;
  EXPECT_NEAR(shore_e0(c, layout), 1.0, 1e-14);
  EXPECT_NEAR(shore_rtop(c, layout), std::pow(2.0 * kPi * z, 1.5), 1e-12 * std::pow(2.0 * kPi * z, 1.5));
  EXPECT_NEAR(shore_rtap(c, layout, {0.3, -0.2, 0.9}), 2.0 * kPi * z, 1e-12 * 2.0 * kPi * z);
  EXPECT_NEAR(shore_rtpp(c, layout, {0.3, -0.2, 0.9}), std::sqrt(2.0 * kPi * z), 1e-12 * std::sqrt(z));
  EXPECT_NEAR(shore_msd(c, layout), 3.0 / (4.0 * kPi * kPi * z), 1e-12 / z);
  const double qiv = 1.0 / (6.0 * std::sqrt(2.0) * std::pow(kPi, 1.5) * std::pow(z, 2.5));
  EXPECT_NEAR(shore_qiv(c, layout), qiv, 1e-12 * qiv);
  // Only the first coefficient is nonzero, so the non-Gaussianity must come out exactly zero, not
  // merely small.
  EXPECT_EQ(shore_ng(c, layout), 0.0);
}

// With every coefficient zero, E0 comes out as a plain 0 while each other scalar is NaN.
TEST(ShoreScalars, AllZeroCoefficientsGiveNaN) {
  const ShoreBasis basis = shore_basis_new(4, 700.0);
  const ShoreBlockLayout layout = shore_block_layout(basis);
  const std::vector<double> c(basis.size(), 0.0);
  EXPECT_EQ(shore_e0(c, layout), 0.0);
  EXPECT_TRUE(std::isnan(shore_rtop(c, layout)));
  EXPECT_TRUE(std::isnan(shore_rtap(c, layout, {0, 0, 1})));
  EXPECT_TRUE(std::isnan(shore_rtpp(c, layout, {0, 0, 1})));
  EXPECT_TRUE(std::isnan(shore_msd(c, layout)));
  EXPECT_TRUE(std::isnan(shore_qiv(c, layout)));
  EXPECT_TRUE(std::isnan(shore_ng(c, layout)));
}

TEST(ShoreScalars, AxisOnlyMattersByItsDirection) {
  const ShoreBasis basis = shore_basis_new(4, 700.0);
  const ShoreBlockLayout layout = shore_block_layout(basis);
  std::vector<double> c = gaussian(basis);
  // Small fixed perturbations make the Gaussian anisotropic, so the axis matters; for k = 1 the
  // coefficient is 0.05·sin 3 ≈ 0.0071 times c[0].
  for (std::size_t k = 1; k < c.size(); ++k) c[k] = 0.05 * c[0] * std::sin(3.0 * k);
  // Doubling the axis length must give the same bits, not just close values.
  EXPECT_EQ(shore_rtap(c, layout, {0, 0, 2}), shore_rtap(c, layout, {0, 0, 1}));
  EXPECT_EQ(shore_rtpp(c, layout, {0, 0, 2}), shore_rtpp(c, layout, {0, 0, 1}));
  // Opposite axes describe the same line and plane.
  const double along_z = shore_rtap(c, layout, {0, 0, 1});
  EXPECT_GT(along_z, 0.0);
  EXPECT_NEAR(shore_rtap(c, layout, {0, 0, -1}), along_z, 1e-9 * along_z);
  EXPECT_NEAR(shore_rtpp(c, layout, {0.2, -1, 0.5}), shore_rtpp(c, layout, {-0.2, 1, -0.5}),
              1e-9 * shore_rtpp(c, layout, {0.2, -1, 0.5}));
  // A zero axis, a NaN component, components whose squared length overflows a double, and an
  // infinite component all count as having no direction.
  for (const Axis3& bad : {Axis3{0, 0, 0}, Axis3{kNaN, 0, 1}, Axis3{1e200, 1e200, 0},
                           Axis3{std::numeric_limits<double>::infinity(), 0, 0}}) {
    EXPECT_TRUE(std::isnan(shore_rtap(c, layout, bad)));
    EXPECT_TRUE(std::isnan(shore_rtpp(c, layout, bad)));
  }
}

TEST(ShoreScalars, RadialOrderZeroHasNoNonGaussianity) {
  const ShoreBasis basis = shore_basis_new(0, 700.0);
  const ShoreBlockLayout layout = shore_block_layout(basis);
  // With one coefficient there is nothing beyond the Gaussian part, whatever its sign.
  EXPECT_EQ(shore_ng(std::vector<double>{3.0}, layout), 0.0);
  EXPECT_EQ(shore_ng(std::vector<double>{-3.0}, layout), 0.0);
}

// A NaN in an angular coefficient must leave RTOP, MSD and QIV unchanged bit for bit, while NG,
// RTAP and RTPP come out as 0; a NaN in c[0] does spoil RTOP and NG.
TEST(ShoreScalars, NaNAngularCoefficientLeavesRadialScalars) {
  const ShoreBasis basis = shore_basis_new(4, 700.0);
  const ShoreBlockLayout layout = shore_block_layout(basis);
  std::vector<double> c = gaussian(basis);
  c[3] = 0.1 * c[0];  // (n, l, m) = (2, 0, 0)
  const double rtop = shore_rtop(c, layout);
  const double msd = shore_msd(c, layout);
  const double qiv = shore_qiv(c, layout);
  c[5] = kNaN;  // (2, 2, 0)
  EXPECT_EQ(shore_rtop(c, layout), rtop);
  EXPECT_EQ(shore_msd(c, layout), msd);
  EXPECT_EQ(shore_qiv(c, layout), qiv);
  EXPECT_EQ(shore_ng(c, layout), 0.0);
  EXPECT_EQ(shore_rtap(c, layout, {0, 0, 1}), 0.0);
  EXPECT_EQ(shore_rtpp(c, layout, {0, 0, 1}), 0.0);
  c[5] = 0.0;
  c[0] = kNaN;
  EXPECT_TRUE(std::isnan(shore_rtop(c, layout)));
  EXPECT_TRUE(std::isnan(shore_ng(c, layout)));
}

TEST(ShoreScalars, NegativeE0IsStillEvaluated) {
  const ShoreBasis basis = shore_basis_new(2, 700.0);
  const ShoreBlockLayout layout = shore_block_layout(basis);
  std::vector<double> c = gaussian(basis);
  for (double& v : c) v = -v;
  EXPECT_LT(shore_e0(c, layout), 0.0);
  // The normalised vector is the Gaussian again.
  EXPECT_NEAR(shore_rtop(c, layout), std::pow(2.0 * kPi * 700.0, 1.5), 1e-6);
  EXPECT_EQ(shore_ng(c, layout), 0.0);
  // Only the (1, 0, 0) function, of either sign: E0 is usable, but the
  // RTOP sum is negative (clamped to 0) and so is the QIV denominator.
  for (double sign : {1.0, -1.0}) {
    std::vector<double> only_first(basis.size(), 0.0);
    only_first[1] = sign;
    // The product is positive only if E0 takes the sign of the lone coefficient.
    EXPECT_EQ(sign * shore_e0(only_first, layout) > 0.0, true);
    EXPECT_EQ(shore_rtop(only_first, layout), 0.0);
    EXPECT_TRUE(std::isnan(shore_qiv(only_first, layout)));
    // MSD stays positive even though RTOP is clamped to 0 and QIV is NaN for the same vector.
    EXPECT_GT(shore_msd(only_first, layout), 0.0);
  }
}

TEST(ShoreScalars, NonPositiveZetaGivesNaN) {
  for (double zeta : {0.0, -5.0, kNaN}) {
    const ShoreBasis basis = shore_basis_new(2, zeta);
    const ShoreBlockLayout layout = shore_block_layout(basis);
    // All coefficients are 1, so only ζ can cause the NaNs.
    const std::vector<double> c(basis.size(), 1.0);
    EXPECT_TRUE(std::isnan(shore_rtop(c, layout))) << zeta;
    EXPECT_TRUE(std::isnan(shore_msd(c, layout))) << zeta;
    EXPECT_TRUE(std::isnan(shore_qiv(c, layout))) << zeta;
    EXPECT_TRUE(std::isnan(shore_ng(c, layout))) << zeta;
    EXPECT_TRUE(std::isnan(shore_rtap(c, layout, {0, 0, 1}))) << zeta;
  }
}

TEST(MicrostructureMaps, EmptyVoxelListWithNotes) {
  const ShoreBasis basis = shore_basis_new(2, 700.0);
  // The coefficient array has one voxel, but the voxel list passed below is empty, so n_voxels
  // must be 0.
  NdArray<float, 4> coefficients(Shape<4>{1, 1, 1, basis.size()});
  MicrostructureOptions options;
  options.outlier_factor = 10.0f;
  std::ostringstream notes;
  const MicrostructureMaps maps =
      microstructure_maps(basis, StridedView<float, 4>(coefficients), {}, std::nullopt, options, notes);
  EXPECT_EQ(maps.n_voxels, 0u);
  EXPECT_TRUE(maps.rtop.empty() && maps.ng.empty());
  // With outlier_factor set, an outlier report must exist even though no voxel was evaluated.
  ASSERT_TRUE(maps.outliers);
  for (const auto& [name, stats] : maps.outliers->scalars) {
    EXPECT_EQ(stats.finite_count_before, 0u);
    EXPECT_FALSE(stats.threshold || stats.p99) << name;
  }
  for (const auto& [name, stats] : maps.display) EXPECT_FALSE(stats.min || stats.suggested_max) << name;
  // The notes are six rejection lines and then six display lines, each set in the fixed order
  // rtop, rtap, rtpp, msd, qiv, ng.
  std::string expected;
  const char* names[] = {"rtop", "rtap", "rtpp", "msd", "qiv", "ng"};
  for (const char* name : names)
    expected += std::string("[microstructure] ") + name +
                ": no finite values (e.g. RTAP/RTPP without peaks); skipped rejection\n";
  for (const char* name : names)
    expected += std::string("[microstructure] ") + name + ": no finite values (e.g. RTAP/RTPP without peaks)\n";
  EXPECT_EQ(notes.str(), expected);

  // quiet must suppress every note, including the no-finite-values ones.
  options.quiet = true;
  std::ostringstream silent;
  microstructure_maps(basis, StridedView<float, 4>(coefficients), {}, std::nullopt, options, silent);
  EXPECT_EQ(silent.str(), "");
}

}  // namespace
}  // namespace orvane
