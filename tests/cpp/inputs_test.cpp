/*
 * Checks, through exact expected strings and values, the number formatting used for output and
 * messages, how b-values and gradient vectors are read into a gradient table, the refusal messages
 * for bad b-values and directions, shape formatting, and how core errors and results are shown and
 * accessed. Most gradient tests build a table with model_table, then call settle_model_gradients
 * or settle_gradients, which change the table in place and return either no message or a refusal
 * string. The cases cover NaN, infinities, signed zero, the largest double, strided views and rows
 * whose weighting falls below the b=0 threshold.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/format.hpp"
#include "inputs/gradient_table.hpp"

namespace orvane {
namespace {

// format_number writes the shortest digits that read back to the same double, never with an
// exponent. 0.1f widens to a double slightly above 0.1, so its shortest round-trip form keeps
// seventeen digits. The largest double, about 1.8e308, written out in full has 309 digits.
TEST(FormatNumber, ShortestRoundTripWithoutExponent) {
  EXPECT_EQ(format_number(50.0), "50");
  EXPECT_EQ(format_number(1e-7), "0.0000001");
  EXPECT_EQ(format_number(2.5), "2.5");
  EXPECT_EQ(format_number(-0.125), "-0.125");
  EXPECT_EQ(format_number(0.1f), "0.10000000149011612");
  EXPECT_EQ(format_number(1e21), "1000000000000000000000");
  EXPECT_EQ(format_number(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(format_number(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(format_number(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(format_number(std::numeric_limits<double>::max()).size(), 309u);
}

// format_message_number rounds to six significant digits like %g. 123456 stays fixed, but 1234567
// rounds to 1.23457e+06. 1e-7 has a decimal exponent below −4, so it takes the exponent form with
// %g's two-digit exponent, while 0.0001 stays fixed. 0.1f rounds back to plain 0.1, and −0 keeps
// its sign.
TEST(FormatMessageNumber, AtMostSixSignificantDigitsAsPercentG) {
  EXPECT_EQ(format_message_number(50.0), "50");
  EXPECT_EQ(format_message_number(0.7), "0.7");
  EXPECT_EQ(format_message_number(-1e-300), "-1e-300");
  EXPECT_EQ(format_message_number(1e-7), "1e-07");
  EXPECT_EQ(format_message_number(0.0001), "0.0001");
  EXPECT_EQ(format_message_number(123456.0), "123456");
  EXPECT_EQ(format_message_number(1234567.0), "1.23457e+06");
  EXPECT_EQ(format_message_number(1.0 / 3.0), "0.333333");
  EXPECT_EQ(format_message_number(0.1f), "0.1");
  EXPECT_EQ(format_message_number(-0.0), "-0");
  EXPECT_EQ(format_message_number(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(format_message_number(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(format_message_number(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(format_message_number(std::numeric_limits<double>::max()), "1.79769e+308");
  // The debug form stays exact: lists of values a caller may read back.
  EXPECT_EQ(format_debug_number(1000.3333333333334), "1000.3333333333334");
  // Unlike format_number's 0.0000001, the debug form may use an exponent, and it writes that
  // exponent without %g's zero padding.
  EXPECT_EQ(format_debug_number(1e-7), "1e-7");
}

// Passes fixed extra arguments to new_gradient_table and records a test failure if no table comes
// back. The value is still moved out, and value() on a failed result throws InternalFailure, as
// ResultValue below checks.
GradientTable model_table(std::vector<double> bvals, std::vector<Vec3> bvecs) {
  auto table = new_gradient_table(std::move(bvals), std::move(bvecs), 0.03, 0.01, std::nullopt);
  EXPECT_TRUE(table);
  return std::move(table).value();
}

TEST(ModelGradients, NonFiniteDirectionsOnB0RowsReadAsZero) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  GradientTable table = model_table({0.0, 1000.0, 50.0, 20.0}, {Vec3{nan, nan, nan}, Vec3{0.6, 0.0, 0.8},
                                                                 Vec3{1.0, inf, 0.0}, Vec3{-0.0, 2.0, 3.0}});
  // No message means the table was settled without a refusal; the rows are rewritten in place.
  EXPECT_EQ(settle_model_gradients(table), std::nullopt);
  EXPECT_EQ(table.bvecs[0], (Vec3{0.0, 0.0, 0.0}));
  EXPECT_EQ(table.bvecs[1], (Vec3{0.6, 0.0, 0.8}));
  // Row 2 has b=50 and an infinite component; its b is not above the threshold, so both its
  // direction and its b read as zero.
  EXPECT_EQ(table.bvecs[2], (Vec3{0.0, 0.0, 0.0}));  // b equal to the threshold is b=0
  EXPECT_EQ(table.bvals[0], 0.0);
  EXPECT_EQ(table.bvals[2], 0.0);
  // A finite direction on a b=0 row is read like any other: b·|g|² along
  // g/|g|, sign of zero included; here that weighting is above the threshold.
  EXPECT_EQ(table.bvals[3], 20.0 * 13.0);
  // Dividing −0 by the norm √13 keeps the negative sign, so signbit still holds after
  // normalisation.
  EXPECT_TRUE(std::signbit(table.bvecs[3][0]));
  EXPECT_EQ(table.bvecs[3][2], 3.0 / std::sqrt(13.0));
}

TEST(ModelGradients, VectorsReadAsDirectionAndWeighting) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // A unit vector that rounding left an ulp short is taken as it stands.
  const Vec3 unit{0.6, 0.0, 0.8};
  // Here 0.36 + 0.64 in doubles may miss 1 by an ulp, and neither b nor the direction is adjusted
  // for it.
  GradientReading r = read_gradient_vector(1000.0, unit);
  EXPECT_EQ(r.bval, 1000.0);
  EXPECT_EQ(r.direction, unit);
  // |g|² = 1.01² = 1.0201, so b becomes 1000 · 1.0201 = 1020.1, and the direction is divided by
  // 1.01 to give (0, 1, 0).
  r = read_gradient_vector(1000.0, Vec3{0.0, 1.01, 0.0});
  EXPECT_DOUBLE_EQ(r.bval, 1020.1);
  EXPECT_EQ(r.direction, (Vec3{0.0, 1.0, 0.0}));
  // A zero vector makes b·|g|² zero whatever b is, and the direction stays zero.
  r = read_gradient_vector(3000.0, Vec3{0.0, 0.0, 0.0});
  EXPECT_EQ(r.bval, 0.0);
  EXPECT_EQ(r.direction, (Vec3{0.0, 0.0, 0.0}));
  // NaN in either the b-value or a vector component carries through into the read b-value.
  EXPECT_TRUE(std::isnan(read_gradient_vector(nan, Vec3{0.0, 0.0, 0.0}).bval));
  EXPECT_TRUE(std::isnan(read_gradient_vector(1000.0, Vec3{nan, 0.0, 1.0}).bval));
}

TEST(ModelGradients, ZeroVectorsOnWeightedRowsReadAsB0AndAreNamed) {
  GradientTable table = model_table({0.0, 1000.0, 1000.0, 60.0, 1000.0},
                                    {Vec3{0.0, 0.0, 0.0}, Vec3{0.0, 0.0, 0.0}, Vec3{0.0, 0.0, 1.0},
                                     Vec3{0.0, 0.9, 0.0}, Vec3{0.0, 0.0, 0.0}});
  std::vector<std::size_t> read_as_b0;
  // settle_gradients appends, to its second argument, the indices of rows that had a weighted
  // b-value but a zero weighting. Row 0 is not listed because its b-value was already 0.
  EXPECT_EQ(settle_gradients(table, read_as_b0), std::nullopt);
  EXPECT_EQ(read_as_b0, (std::vector<std::size_t>{1, 3, 4}));  // 60·0.81 is below 50 too
  EXPECT_EQ(table.bvals[1], 0.0);
  EXPECT_TRUE(table.is_b0(3));
  // The warning names the indices in order and the threshold as format_message_number writes it.
  EXPECT_EQ(read_as_b0_warning(read_as_b0, 50.0),
            "volumes [1, 3, 4] are read as b=0: their b-values are above the b=0 threshold (50) but their gradient "
            "vectors are zero (or short), so b·|g|² is not");
  // An empty list of rows gives no warning at all.
  EXPECT_EQ(read_as_b0_warning({}, 50.0), std::nullopt);
}

TEST(ModelGradients, BValueRuleNamesTheFirstVolumeAndItsValue) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  // Every other element of a longer array: the rule reads the view's
  // elements, not the memory between them.
  const std::vector<double> memory = {0.0, -1.0, 5.0, nan, 1000.0, -inf, -5.0, 2.0, nan, 0.0};
  // The stride is in bytes, two doubles, so the view reads indices 0, 2, 4, 6 and 8 of memory: 0,
  // 5, 1000, −5 and NaN. The −1, NaN and −inf in between are never seen.
  const auto every_other = [&](std::size_t n) {
    return StridedView<double, 1>(memory.data(), Shape<1>{n}, {2 * static_cast<std::ptrdiff_t>(sizeof(double))});
  };
  EXPECT_EQ(b_values_refusal(every_other(3)), std::nullopt);  // 0, 5, 1000
  // The fourth element, −5, is volume 3 of the view. With five elements the NaN at volume 4 is
  // also bad, but only the first failing volume is named.
  EXPECT_EQ(b_values_refusal(every_other(4)), "b-value of volume 3 must be a finite number \u2265 0, got -5");
  EXPECT_EQ(b_values_refusal(every_other(5)), "b-value of volume 3 must be a finite number \u2265 0, got -5");
  // A view of length zero has nothing to refuse.
  EXPECT_EQ(b_values_refusal(StridedView<double, 1>(memory.data(), Shape<1>{0}, {8})), std::nullopt);
  EXPECT_EQ(b_value_refusal(7, nan), "b-value of volume 7 must be a finite number \u2265 0, got NaN");
  EXPECT_EQ(b_value_refusal(0, inf), "b-value of volume 0 must be a finite number \u2265 0, got inf");
  EXPECT_EQ(b_value_refusal(2, -inf), "b-value of volume 2 must be a finite number \u2265 0, got -inf");
  // The value in the message is written like format_message_number, so −1e-300 keeps its exponent
  // form.
  EXPECT_EQ(b_value_refusal(1, -1e-300), "b-value of volume 1 must be a finite number \u2265 0, got -1e-300");
  // Negative zero is zero; the largest finite value is a b-value (its b·|g|²
  // is judged with the vector).
  EXPECT_EQ(b_value_refusal(0, -0.0), std::nullopt);
  EXPECT_EQ(b_value_refusal(0, std::numeric_limits<double>::max()), std::nullopt);
}

TEST(ModelGradients, NanDirectionOnAB0RowReadsAsZeroAndOnAWeightedRowIsRefused) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  GradientTable table = model_table({5.0, 1000.0}, {Vec3{nan, 0.0, 0.0}, Vec3{0.0, 0.0, 2.0}});
  std::vector<std::size_t> read_as_b0;
  EXPECT_EQ(settle_gradients(table, read_as_b0), std::nullopt);
  EXPECT_EQ(table.bvals[0], 0.0);
  EXPECT_EQ(table.bvecs[0], (Vec3{0.0, 0.0, 0.0}));
  // Row 1's vector (0, 0, 2) has |g|² = 4, so b becomes 1000 · 4 = 4000 and the direction becomes
  // (0, 0, 1). Row 0, with b=5 below the threshold, drops its NaN direction and reads as b=0.
  EXPECT_EQ(table.bvals[1], 4000.0);
  EXPECT_EQ(table.bvecs[1], (Vec3{0.0, 0.0, 1.0}));
  table = model_table({0.0, 1000.0}, {Vec3{0.0, 0.0, 0.0}, Vec3{0.0, nan, 0.0}});
  // The same NaN on a row with b=1000 is refused, and the message gives the volume, the vector and
  // the b-value.
  EXPECT_EQ(settle_gradients(table, read_as_b0),
            "gradient direction of volume 1 is not finite ([0, NaN, 0]) on a diffusion-weighted volume (b=1000)");
}

TEST(ModelGradients, TimingEstimateFromTheLargestWeighting) {
  auto estimated = [](std::vector<double> bvals, std::vector<Vec3> bvecs) {
    // Passing no timing values makes the table estimate big_delta and small_delta, and it flags
    // them as estimated.
    auto table = new_gradient_table(std::move(bvals), std::move(bvecs), std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(table && table->timing_estimated);
    return std::pair{table->big_delta, table->small_delta};
  };
  const auto unit = estimated({0.0, 1000.0, 2020.0}, {Vec3{}, Vec3{1.0, 0.0, 0.0}, Vec3{0.0, 1.0, 0.0}});
  // 2000 at |g|² = 1.01 is the 2020 above; a zero vector at 5000 is b=0.
  const auto scaled = estimated({0.0, 1000.0, 2000.0, 5000.0},
                                {Vec3{}, Vec3{1.0, 0.0, 0.0}, Vec3{0.0, std::sqrt(1.01), 0.0}, Vec3{}});
  // Both tables have the same largest b·|g|², 2020. The 5000 row with a zero vector counts as b=0,
  // so equal estimates show that the raw maximum b-value of 5000 does not drive them.
  EXPECT_DOUBLE_EQ(scaled.first, unit.first);
  EXPECT_DOUBLE_EQ(scaled.second, unit.second);
}

TEST(ModelGradients, WeightingThatIsNotFiniteIsRefused) {
  // 1e200 squared overflows to infinity, so b·|g|² is infinite even though both inputs are finite.
  GradientTable table = model_table({0.0, 1000.0}, {Vec3{0.0, 0.0, 0.0}, Vec3{1e200, 0.0, 0.0}});
  EXPECT_EQ(settle_model_gradients(table),
            "b·|g|² of volume 1 is not finite (b=1000, gradient direction [1e+200, 0, 0]); every volume needs a "
            "finite b-value");
}

TEST(ModelGradients, NonFiniteBValuesAndDiffusionWeightedDirectionsAreRefused) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  const Vec3 z{0.0, 0.0, 1.0};
  struct Case {
    std::vector<double> bvals;
    std::vector<Vec3> bvecs;
    double threshold;
    std::string message;
  };
  // Each refusal names the first failing volume. With {−1000, NaN}, volume 0 is reported, not the
  // NaN.
  const std::vector<Case> cases = {
      {{0.0, nan}, {z, z}, 50.0, "b-value of volume 1 must be a finite number \u2265 0, got NaN"},
      {{0.0, 1000.0, inf}, {z, z, z}, 50.0, "b-value of volume 2 must be a finite number \u2265 0, got inf"},
      // -inf and -5 are below every threshold, but still no b-values; a zero
      // vector, which reads any b-value as 0, does not mend them.
      {{-inf}, {z}, 50.0, "b-value of volume 0 must be a finite number \u2265 0, got -inf"},
      {{0.0, -5.0}, {z, Vec3{0.0, 0.0, 0.0}}, 50.0, "b-value of volume 1 must be a finite number \u2265 0, got -5"},
      {{-1000.0, nan}, {z, z}, 50.0, "b-value of volume 0 must be a finite number \u2265 0, got -1000"},
      {{0.0, 1000.0}, {z, Vec3{nan, 0.0, 1.0}}, 50.0,
       "gradient direction of volume 1 is not finite ([NaN, 0, 1]) on a diffusion-weighted volume (b=1000)"},
      {{0.0, 10.0}, {z, Vec3{0.0, -inf, 0.0}}, 5.0,
       "gradient direction of volume 1 is not finite ([0, -inf, 0]) on a diffusion-weighted volume (b=10)"},
  };
  for (const Case& c : cases) {
    GradientTable table = model_table(c.bvals, c.bvecs);
    // The threshold is changed after the table is built but before settling, so in the last case
    // b=10 counts as diffusion-weighted under a threshold of 5 and its −inf direction is refused.
    table.b0_threshold = c.threshold;
    EXPECT_EQ(settle_model_gradients(table), c.message);
  }
}

TEST(FormatShape, Bracketed) {
  // Dimensions are joined with ", " inside brackets, and an empty shape gives just the brackets.
  EXPECT_EQ(format_shape({96, 96, 60}), "[96, 96, 60]");
  EXPECT_EQ(format_shape({}), "[]");
}

}  // namespace
}  // namespace orvane

#include "core/core_error.hpp"

namespace orvane {
namespace {

// A dimension error gets the prefix "dimension mismatch: ", an io error gets "I/O error: " before
// its error_code message, and an "other" error is shown as given. Only the io error carries a
// source code.
TEST(CoreErrorDisplay, KindsAndPrefixes) {
  EXPECT_EQ(CoreError::dimension("bvals (5) and bvecs (6) must have the same length").display(),
            "dimension mismatch: bvals (5) and bvecs (6) must have the same length");
  EXPECT_EQ(CoreError::other("slice axis must be 0, 1 or 2, got 3").display(), "slice axis must be 0, 1 or 2, got 3");
  const auto io = CoreError::io(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(io.display(), "I/O error: " + std::make_error_code(std::errc::no_such_file_or_directory).message());
  EXPECT_EQ(io.source(), std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(CoreError::other("x").source());
}

// Reaching for the wrong side of a CoreResult, whether value() on an error or error() on a value,
// throws InternalFailure.
TEST(ResultValue, ErrorAccessIsAnInternalFailure) {
  CoreResult<int> ok = 3;
  CoreResult<int> failed = unexpected(CoreError::other("no"));
  EXPECT_EQ(*ok, 3);
  EXPECT_EQ(failed.error().display(), "no");
  EXPECT_THROW((void)failed.value(), InternalFailure);
  EXPECT_THROW((void)ok.error(), InternalFailure);
}

}  // namespace
}  // namespace orvane
