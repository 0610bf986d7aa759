// The SH evaluators: layout and edge cases of the tournier07 matrix, its
// fast row evaluator against the plain column recurrence, amplitude
// application, count rules, derivatives at the pole, and the change of basis.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "tul/descoteaux_sh.hpp"
#include "tul_test_support.hpp"
#include "tul/formats/dsistudio_odf8.hpp"
#include "tul/internal_failure.hpp"
#include "tul/mrtrix_sh.hpp"
#include "tul/sh_basis_evaluator.hpp"

namespace tul {
namespace {

using test::le_bytes;

// The degree-0 harmonic's constant, 1/(2√π). At the pole, the zonal term of even degree l equals
// this times √(2l+1). For example, degree 2 gives about 0.2821 × 2.236 ≈ 0.6308, as the pole test
// checks.
constexpr double kY00 = 0.282094791773878;

// Directions spread evenly over the sphere: three independent normal draws divided by their
// length. The same seed always gives the same list, so failures repeat. Each vector is rounded to
// float after dividing in double, so its length is 1 only to float precision.
std::vector<Direction> random_directions(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal;
  std::vector<Direction> out(n);
  for (auto& d : out) {
    const double x = normal(gen), y = normal(gen), z = normal(gen);
    const double len = std::sqrt(x * x + y * y + z * z);
    d = {static_cast<float>(x / len), static_cast<float>(y / len), static_cast<float>(z / len)};
  }
  return out;
}

// Standard-normal float coefficients from a fixed seed. Random series like these take negative
// values somewhere on the sphere, which the clamping tests rely on.
std::vector<float> random_coefficients(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal;
  std::vector<float> out(n);
  for (float& c : out) c = normal(gen);
  return out;
}

// Compares the bit patterns rather than the values. Under this test +0 and -0 differ and a NaN
// matches itself. This is needed wherever a test claims bit-for-bit agreement or a clamp to +0.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The matrix row written straight from the column recurrence, one
// normalized_legendre_column per order, as the layout defines it.
std::vector<float> reference_row(const Direction& dir, std::uint64_t lmax) {
  // The row has tournier07_coefficient_count(lmax) entries and is zero-filled. Only even degrees
  // are written, so for odd lmax the last degree's columns stay 0. Degree l is centred at index
  // l(l+1)/2: cosine terms sit at +m and sine terms at -m.
  std::vector<float> row(tournier07_coefficient_count(lmax), 0.0f);
  const double x = dir[0], y = dir[1], z = dir[2];
  // With no horizontal component (a pole or the zero vector) the azimuth is taken as 0, so the
  // cosine is 1 and the sine is 0. This avoids dividing by zero.
  const double rho = std::hypot(x, y);
  const double cp = rho > 0.0 ? x / rho : 1.0;
  const double sp = rho > 0.0 ? y / rho : 0.0;
  const std::vector<double> p0 = normalized_legendre_column(lmax, 0, z);
  // Zonal terms go to each centre. For example, degree 4 is centred at 4·5/2 = 10. The step of 2
  // skips odd degrees.
  for (std::uint64_t l = 0; l <= lmax; l += 2) row[l * (l + 1) / 2] = static_cast<float>(p0[l]);
  // cos(mφ) and sin(mφ) come from those of (m−1)φ by the angle-addition rule. The new sine must
  // use the old cosine, which is why the cosine is held in cn until the sine is updated.
  double c = 1.0, s = 0.0;
  for (std::uint64_t m = 1; m <= lmax; ++m) {
    const double cn = cp * c - sp * s;
    s = c * sp + s * cp;
    c = cn;
    const std::vector<double> p = normalized_legendre_column(lmax, m, z);
    // Starts at the lowest even degree not below m. For m = 3 the first degree is 4; for m = 2 it
    // is 2. Each order then fills only the even degrees that have that order.
    for (std::uint64_t l = m + (m & 1); l <= lmax; l += 2) {
      // The √2 factor scales every non-zonal real harmonic. The factor and the trigonometric value
      // are each rounded to float before they are multiplied in float. The bit-for-bit test below
      // holds only because the matrix evaluator forms the product the same way.
      const float a = static_cast<float>(p[l] * 1.4142135623730951);
      row[l * (l + 1) / 2 + m] = static_cast<float>(c) * a;
      row[l * (l + 1) / 2 - m] = a * static_cast<float>(s);
    }
  }
  return row;
}

// Checks the first entries of a column against closed forms at x = 0.3. The column has lmax+1
// entries indexed by degree. The degree-0 entry is compared exactly with the constant.
TEST(NormalizedLegendre, ClosedFormsAndZeros) {
  const double x = 0.3;
  const std::vector<double> p0 = normalized_legendre_column(4, 0, x);
  ASSERT_EQ(p0.size(), 5u);
  EXPECT_EQ(p0[0], kY00);
  EXPECT_NEAR(p0[1], kY00 * std::sqrt(3.0) * x, 1e-15);
  EXPECT_NEAR(p0[2], kY00 * std::sqrt(5.0) * 0.5 * (3 * x * x - 1), 1e-15);
  // P(1,1) = -sqrt(3/(8 pi)) sin t with the Condon-Shortley sign.
  const std::vector<double> p1 = normalized_legendre_column(3, 1, x);
  // Degrees below the order have no term and stay 0.
  EXPECT_EQ(p1[0], 0.0);
  EXPECT_NEAR(p1[1], -std::sqrt(3.0 / (8.0 * M_PI)) * std::sqrt(1 - x * x), 1e-15);
  // Off the unit interval every order above 0 is 0; order 0 is not tested.
  for (double v : normalized_legendre_column(6, 2, 1.0)) EXPECT_EQ(v, 0.0);
  for (double v : normalized_legendre_column(6, 3, -1.5)) EXPECT_EQ(v, 0.0);
  // The order-0 polynomial is still evaluated at 1.5, so its entries are not forced to 0.
  EXPECT_NE(normalized_legendre_column(2, 0, 1.5)[2], 0.0);
  // An order above the degree has no entries to fill.
  for (double v : normalized_legendre_column(2, 5, 0.1)) EXPECT_EQ(v, 0.0);
}

// At degree 0 there is one column, and every row holds the constant rounded to float, whatever the
// direction.
TEST(Tournier07Matrix, DegreeZeroIsConstant) {
  const auto dirs = random_directions(7, 1);
  const ShMatrix m = tournier07_basis_matrix(dirs, 0);
  ASSERT_EQ(m.rows(), 7);
  ASSERT_EQ(m.cols(), 1);
  for (Eigen::Index i = 0; i < m.rows(); ++i) EXPECT_EQ(m(i, 0), static_cast<float>(kY00));
}

// Degree 8 gives 9·10/2 = 45 columns. Every order above 0 carries a power of sin t, so at the pole
// only the centre of each even degree is nonzero.
TEST(Tournier07Matrix, PoleHasOnlyZonalTerms) {
  const Direction pole{0.0f, 0.0f, 1.0f};
  const ShMatrix m = tournier07_basis_matrix(std::span(&pole, 1), 8);
  ASSERT_EQ(m.cols(), 45);
  for (std::uint64_t l = 0; l <= 8; l += 2) {
    for (std::int64_t mm = -static_cast<std::int64_t>(l); mm <= static_cast<std::int64_t>(l); ++mm) {
      const float v = m(0, static_cast<Eigen::Index>(l * (l + 1) / 2) + mm);
      if (mm == 0) {
        EXPECT_NEAR(v, kY00 * std::sqrt(2.0 * l + 1.0), 1e-6);
      } else {
        EXPECT_EQ(v, 0.0f);
      }
    }
  }
}

TEST(Tournier07Matrix, NoAzimuthMeansAzimuthZero) {
  // With x = y = 0 the azimuth is 0; any positive x with y = 0 gives the
  // same cos and sin exactly.
  const std::vector<Direction> dirs{{0.0f, 0.0f, 0.6f}, {1e-30f, 0.0f, 0.6f}};
  // Bits are compared, so the tiny-x path must give a cosine of exactly 1 and a sine of exactly 0.
  // hypot(1e-30, 0) is exactly 1e-30, and dividing x by it gives exactly 1.
  const ShMatrix m = tournier07_basis_matrix(dirs, 6);
  for (Eigen::Index k = 0; k < m.cols(); ++k) EXPECT_TRUE(same_bits(m(0, k), m(1, k))) << k;
  // Along +x every sine column is 0.
  const Direction x_axis{1.0f, 0.0f, 0.0f};
  const ShMatrix mx = tournier07_basis_matrix(std::span(&x_axis, 1), 6);
  // Sine columns lie below each centre, at l(l+1)/2 − m.
  for (std::uint64_t l = 2; l <= 6; l += 2)
    for (std::uint64_t mm = 1; mm <= l; ++mm) EXPECT_EQ(mx(0, static_cast<Eigen::Index>(l * (l + 1) / 2 - mm)), 0.0f);
}

// Degree 3 has 10 columns. The even degrees 0 and 2 fill indices 0 to 5 with the same values as a
// degree-2 matrix. Degree 3 is odd and is never written, so indices 6 to 9 stay 0.
TEST(Tournier07Matrix, OddDegreeLeavesLastColumnsZero) {
  const auto dirs = random_directions(5, 2);
  const ShMatrix m3 = tournier07_basis_matrix(dirs, 3);
  const ShMatrix m2 = tournier07_basis_matrix(dirs, 2);
  ASSERT_EQ(m3.cols(), 10);
  for (Eigen::Index i = 0; i < 5; ++i) {
    for (Eigen::Index k = 0; k < 6; ++k) EXPECT_EQ(m3(i, k), m2(i, k));
    for (Eigen::Index k = 6; k < 10; ++k) EXPECT_EQ(m3(i, k), 0.0f);
  }
}

// Every row of the fast evaluator must match the reference row bit for bit, including the odd
// degrees 1 and 5. ASSERT stops at the first mismatch so one fault does not flood the output.
TEST(Tournier07Matrix, RowsEqualTheColumnRecurrenceBitForBit) {
  // 1500 directions take the parallel path; the poles and the equator too.
  auto dirs = random_directions(1500, 3);
  dirs.push_back({0.0f, 0.0f, 1.0f});
  dirs.push_back({0.0f, 0.0f, -1.0f});
  dirs.push_back({-0.6f, 0.8f, 0.0f});
  // The zero vector has no horizontal part and z = 0. Both evaluators must treat it with azimuth
  // 0, like the poles.
  dirs.push_back({0.0f, 0.0f, 0.0f});
  for (std::uint64_t lmax : {0u, 1u, 2u, 5u, 8u, 16u}) {
    const ShMatrix m = tournier07_basis_matrix(dirs, lmax);
    for (std::size_t i = 0; i < dirs.size(); ++i) {
      const std::vector<float> ref = reference_row(dirs[i], lmax);
      for (std::size_t k = 0; k < ref.size(); ++k) {
        ASSERT_TRUE(same_bits(m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(k)), ref[k]))
            << "lmax " << lmax << " row " << i << " column " << k;
      }
    }
  }
}

// Degree 4 needs 15 values per direction. One value short, for the whole matrix or for a single
// row, must be refused with an InternalFailure rather than written past the end.
TEST(Tournier07Matrix, IntoChecksItsStorage) {
  const auto dirs = random_directions(3, 4);
  std::vector<float> out(3 * 15 - 1);
  EXPECT_THROW(tournier07_basis_matrix_into(dirs, 4, out), InternalFailure);
  Tournier07RowEvaluator evaluator(4);
  std::vector<float> row(14);
  EXPECT_THROW(evaluator.row(dirs[0], row), InternalFailure);
}

// 75 directions cover whole blocks plus a partial tail. Each expected value is a float sum over
// the coefficients in increasing index order, clamped afterward. Only the same summation order
// gives the same bits.
TEST(ApplyShMatrix, SumsEachRowInIncreasingOrder) {
  const auto dirs = random_directions(75, 5);  // whole blocks and a tail
  const ShAmplitudeMatrix matrix = sh_amplitude_matrix(dirs, 8);
  EXPECT_EQ(matrix.n_coefficients(), 45u);
  EXPECT_EQ(matrix.n_directions(), 75u);
  // The default amplitude matrix clamps negative amplitudes.
  EXPECT_TRUE(matrix.clamp_negative());
  const std::vector<float> c = random_coefficients(45, 6);
  std::vector<float> out(75);
  apply_sh_matrix(matrix, c, out);
  for (std::size_t d = 0; d < 75; ++d) {
    float s = 0.0f;
    for (std::size_t k = 0; k < 45; ++k) s += matrix.basis()(static_cast<Eigen::Index>(d), static_cast<Eigen::Index>(k)) * c[k];
    // Written as !(s > 0) so that negative sums, -0 and NaN all become +0.
    if (!(s > 0.0f)) s = 0.0f;
    EXPECT_TRUE(same_bits(out[d], s)) << d;
  }
}

// A 4×1 basis times one coefficient probes each clamping case directly: a positive product, a
// negative product, -0 × 0.3 = -0, and NaN.
TEST(ApplyShMatrix, ClampsNegativeZeroAndNan) {
  ShMatrix basis(4, 1);
  basis << 1.0f, -1.0f, -0.0f, std::numeric_limits<float>::quiet_NaN();
  const float c[1] = {0.3f};
  float out[4];
  apply_sh_matrix(ShAmplitudeMatrix(basis, true), c, out);
  EXPECT_EQ(out[0], 0.3f);
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(same_bits(out[i], 0.0f)) << i;  // +0, not -0 or NaN
  // Without clamping, values pass through unchanged. The zero tolerance makes this an exact check
  // of -0.3, and the NaN survives.
  apply_sh_matrix(ShAmplitudeMatrix(basis, false), c, out);
  EXPECT_NEAR(out[1], -0.3f, 0.0f);
  EXPECT_TRUE(std::isnan(out[3]));
}

// Degree 2 needs 6 coefficients and this matrix has 3 directions. Five coefficients or four
// outputs must throw, not be truncated or padded.
TEST(ApplyShMatrix, LengthMismatchesAreInternalFailures) {
  const auto dirs = random_directions(3, 7);
  const ShAmplitudeMatrix matrix = sh_amplitude_matrix(dirs, 2);
  std::vector<float> c(6), out(3), short_c(5), long_out(4);
  EXPECT_THROW(apply_sh_matrix(matrix, short_c, out), InternalFailure);
  EXPECT_THROW(apply_sh_matrix(matrix, c, long_out), InternalFailure);
}

// Feasible counts are (l+1)(l+2)/2 for even l; for example, l = 12 gives 13·14/2 = 91. A count of
// 0 maps to degree 0. 2, 9, 16 and 44 lie between feasible counts and are refused.
TEST(MrtrixCounts, FeasibleAndRefused) {
  const std::uint64_t counts[] = {1, 6, 15, 28, 45, 91, 0};
  const std::uint64_t degrees[] = {0, 2, 4, 6, 8, 12, 0};
  for (int i = 0; i < 7; ++i) {
    const Result<std::uint64_t> l = mrtrix_order_from_count(counts[i]);
    ASSERT_TRUE(l.has_value()) << counts[i];
    EXPECT_EQ(*l, degrees[i]);
  }
  for (std::uint64_t n : {2u, 9u, 16u, 44u}) {
    const Result<std::uint64_t> l = mrtrix_order_from_count(n);
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(l.error().kind(), TulError::Kind::Format);
    // display() prefixes the message with "format error: ", which message() alone does not carry
    // (compare the refusal below).
    EXPECT_EQ(l.error().display(),
              "format error: coefficient count " + std::to_string(n) + " is not a feasible MRtrix SH cardinality");
  }
  const auto dirs = random_directions(2, 8);
  // 28 is the count for degree 6. The resulting matrix has 28 columns and clamps.
  EXPECT_FALSE(mrtrix_basis_from_count(dirs, 9).has_value());
  const Result<ShAmplitudeMatrix> m = mrtrix_basis_from_count(dirs, 28);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->basis().cols(), 28);
  EXPECT_TRUE(m->clamp_negative());
}

