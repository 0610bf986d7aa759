/*
 * Checks the response-function helpers: turning coefficient rows into a rectangular array, the
 * text written for a response, the message of each response-file error and its conversion to a
 * core error, and that a failed parse keeps the source name and the row details. Each test builds
 * its input inline and compares exact values or strings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "multitissue/response.hpp"

namespace orvane {
namespace {

TEST(ResponseRows, ShortRowsArePaddedWithZero) {
  // Rows of 3 and 1 coefficients: the array takes the width of the longest row, 3, and fills the
  // two missing entries of row 1 with zero, while lmax 4 passes through unchanged.
  ResponseFunction response{{{1.0, 2.0, 3.0}, {4.0}}, 4};
  auto [array, lmax] = response_rows_to_array(response);
  ASSERT_EQ(array.shape(0), 2u);
  ASSERT_EQ(array.shape(1), 3u);
  EXPECT_EQ(lmax, 4u);
  EXPECT_EQ(array(1, 0), 4.0);
  EXPECT_EQ(array(1, 1), 0.0);
  EXPECT_EQ(array(1, 2), 0.0);
  EXPECT_EQ(array(0, 2), 3.0);
}

TEST(ResponseRows, NoRowsGiveAnEmptyArray) {
  // With no rows both dimensions are 0, yet the lmax of 6 is still returned.
  auto [array, lmax] = response_rows_to_array(ResponseFunction{{}, 6});
  EXPECT_EQ(array.shape(0), 0u);
  EXPECT_EQ(array.shape(1), 0u);
  EXPECT_EQ(lmax, 6u);
}

TEST(ResponseRows, RaggedRowsAreWrittenAsTheyAre) {
  // The empty middle row is written as a blank line, each value gets fifteen digits after the
  // point, and the header counts the three rows as shells.
  ResponseFunction response{{{1.0, 2.0}, {}, {-0.5}}, 2};
  EXPECT_EQ(write_response_text(response),
            "# orvane Dhollander-2016 response (lmax=2, 3 shells)\n"
            "1.000000000000000e0 2.000000000000000e0\n"
            "\n"
            "-5.000000000000000e-1\n");
}

TEST(ResponseFileErrors, DisplayTexts) {
  using E = ResponseFileError;
  EXPECT_EQ((E{"gm response", E::NotIsotropic{5}}).display(),
            "response file gm response: expected isotropic tissue (lmax=0, 1 column per row), got 5 columns");
  EXPECT_EQ((E{"wm response", E::AnisotropicB0Row{2, -0.25}}).display(),
            "response file wm response: anisotropic WM response on the b=0 row (coefficient -0.25 at index 2 "
            "should be 0)");
  EXPECT_EQ((E{"wm response", E::AnisotropicB0Row{1, 0.0001}}).display(),
            "response file wm response: anisotropic WM response on the b=0 row (coefficient 0.0001 at index 1 "
            "should be 0)");
  // A NaN coefficient is printed as NaN in the message.
  EXPECT_EQ((E{"x", E::AnisotropicB0Row{1, std::numeric_limits<double>::quiet_NaN()}}).display(),
            "response file x: anisotropic WM response on the b=0 row (coefficient NaN at index 1 should be 0)");
  // A ragged-row error becomes a core error of kind Other whose display is the file error's own
  // text.
  const CoreError core = response_error_to_module_error(E{"f.txt", E::RaggedRow{2, 1, 3}});
  EXPECT_EQ(core.kind(), CoreError::Kind::Other);
  EXPECT_EQ(core.display(), "response file f.txt: row 2 has 1 columns, expected 3");
}

TEST(ResponseParse, SourceNameIsCarried) {
  // Row 1 has two columns, so the one-column second row is ragged; rows are counted from 1, and
  // the expected width comes from the first row.
  auto parsed = parse_response_text("1 2\n3\n", "wm.txt");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().source, "wm.txt");
  const auto* ragged = std::get_if<ResponseFileError::RaggedRow>(&parsed.error().detail);
  ASSERT_NE(ragged, nullptr);
  EXPECT_EQ(ragged->row, 2u);
  EXPECT_EQ(ragged->columns, 1u);
  EXPECT_EQ(ragged->expected, 2u);
}

}  // namespace
}  // namespace orvane
