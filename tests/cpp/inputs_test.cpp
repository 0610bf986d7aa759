#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/format.hpp"
#include "inputs/gradient_table.hpp"

namespace orvane {
namespace {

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
  EXPECT_EQ(settle_model_gradients(table), std::nullopt);
  EXPECT_EQ(table.bvecs[0], (Vec3{0.0, 0.0, 0.0}));
  EXPECT_EQ(table.bvecs[1], (Vec3{0.6, 0.0, 0.8}));
  EXPECT_EQ(table.bvecs[2], (Vec3{0.0, 0.0, 0.0}));  // b equal to the threshold is b=0
  // A finite direction on a b=0 row is kept as given, sign of zero included.
  EXPECT_TRUE(std::signbit(table.bvecs[3][0]));
  EXPECT_EQ(table.bvecs[3][2], 3.0);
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
  const std::vector<Case> cases = {
      {{0.0, nan}, {z, z}, 50.0, "b-value of volume 1 is not finite (NaN); every volume needs a finite b-value"},
      {{0.0, 1000.0, inf}, {z, z, z}, 50.0,
       "b-value of volume 2 is not finite (inf); every volume needs a finite b-value"},
      // -inf is below every threshold, but still no b-value.
      {{-inf}, {z}, 50.0, "b-value of volume 0 is not finite (-inf); every volume needs a finite b-value"},
      {{0.0, 1000.0}, {z, Vec3{nan, 0.0, 1.0}}, 50.0,
       "gradient direction of volume 1 is not finite ([NaN, 0, 1]) on a diffusion-weighted volume (b=1000)"},
      {{0.0, 10.0}, {z, Vec3{0.0, -inf, 0.0}}, 5.0,
       "gradient direction of volume 1 is not finite ([0, -inf, 0]) on a diffusion-weighted volume (b=10)"},
  };
  for (const Case& c : cases) {
    GradientTable table = model_table(c.bvals, c.bvecs);
    table.b0_threshold = c.threshold;
    EXPECT_EQ(settle_model_gradients(table), c.message);
  }
}

TEST(FormatShape, Bracketed) {
  EXPECT_EQ(format_shape({96, 96, 60}), "[96, 96, 60]");
  EXPECT_EQ(format_shape({}), "[]");
}

}  // namespace
}  // namespace orvane

#include "core/core_error.hpp"

namespace orvane {
namespace {

TEST(CoreErrorDisplay, KindsAndPrefixes) {
  EXPECT_EQ(CoreError::dimension("bvals (5) and bvecs (6) must have the same length").display(),
            "dimension mismatch: bvals (5) and bvecs (6) must have the same length");
  EXPECT_EQ(CoreError::other("slice axis must be 0, 1 or 2, got 3").display(), "slice axis must be 0, 1 or 2, got 3");
  const auto io = CoreError::io(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(io.display(), "I/O error: " + std::make_error_code(std::errc::no_such_file_or_directory).message());
  EXPECT_EQ(io.source(), std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(CoreError::other("x").source());
}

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