// Three rows of 15 coefficients (degree 4) are evaluated at 9 directions. Each row's amplitudes
// must be exactly those of applying the degree-4 matrix to that row, laid out row after row at r·9
// + d.
TEST(ShToAmplitudesMrtrix, RowsAreAppliedInOrderAndClamped) {
  const auto dirs = random_directions(9, 9);
  const std::vector<float> coefs = random_coefficients(3 * 15, 10);
  const Result<std::vector<float>> amps = sh_to_amplitudes_mrtrix(coefs, 3, dirs, 15);
  ASSERT_TRUE(amps.has_value());
  ASSERT_EQ(amps->size(), 27u);
  const ShAmplitudeMatrix matrix = sh_amplitude_matrix(dirs, 4);
  bool some_clamped = false;
  for (std::size_t r = 0; r < 3; ++r) {
    std::vector<float> expected(9);
    apply_sh_matrix(matrix, std::span(coefs).subspan(r * 15, 15), expected);
    for (std::size_t d = 0; d < 9; ++d) {
      EXPECT_TRUE(same_bits((*amps)[r * 9 + d], expected[d]));
      EXPECT_GE((*amps)[r * 9 + d], 0.0f);
      some_clamped = some_clamped || expected[d] == 0.0f;
    }
  }
  EXPECT_TRUE(some_clamped);  // random series go negative somewhere
  // An infeasible declared count is a recoverable format error. A coefficient span that does not
  // hold rows × count values (44 instead of 45) is an internal failure instead.
  const Result<std::vector<float>> refused = sh_to_amplitudes_mrtrix(coefs, 3, dirs, 16);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "coefficient count 16 is not a feasible MRtrix SH cardinality");
  EXPECT_THROW((void)sh_to_amplitudes_mrtrix(std::span(coefs).first(44), 3, dirs, 15), InternalFailure);
}

