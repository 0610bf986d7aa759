#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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
