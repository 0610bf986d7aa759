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