// A 4×4 affine with 2, 2, 2, 1 on its diagonal and no translation: a uniform voxel scaling with no
// rotation.
constexpr std::array<double, 16> kScaled = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1};

// A container of one row of masked voxels (no fixels) whose SH array
// "coefficients" holds `values` in rows of `ncols`; `configure` sets header
// fields on the writer before it is finished.
template <class F>
TulContainer sh_container(const std::vector<float>& values, std::uint64_t ncols, F&& configure,
                          const std::array<double, 16>& affine = kScaled) {
  // The row count comes from integer division, so any trailing partial row would be dropped. The
  // mask marks every voxel of the rows × 1 × 1 grid.
  const std::uint64_t rows = values.size() / ncols;
  TulStreamWriter writer = new_stream_writer(affine, {rows, 1, 1}, std::vector<std::uint8_t>(rows, 1));
  // One masked voxel per SH row, each with no fixels.
  for (std::uint64_t i = 0; i < rows; ++i) test::add_voxel(writer, 0);
  add_sh_array(writer, "coefficients", le_bytes(values), ncols, TulDtype::Float32);
  // The caller's header changes are applied after the array is added, so they can rename or
  // replace it before validation.
  configure(writer);
  Result<TulContainer> container = finish_stream(std::move(writer));
  // A container that fails validation stops the helper here, before any test uses it.
  require(container.has_value(), "test container did not validate");
  return std::move(container).value();
}

// The same container with its header left as written.
TulContainer sh_container(const std::vector<float>& values, std::uint64_t ncols) {
  return sh_container(values, ncols, [](TulStreamWriter&) {});
}

// Two rows of 28 coefficients (degree 6) give 321 amplitudes each, on the first 321 built-in ODF8
// vertices. The second row is checked against output offset 321 to confirm the row-after-row
// layout.
TEST(Odf8HemisphereAmplitudes, RowsOnTheFirstHalfOfTheSphere) {
  const std::vector<float> coefs = random_coefficients(2 * 28, 17);
  const Result<std::optional<std::vector<float>>> result = sh_amplitudes_on_hemisphere(sh_container(coefs, 28));
  ASSERT_TRUE(result.has_value() && result->has_value());
  const std::vector<float>* amps = &**result;
  ASSERT_EQ(amps->size(), 2u * 321u);
  const std::span<const SphereVertex> hemisphere = builtin_odf8_vertices().first(321);
  const ShAmplitudeMatrix matrix = sh_amplitude_matrix(hemisphere, 6);
  std::vector<float> expected(321);
  apply_sh_matrix(matrix, std::span(coefs).subspan(28, 28), expected);
  for (std::size_t d = 0; d < 321; ++d) EXPECT_TRUE(same_bits((*amps)[321 + d], expected[d]));
  const std::vector<float> odd(2 * 27);
  // A width of 27 is no feasible count, so the whole call fails rather than skipping rows.
  const auto refused = sh_amplitudes_on_hemisphere(sh_container(odd, 27));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "format error: coefficient count 27 is not a feasible MRtrix SH cardinality");
  // Another SH array name is not read.
  const TulContainer other = sh_container(coefs, 28, [&](TulStreamWriter& w) {
    // Copying the array under a new key and erasing the old key renames it. The result is then a
    // success holding no amplitudes, not an error.
    w.sh["fod"] = w.sh["coefficients"];
    w.sh.erase("coefficients");
  });
  const auto none = sh_amplitudes_on_hemisphere(other);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

// At θ = 0 the cross and φφ second derivatives are reported as exactly 0.
TEST(ShValueAndGradient, PoleRule) {
  const std::vector<float> c = random_coefficients(45, 11);
  const ShBasisSpec spec{ShBasisKind::Tournier07, false, false, 8};
  const ShSeriesDerivatives pole = sh_value_and_gradient(spec, c, 0.0, 0.7);
  EXPECT_EQ(pole.d_theta_phi, 0.0);
  EXPECT_EQ(pole.d_phi_phi, 0.0);
  // (1/sin t) df/dp tends to the undivided sum of B dP/dt at the pole:
  // extrapolate the closed form from just off the pole (Richardson, O(h^2)).
  const double h = 2e-4;
  const ShSeriesDerivatives near = sh_value_and_gradient(spec, c, h, 0.7);
  const ShSeriesDerivatives far = sh_value_and_gradient(spec, c, 2 * h, 0.7);
  // The tolerance is relative, with 1 added so it stays usable when the derivative is near 0.
  EXPECT_NEAR(pole.d_phi, 2 * near.d_phi - far.d_phi, 1e-4 * (1.0 + std::abs(pole.d_phi)));
  EXPECT_NEAR(pole.d_theta, 2 * near.d_theta - far.d_theta, 1e-4 * (1.0 + std::abs(pole.d_theta)));
  // The value equals the basis matrix product at the same direction.
  const Direction up{0.0f, 0.0f, 1.0f};
  const ShMatrix row = tournier07_basis_matrix(std::span(&up, 1), 8);
  double sum = 0.0;
  for (int k = 0; k < 45; ++k) sum += static_cast<double>(row(0, k)) * c[k];
  EXPECT_NEAR(pole.value, sum, 1e-5);
  // Degree 8 needs 45 coefficients; 44 must throw.
  EXPECT_THROW((void)sh_value_and_gradient(spec, std::span(c).first(44), 0.3, 0.2), InternalFailure);
}

TEST(ShValueAndGradient, ValueIsTheMatrixProductAtEveryDegree) {
  // Degrees past the stack scratch take the heap path.
  for (std::uint64_t lmax : {0u, 4u, 20u, 24u}) {
    const std::vector<float> c = random_coefficients(tournier07_coefficient_count(lmax), 18);
    const Direction dir = random_directions(1, 19)[0];
    const double theta = std::acos(static_cast<double>(dir[2]));
    const double phi = std::atan2(static_cast<double>(dir[1]), static_cast<double>(dir[0]));
    const ShMatrix row = tournier07_basis_matrix(std::span(&dir, 1), lmax);
    double sum = 0.0;
    for (std::size_t k = 0; k < c.size(); ++k) sum += static_cast<double>(row(0, static_cast<Eigen::Index>(k))) * c[k];
    const ShSeriesDerivatives d = sh_value_and_gradient({ShBasisKind::Tournier07, false, false, lmax}, c, theta, phi);
    // The tolerance grows with √(count), as float rounding in the basis row adds up over the
    // terms.
    EXPECT_NEAR(d.value, sum, 1e-5 * std::sqrt(static_cast<double>(c.size()))) << lmax;
  }
}

TEST(Tournier07AtUnit, TheValueAtAUnitVectorIsTheValueFromTheAngles) {
  // The ring probes and the climbs' chart take the value at a unit vector,
  // with the azimuth's multiples by recurrence: it must be the series' value
  // as the angles give it, but for rounding. Odd and even degrees, the heap
  // path past degree 20, the poles and the rim.
  std::size_t compared = 0;
  double worst = 0.0;
  for (std::uint64_t lmax = 0; lmax <= 24; ++lmax) {
    const std::vector<float> c = random_coefficients(tournier07_coefficient_count(lmax), 40 + lmax);
    double scale = 0.0;
    // The sum of |c| bounds the series' size at any point, so dividing by it makes the 1e-13 bound
    // relative.
    for (const float x : c) scale += std::fabs(static_cast<double>(x));
    // The two poles and two rim points come first; random points follow.
    std::vector<std::array<double, 3>> points = {{0.0, 0.0, 1.0}, {0.0, 0.0, -1.0}, {1.0, 0.0, 0.0}, {0.6, 0.8, 0.0}};
    for (const Direction& d : random_directions(500, 60 + lmax)) {
      // Renormalised in double, since the float directions are unit length only to float
      // precision.
      const double n = std::sqrt(double(d[0]) * d[0] + double(d[1]) * d[1] + double(d[2]) * d[2]);
      points.push_back({d[0] / n, d[1] / n, d[2] / n});
    }
    for (const auto& p : points) {
      const double alone = tournier07_value_at_unit(c, lmax, p);
      // θ is taken with atan2 of the horizontal length and z, which stays accurate near the poles
      // where acos would lose digits.
      const double theta = std::atan2(std::sqrt(p[0] * p[0] + p[1] * p[1]), p[2]), phi = std::atan2(p[1], p[0]);
      const double from_angles = tournier07_value_derivatives(c, lmax, theta, phi).value;
      ++compared;
      worst = std::max(worst, std::fabs(alone - from_angles) / scale);
    }
  }
  EXPECT_LT(worst, 1e-13) << "of " << compared;
}

TEST(Tournier07AtUnit, PointsSideBySideHaveTheBitsOfOnePointAtATime) {
  // A ring's points are evaluated several at a time; each must decide the
  // probe as it would alone. Every count from an empty list to several
  // blocks (a short last block fills its lanes with its last point), odd
  // and even degrees, the heap path past degree 20, the poles, a point a
  // rounding past the pole (its z squared is not below 1) and the rim.
  std::size_t compared = 0, differing = 0;
  // For each degree, prefixes of every length from 0 to 20, then in steps of 13 up to 85, are
  // evaluated together. Each result is compared bit for bit with the single-point call. That is
  // 505 comparisons per degree, 12625 in all.
  for (std::uint64_t lmax = 0; lmax <= 24; ++lmax) {
    const std::vector<float> c = random_coefficients(tournier07_coefficient_count(lmax), 140 + lmax);
    std::vector<std::array<double, 3>> points = {{0.0, 0.0, 1.0},   {0.0, 0.0, -1.0}, {1.0, 0.0, 0.0},
                                                 {0.6, 0.8, 0.0},   {0.0, 0.0, std::nextafter(1.0, 2.0)},
                                                 {1e-9, -1e-9, 1.0}, {-0.0, 0.0, -1.0}};
    for (const Direction& d : random_directions(90, 160 + lmax)) {
      const double n = std::sqrt(double(d[0]) * d[0] + double(d[1]) * d[1] + double(d[2]) * d[2]);
      points.push_back({d[0] / n, d[1] / n, d[2] / n});
    }
    for (std::size_t count = 0; count <= points.size(); count += count < 20 ? 1 : 13) {
      const std::span<const std::array<double, 3>> some(points.data(), count);
      // Prefilled with -1 so that any entry the batched call leaves unwritten shows up as
      // differing.
      std::vector<double> together(count, -1.0);
      tournier07_values_at_units(c, lmax, some, together);
      for (std::size_t k = 0; k < count; ++k) {
        const double alone = tournier07_value_at_unit(c, lmax, some[k]);
        ++compared;
        differing += std::memcmp(&alone, &together[k], sizeof(double)) != 0;
      }
    }
  }
  // Guards against the loop shrinking so far that the zero-difference check proves little.
  EXPECT_GT(compared, 10000u);
  EXPECT_EQ(differing, 0u) << "of " << compared;
}

// The reported sines and cosines must be the exact bits of std::sin and std::cos of the angles.
// Asking for them must leave every derivative bit-identical to the plain call.
TEST(Tournier07ValueDerivatives, TheTrigonometryItReportsHasTheBitsOfStdSinAndCos) {
  // A climb steps in the frame of these sines and cosines instead of taking
  // them again: its steps must be those it would take with its own.
  std::size_t differing = 0;
  for (std::uint64_t lmax : {0u, 1u, 2u, 8u, 16u, 24u}) {
    const std::vector<float> c = random_coefficients(tournier07_coefficient_count(lmax), 70 + lmax);
    for (const Direction& d : random_directions(300, 80 + lmax)) {
      const double theta = std::atan2(std::sqrt(double(d[0]) * d[0] + double(d[1]) * d[1]), double(d[2]));
      const double phi = std::atan2(double(d[1]), double(d[0]));
      PointTrigonometry trig;
      const ShSeriesDerivatives with = tournier07_value_derivatives(c, lmax, theta, phi, &trig);
      const ShSeriesDerivatives plain = tournier07_value_derivatives(c, lmax, theta, phi);
      const double expected[4] = {std::sin(theta), std::cos(theta), std::sin(phi), std::cos(phi)};
      const double got[4] = {trig.sin_theta, trig.cos_theta, trig.sin_phi, trig.cos_phi};
      differing += std::memcmp(expected, got, sizeof(got)) != 0;
      differing += std::memcmp(&with, &plain, sizeof(with)) != 0;
    }
  }
  EXPECT_EQ(differing, 0u);
}

TEST(ShValueAndGradient, DescoteauxDispatchMatchesTournierSeries) {
  // The same function in both conventions: descoteaux07 (l, -m) is
  // (-1)^m times tournier07 (l, +m), and (l, +m) is tournier07 (l, -m).
  const std::vector<float> t = random_coefficients(28, 12);
  std::vector<float> d(28);
  for (std::uint64_t l = 0; l <= 6; l += 2) {
    const std::size_t centre = l * (l + 1) / 2;
    d[centre] = t[centre];
    for (std::size_t m = 1; m <= l; ++m) {
      d[centre - m] = (m % 2 ? -1.0f : 1.0f) * t[centre + m];
      d[centre + m] = t[centre - m];
    }
  }
  const double theta = 1.1, phi = -2.3;
  const ShSeriesDerivatives a = sh_value_and_gradient({ShBasisKind::Tournier07, false, false, 6}, t, theta, phi);
  const ShSeriesDerivatives b = sh_value_and_gradient({ShBasisKind::Descoteaux07, false, false, 6}, d, theta, phi);
  const double s = std::sin(theta);
  EXPECT_NEAR(a.value, b.value, 1e-12);
  EXPECT_NEAR(a.d_theta, b.d_theta, 1e-6);
  EXPECT_NEAR(a.d_phi * s, b.d_phi, 1e-6);  // descoteaux07 phi derivatives are plain partials
  // Second derivatives carry more rounding, hence the wider tolerance.
  EXPECT_NEAR(a.d_theta_theta, b.d_theta_theta, 1e-4);
  EXPECT_NEAR(a.d_theta_phi * s, b.d_theta_phi, 1e-4);
  EXPECT_NEAR(a.d_phi_phi * s * s, b.d_phi_phi, 1e-4);
}

TEST(DescoteauxSh, LegendreTableAndRows) {
  // The table holds (lmax+1)² entries, row l and column m, at l·5 + m for degree 4. Entries with
  // an order above the degree are 0.
  const std::vector<double> q = descoteaux_legendre_table(4, 0.4);
  ASSERT_EQ(q.size(), 25u);
  EXPECT_EQ(q[0], 0.28209479177387814);
  // No Condon-Shortley sign: Q(1,1) = +sqrt(3/(8 pi)) sin t.
  EXPECT_NEAR(q[1 * 5 + 1], std::sqrt(3.0 / (8.0 * M_PI)) * std::sqrt(1 - 0.16), 1e-15);
  EXPECT_EQ(q[1 * 5 + 2], 0.0);
  // A symmetric degree-8 row has 45 terms; a full row has 9² = 81.
  EXPECT_EQ(descoteaux_basis_row(0.3, 0.2, 8, false, false).size(), 45u);
  EXPECT_EQ(descoteaux_basis_row(0.3, 0.2, 8, true, false).size(), 81u);
  // The legacy variant flips exactly the m < 0 terms of odd |m|.
  const std::vector<float> cur = descoteaux_basis_row(0.9, 0.4, 4, true, false);
  const std::vector<float> leg = descoteaux_basis_row(0.9, 0.4, 4, true, true);
  // The full layout runs over every degree, odd or even, and over m from −l to l, so k = l² + l +
  // m.
  for (std::int64_t l = 0, k = 0; l <= 4; ++l)
    for (std::int64_t m = -l; m <= l; ++m, ++k) {
      const float expected = (m < 0 && (-m) % 2 == 1) ? -cur[k] : cur[k];
      EXPECT_EQ(leg[k], expected) << l << " " << m;
    }
  // Directions need not be unit length.
  const std::vector<Direction> dirs{{0.3f, -0.4f, 0.5f}, {0.6f, -0.8f, 1.0f}};
  const ShMatrix m = sh2amp_cart(dirs, 6, false, true);
  for (Eigen::Index k = 0; k < m.cols(); ++k) EXPECT_NEAR(m(0, k), m(1, k), 1e-6);
  const std::vector<float> short_c(44);
  // 44 coefficients are too few for symmetric degree 8 (45), so the call throws.
  EXPECT_THROW((void)descoteaux_sh_value(short_c, descoteaux_legendre_table(8, 0.1), 0.0, 8, false, false),
               InternalFailure);
}

TEST(ComputeBMatrix, NamesAndErrors) {
  const auto dirs = random_directions(4, 13);
  // "MRtrix3" selects tournier07. isApprox with precision 0 demands equal values.
  const Result<ShMatrix> t = compute_b_matrix(dirs, 4, "MRtrix3", false);
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->isApprox(tournier07_basis_matrix(dirs, 4), 0.0f));
  const Result<ShMatrix> d = compute_b_matrix(dirs, 4, "descoteaux07_legacy", true);
  ASSERT_TRUE(d.has_value());
  // The full basis at degree 4 has 5² = 25 columns.
  EXPECT_EQ(d->cols(), 25);
  const Result<ShMatrix> full_t = compute_b_matrix(dirs, 4, "tournier07", true);
  ASSERT_FALSE(full_t.has_value());
  EXPECT_EQ(full_t.error().message(), "tournier07 is symmetric only; full_basis=true is not supported");
  // "descoteaux" without the 07 is not a known name.
  EXPECT_FALSE(compute_b_matrix(dirs, 4, "descoteaux", false).has_value());
}

// The 3×3 identity, stored row by row as Rotation3 is indexed below.
Rotation3 identity() { return {1, 0, 0, 0, 1, 0, 0, 0, 1}; }

TEST(ShReorientation, IdentityBetweenConventionsIsASignedPermutation) {
  const std::uint64_t lmax = 8;
  // With no rotation, the change of basis alone must be a signed permutation. Entry (i, j) maps
  // source coefficient j to target coefficient i, row-major over 45 columns.
  const Result<std::vector<double>> m = sh_reorientation_matrix(lmax, "tournier07", "descoteaux07", false, identity());
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->size(), 45u * 45u);
  std::vector<double> expected(45 * 45, 0.0);
  for (std::size_t l = 0; l <= lmax; l += 2) {
    const std::size_t c = l * (l + 1) / 2;
    expected[c * 45 + c] = 1.0;
    for (std::size_t mm = 1; mm <= l; ++mm) {
      // Target (l, −m) takes (−1)^m times source (l, +m), matching the coefficient mapping of the
      // dispatch test. Target (l, +m) takes source (l, −m).
      expected[(c - mm) * 45 + (c + mm)] = mm % 2 ? -1.0 : 1.0;
      expected[(c + mm) * 45 + (c - mm)] = 1.0;
    }
  }
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR((*m)[i], expected[i], 1e-5) << i;
}

// Whether every entry is 0 or ±1, with one ±1 in each row and column.
bool signed_permutation(const std::vector<double>& m, std::size_t n) {
  std::vector<int> per_column(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    int in_row = 0;
    for (std::size_t j = 0; j < n; ++j) {
      const double v = m[i * n + j];
      if (v != 0.0 && v != 1.0 && v != -1.0) return false;
      in_row += v != 0.0;
      per_column[j] += v != 0.0;
    }
    if (in_row != 1) return false;
  }
  return std::all_of(per_column.begin(), per_column.end(), [](int c) { return c == 1; });
}

// M c, evaluated at u, against the source series c evaluated at R u: the
// largest difference over a spread of directions, for random c.
double largest_misfit(const std::vector<double>& m, std::uint64_t lmax, const char* source, const char* target,
                      const Rotation3& r) {
  // u holds the test points. ru holds each point turned by r, with r read row-major.
  std::vector<Direction> u, ru;
  for (int j = 0; j < 200; ++j) {
    // z takes the midpoints of 200 equal bands of [−1, 1], and the azimuth advances by a fixed
    // step each point, spreading the points over the sphere.
    const double z = 1.0 - (2.0 * j + 1.0) / 200.0, rho = std::sqrt(1.0 - z * z), a = 2.399963229728653 * j;
    const double v[3] = {rho * std::cos(a), rho * std::sin(a), z};
    u.push_back({static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])});
    Direction w{};
    for (int i = 0; i < 3; ++i) w[i] = static_cast<float>(r[3 * i] * v[0] + r[3 * i + 1] * v[1] + r[3 * i + 2] * v[2]);
    ru.push_back(w);
  }
  // Both names must be valid: the Results are dereferenced without a check.
  const ShMatrix b_target = *compute_b_matrix(u, lmax, target, false);
  const ShMatrix b_source = *compute_b_matrix(ru, lmax, source, false);
  const auto n = static_cast<std::size_t>(b_target.cols());
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<double> c(n), mc(n, 0.0);
  for (double& v : c) v = uniform(rng);
  // mc = M c, with M read row-major.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) mc[i] += m[i * n + j] * c[j];
  }
  // At each point, the target series Mc at u is compared with the source series c at Ru. The worst
  // absolute difference is kept.
  double worst = 0.0;
  for (Eigen::Index p = 0; p < b_target.rows(); ++p) {
    double lhs = 0.0, rhs = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      lhs += b_target(p, static_cast<Eigen::Index>(j)) * mc[j];
      rhs += b_source(p, static_cast<Eigen::Index>(j)) * c[j];
    }
    worst = std::max(worst, std::abs(lhs - rhs));
  }
  return worst;
}

// Rotations that only flip the axes or swap x and y carry each SH function
// to ± one function: the matrix is that signed permutation exactly, and
// still the rotation of the series. One that moves the z axis mixes the
// functions of a degree: the fit stays.
TEST(ShReorientation, AxisPermutationsKeepingZAreExactSignedPermutations) {
  // exact says whether the matrix must be a signed permutation exactly, rather than a
  // least-squares fit.
  struct Case {
    Rotation3 r;
    const char* source;
    const char* target;
    bool exact;
  };
  // The first seven rotations leave the z axis in place up to sign; the last two move it.
  const Case cases[] = {
      {identity(), "tournier07", "descoteaux07_legacy", true},
      {identity(), "descoteaux07", "tournier07", true},
      {{-1, 0, 0, 0, 1, 0, 0, 0, 1}, "tournier07", "descoteaux07", true},
      {{1, 0, 0, 0, -1, 0, 0, 0, 1}, "tournier07", "descoteaux07_legacy", true},
      {{1, 0, 0, 0, 1, 0, 0, 0, -1}, "tournier07", "tournier07", true},
      {{0, 1, 0, 1, 0, 0, 0, 0, 1}, "tournier07", "descoteaux07", true},
      {{0, -1, 0, 1, 0, 0, 0, 0, -1}, "descoteaux07_legacy", "tournier07", true},
      {{0, 0, 1, 0, 1, 0, 1, 0, 0}, "tournier07", "descoteaux07", false},
      {{0, 1, 0, 0, 0, 1, 1, 0, 0}, "tournier07", "descoteaux07_legacy", false},
  };
  for (const std::uint64_t lmax : {2u, 8u}) {
    // For these even degrees this is the symmetric coefficient count: 6 for degree 2 and 45 for
    // degree 8.
    const std::size_t n = (lmax + 1) * (lmax + 2) / 2;
    for (const Case& c : cases) {
      const Result<std::vector<double>> m = sh_reorientation_matrix(lmax, c.source, c.target, false, c.r);
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(signed_permutation(*m, n), c.exact) << c.source << " -> " << c.target << " lmax " << lmax;
      // Every case, fitted or exact, must still carry the source series through the rotation.
      EXPECT_LT(largest_misfit(*m, lmax, c.source, c.target, c.r), 1e-4) << c.source << " -> " << c.target;
    }
  }
}

TEST(ShReorientation, SampleCount) {
  // The counts shown fit max(600, 4 × count): 153 gives 612, while 120 gives 480 and stays at 600.
  EXPECT_EQ(reorientation_sample_count(45), 600u);
  EXPECT_EQ(reorientation_sample_count(91), 600u);
  EXPECT_EQ(reorientation_sample_count(120), 600u);
  EXPECT_EQ(reorientation_sample_count(153), 612u);
}

TEST(ShReorientation, Errors) {
  const Rotation3 zero{};
  // An all-zero rotation is refused as singular. "dipy" is accepted as a target name here.
  const Result<std::vector<double>> singular = sh_reorientation_matrix(4, "tournier07", "dipy", false, zero);
  ASSERT_FALSE(singular.has_value());
  EXPECT_EQ(singular.error().display(), "format error: SH reorientation matrix is singular");
  const Result<std::vector<double>> unknown = sh_reorientation_matrix(4, "tournier", "dipy", false, identity());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "unknown SH basis 'tournier': expected 'tournier07' or 'descoteaux07[_legacy]'");
  // A full basis with a tournier07 source is refused.
  EXPECT_FALSE(sh_reorientation_matrix(4, "tournier07", "dipy", true, identity()).has_value());
}

TEST(ApplyShMatrixChunked, WholeChunksOnly) {
  // M swaps two coefficients and doubles the first.
  const std::vector<double> m{0, 2, 1, 0};
  std::vector<float> data{1, 2, 3, 4, 5};
  apply_sh_matrix_chunked(m, 2, data);
  // [1, 2] becomes [4, 1] and [3, 4] becomes [8, 3]. The trailing 5 is no whole chunk and is left
  // as it was.
  EXPECT_EQ(data, (std::vector<float>{4, 1, 8, 3, 5}));
  // A chunk of 0, or one that does not match the 2×2 matrix, throws.
  EXPECT_THROW(apply_sh_matrix_chunked(m, 0, data), InternalFailure);
  EXPECT_THROW(apply_sh_matrix_chunked(m, 3, data), InternalFailure);
}

TEST(HeaderBasisName, Table) {
  struct Case {
    std::optional<std::string> basis;
    std::optional<bool> legacy;
    std::optional<std::string> expected;
  };
  // Names match without regard to case. The legacy flag matters only for descoteaux07. A name
  // already ending in _legacy, an empty name, an unset name and "tournier" all give no name.
  const Case cases[] = {
      {std::nullopt, true, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"DIPY", std::nullopt, "descoteaux07"},
      {"descoteaux07", true, "descoteaux07_legacy"},
      {"descoteaux07", false, "descoteaux07"},
      {"descoteaux07_legacy", std::nullopt, std::nullopt},
      {"tournier", std::nullopt, std::nullopt},
      {"MRTRIX", true, "tournier07"},
      {"mrtrix3", std::nullopt, "tournier07"},
  };
  for (const Case& c : cases) {
    TulHeader header;
    header.sh_basis = c.basis;
    header.sh_legacy = c.legacy;
    EXPECT_EQ(header_sh_basis_name(header), c.expected) << c.basis.value_or("(unset)");
  }
}

TEST(VoxelRotation, NormalisesColumnsAndKeepsZeroColumns) {
  // Row-major affine. Its linear columns are (2, 0, 0), a zero column and (0, 0, −3). Normalising
  // gives (1, 0, 0) and (0, 0, −1), the zero column stays zero, and the translation is ignored.
  const std::array<double, 16> a{2, 0, 0, 5, 0, 0, 0, 6, 0, 0, -3, 7, 0, 0, 0, 1};
  const Rotation3 r = voxel_rotation(a);
  EXPECT_EQ(r, (Rotation3{1, 0, 0, 0, 0, 0, 0, 0, -1}));
  const std::array<double, 16> b{1, 1, 0, 0, 1, -1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const Rotation3 rb = voxel_rotation(b);
  // The columns (1, ±1, 0) normalise to ±1/√2. The expected value is rounded through float, so the
  // rotation carries float precision.
  EXPECT_EQ(rb[0], static_cast<double>(static_cast<float>(1.0 / std::sqrt(2.0))));
  EXPECT_EQ(rb[4], -rb[0]);
}

TEST(DipyBasisCoefficients, UnchangedOrConverted) {
  const std::vector<float> values = random_coefficients(3 * 15, 14);
  // Already in descoteaux07: the rows come back with the same bits and 15 columns.
  const auto same = sh_coefficients_in_dipy_basis(
      sh_container(values, 15, [](TulStreamWriter& w) { set_sh_basis(w, 4, "descoteaux07"); }), true);
  ASSERT_TRUE(same.has_value() && same->has_value());
  EXPECT_EQ((*same)->n_columns, 15u);
  EXPECT_EQ((*same)->rows, values);

  // tournier07 rows come out as the signed permutation of the identity fit.
  const auto converted = sh_coefficients_in_dipy_basis(
      sh_container(values, 15, [](TulStreamWriter& w) { w.sh_basis = "tournier07"; }), true);
  ASSERT_TRUE(converted.has_value() && converted->has_value());
  const std::vector<float>& out = (*converted)->rows;
  ASSERT_EQ(out.size(), values.size());
  for (std::size_t r = 0; r < 3; ++r) {
    const float* t = values.data() + r * 15;
    const float* d = out.data() + r * 15;
    for (std::size_t l = 0; l <= 4; l += 2) {
      const std::size_t c = l * (l + 1) / 2;
      EXPECT_NEAR(d[c], t[c], 1e-5);
      for (std::size_t m = 1; m <= l; ++m) {
        EXPECT_NEAR(d[c - m], (m % 2 ? -1.0f : 1.0f) * t[c + m], 1e-5);
        EXPECT_NEAR(d[c + m], t[c - m], 1e-5);
      }
    }
  }
}

TEST(DipyBasisCoefficients, NothingToConvert) {
  // 16 columns is the full count for degree 3, (3+1)², and matches no symmetric count (15 or 28).
  const std::vector<float> values = random_coefficients(2 * 16, 15);
  // No SH_BASIS; then a width that is no symmetric count; then a full basis
  // without SH_ORDER.
  EXPECT_FALSE(sh_coefficients_in_dipy_basis(sh_container(values, 16), true)->has_value());
  EXPECT_FALSE(sh_coefficients_in_dipy_basis(sh_container(values, 16, [](TulStreamWriter& w) {
                                               w.sh_basis = "tournier07";
                                             }),
                                             true)
                   ->has_value());
  EXPECT_FALSE(sh_coefficients_in_dipy_basis(sh_container(values, 16, [](TulStreamWriter& w) {
                                               w.sh_basis = "descoteaux07";
                                               w.sh_full_basis = true;
                                             }),
                                             true)
                   ->has_value());
  // With SH_ORDER a full basis converts (current to legacy: a fit).
  TulContainer full = sh_container(values, 16, [](TulStreamWriter& w) {
    w.sh_basis = "descoteaux07";
    w.sh_full_basis = true;
    w.sh_order = 3;
  });
  // Two rows of 16 values give 32 outputs.
  const auto converted = sh_coefficients_in_dipy_basis(full, false);
  ASSERT_TRUE(converted.has_value() && converted->has_value());
  EXPECT_EQ((*converted)->rows.size(), 32u);
  // With three masked voxels but only two stored rows, the mismatch throws instead of reading past
  // the data.
  full.header.nb_voxels = 3;  // more masked voxels than rows
  EXPECT_THROW((void)sh_coefficients_in_dipy_basis(full, false), InternalFailure);
}

TEST(DipyBasisCoefficients, SingularGridIsAnError) {
  const std::vector<float> values = random_coefficients(6, 16);
  // The zero linear part makes the voxel rotation all zero, so the change of basis is singular and
  // is reported as an error.
  const std::array<double, 16> flat{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const auto r = sh_coefficients_in_dipy_basis(
      sh_container(values, 6, [](TulStreamWriter& w) { w.sh_basis = "mrtrix"; }, flat), true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "SH reorientation matrix is singular");
}

}  // namespace
}  // namespace tul
