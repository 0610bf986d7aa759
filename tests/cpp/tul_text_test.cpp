// UTF-8 checks, replacement and the two quoting styles every message uses.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tul/message.hpp"
#include "tul/numbers.hpp"
#include "tul/text.hpp"

namespace tul {
namespace {

// The three-byte UTF-8 form of U+FFFD; every expected lossy output below is built from copies of
// it.
constexpr std::string_view kFffd = "\xEF\xBF\xBD";

// Concatenates n copies of text. A count of zero gives an empty string, so an expected count of
// zero means no replacement characters at all.
std::string repeat(std::string_view text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

// One ill-formed input and the number of replacement characters each mode must produce for it. The
// two counts differ only where a sequence starts correctly but ends early over several bytes.
struct LossyCase {
  std::string_view text;
  int per_subpart;  // U+FFFD count with maximal subparts (Python's "replace")
  int per_byte;     // U+FFFD count with one per ill-formed byte
};

class Utf8LossyTest : public ::testing::TestWithParam<LossyCase> {};

// The subpart counts are what Python's bytes.decode("utf-8", "replace")
// gives for the same bytes.
TEST_P(Utf8LossyTest, ReplacesEachUnitWithOneReplacementCharacter) {
  const LossyCase& c = GetParam();
  // Calling without a mode must behave like the subpart mode, so the same expected count is
  // checked twice.
  EXPECT_EQ(utf8_lossy(c.text), repeat(kFffd, c.per_subpart));
  EXPECT_EQ(utf8_lossy(c.text, Utf8Replacement::subpart), repeat(kFffd, c.per_subpart));
  EXPECT_EQ(utf8_lossy(c.text, Utf8Replacement::byte), repeat(kFffd, c.per_byte));
  // Every case begins with an ill-formed byte, so the first invalid offset is zero in each of
  // them.
  EXPECT_EQ(first_invalid_utf8(c.text), std::optional<std::size_t>(0));
}

// Example: "\xF0\x9F\x98" begins a four-byte sequence that ends early, so subpart mode replaces
// all three bytes as one unit while byte mode gives three. A surrogate, an overlong form or a
// value above U+10FFFF fails no later than its second byte, so each byte is its own unit in both
// modes.
INSTANTIATE_TEST_SUITE_P(IllFormed, Utf8LossyTest,
                         ::testing::Values(LossyCase{"\xED\xA0\x80", 3, 3},        // surrogate
                                           LossyCase{"\xF4\x90\x80\x80", 4, 4},    // above U+10FFFF
                                           LossyCase{"\xC0\xAF", 2, 2},            // overlong
                                           LossyCase{"\xE0\x80\xAF", 3, 3},        // overlong
                                           LossyCase{"\xF0\x9F\x98", 1, 3},        // truncated
                                           LossyCase{"\xE1\x80", 1, 2},            // truncated
                                           LossyCase{"\xFF", 1, 1}, LossyCase{"\x80\xBF", 2, 2}));

TEST(Utf8Lossy, UnicodeExampleOfMaximalSubparts) {
  // Trace: after 'a' come F1 80 80, E1 80 and C2, three truncated starts spanning six bytes, then
  // 'b'; one stray 80 comes before 'c'; two stray continuation bytes 80 BF come before 'd'.
  // Subpart mode gives 3, 1 and 2 replacements, byte mode gives 6, 1 and 2, and the first bad byte
  // is at offset 1.
  const std::string_view text = "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64";
  // Builds "a", "b", "c", "d" with the given number of replacement characters between each
  // neighbouring pair.
  const auto spelled = [](int a_to_b, int b_to_c, int c_to_d) {
    std::string out = "a";
    out += repeat(kFffd, a_to_b);
    out += "b";
    out += repeat(kFffd, b_to_c);
    out += "c";
    out += repeat(kFffd, c_to_d);
    out += "d";
    return out;
  };
  EXPECT_EQ(utf8_lossy(text), spelled(3, 1, 2));
  EXPECT_EQ(utf8_lossy(text, Utf8Replacement::byte), spelled(6, 1, 2));
  EXPECT_EQ(first_invalid_utf8(text), std::optional<std::size_t>(1));
}

// Each case is the lowest or highest code point of one sequence length, plus U+D7FF and U+E000,
// which bracket the surrogate range.
TEST(Utf8Sequence, DecodesEachLengthAndItsBoundaries) {
  const struct {
    std::string_view bytes;
    char32_t code_point;
  } cases[] = {{"\x7F", 0x7F},           {"\xC2\x80", 0x80},         {"\xDF\xBF", 0x7FF},
               {"\xE0\xA0\x80", 0x800},  {"\xED\x9F\xBF", 0xD7FF},   {"\xEE\x80\x80", 0xE000},
               {"\xEF\xBF\xBF", 0xFFFF}, {"\xF0\x90\x80\x80", 0x10000}, {"\xF4\x8F\xBF\xBF", 0x10FFFF}};
  for (const auto& c : cases) {
    const Utf8Sequence s = utf8_sequence_at(c.bytes, 0);
    EXPECT_TRUE(s.valid);
    EXPECT_EQ(s.length, c.bytes.size());
    EXPECT_EQ(s.code_point, c.code_point);
    // A well-formed sequence must pass through the byte mode unchanged.
    EXPECT_EQ(utf8_lossy(c.bytes, Utf8Replacement::byte), c.bytes);
    EXPECT_FALSE(first_invalid_utf8(c.bytes).has_value());
  }
}

// One input and its expected quoted form under each style.
struct QuoteCase {
  std::string_view text;
  std::string_view controls;   // QuoteStyle::controls
  std::string_view invisible;  // QuoteStyle::invisible
};

class QuotedTextTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuotedTextTest, EachStyleEscapesItsSet) {
  const QuoteCase& c = GetParam();
  // The controls column doubles as the expectation for the default style.
  EXPECT_EQ(quoted_text(c.text), c.controls);
  EXPECT_EQ(quoted_text(c.text, QuoteStyle::controls), c.controls);
  EXPECT_EQ(quoted_text(c.text, QuoteStyle::invisible), c.invisible);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuotedTextTest,
    ::testing::Values(
        QuoteCase{"", R"("")", R"("")"}, QuoteCase{"caf\xC3\xA9", "\"caf\xC3\xA9\"", "\"caf\xC3\xA9\""},
        QuoteCase{"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
        QuoteCase{std::string_view("\t\r\n\0", 4), R"("\t\r\n\0")", R"("\t\r\n\0")"},
        QuoteCase{"\x01\x1F\x7F", R"("\u{1}\u{1f}\u{7f}")", R"("\u{1}\u{1f}\u{7f}")"},
        QuoteCase{"\xC2\x80\xC2\x9F\xC2\xA0", "\"\\u{80}\\u{9f}\xC2\xA0\"", "\"\\u{80}\\u{9f}\xC2\xA0\""},
        // soft hyphen, combining acute, zero-width space, byte order mark
        QuoteCase{"\xC2\xAD", "\"\xC2\xAD\"", R"("\u{ad}")"}, QuoteCase{"e\xCC\x81", "\"e\xCC\x81\"", R"("e\u{301}")"},
        QuoteCase{"\xE2\x80\x8B", "\"\xE2\x80\x8B\"", R"("\u{200b}")"},
        QuoteCase{"\xEF\xBB\xBF", "\"\xEF\xBB\xBF\"", R"("\u{feff}")"},
        // ill-formed bytes one by one, upper- or lower-case hex
        QuoteCase{"a\xE9z", R"("a\xE9z")", R"("a\xe9z")"},
        QuoteCase{"\xF0\x9F\x98", R"("\xF0\x9F\x98")", R"("\xf0\x9f\x98")"},
        QuoteCase{"\xED\xA0\x80!", R"("\xED\xA0\x80!")", R"("\xed\xa0\x80!")"}));

// The styles differ only on invisible characters and in the case of the
// hex digits of ill-formed bytes: over every text of one or two bytes that
// holds no character from U+00AD or U+0300 on (where the invisible ones
// start), upper-casing those digits makes them agree.
TEST(QuotedText, StylesAgreeOnEveryShortTextWithoutInvisibleCharacters) {
  // Counts the texts that were actually compared, so the final check proves the skip removed
  // exactly the intended set.
  int compared = 0;
  // a == -1 stands for "no first byte", so every one-byte text is covered as well as every
  // two-byte text.
  for (int a = -1; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      std::string text;
      if (a >= 0) text += static_cast<char>(a);
      text += static_cast<char>(b);
      const Utf8Sequence two = utf8_sequence_at(text, 0);
      // Skips only well-formed two-byte characters that are U+00AD or at least U+0300, the range
      // where the invisible style may escape more.
      if (two.valid && two.length == 2 && (two.code_point == 0xAD || two.code_point >= 0x300)) continue;
      std::string lower = quoted_text(text, QuoteStyle::invisible);
      // Upper-cases the two hex digits after each \x in the invisible output; the bound i + 3 <
      // size keeps both digits inside the string.
      for (std::size_t i = 0; i + 3 < lower.size(); ++i) {
        if (lower[i] == '\\' && lower[i + 1] == 'x') {
          for (std::size_t k = i + 2; k < i + 4; ++k) {
            if (lower[k] >= 'a' && lower[k] <= 'f') lower[k] = static_cast<char>(lower[k] - 'a' + 'A');
          }
        }
      }
      EXPECT_EQ(quoted_text(text, QuoteStyle::controls), lower);
      ++compared;
    }
  }
  // 257 * 256 = 65792 texts. Subtract one for U+00AD and 0x500 for U+0300 to U+07FF, the highest
  // two-byte code point being U+07FF. That leaves 64511 comparisons.
  EXPECT_EQ(compared, 257 * 256 - 1 - (0x800 - 0x300));
}

// '@', '[', '`' and '{' sit just outside the ranges A to Z and a to z, and C3 89 is a non-ASCII
// capital, so none of them may change.
TEST(LowerAscii, LowersOnlyAsciiCapitals) {
  EXPECT_EQ(lower_ascii("Descoteaux07_LEGACY.NII.GZ"), "descoteaux07_legacy.nii.gz");
  EXPECT_EQ(lower_ascii("\xC3\x89@[`{"), "\xC3\x89@[`{");
}

// Both checks use exact equality, so the constants must hold these values bit for bit.
TEST(Numbers, AnglesConvertWithTheNearestConstants) {
  EXPECT_EQ(kRadiansPerDegree * 180.0, kPi);
  EXPECT_EQ(static_cast<double>(kRadiansPerDegreeF), 0.01745329238474369);
}

}  // namespace
}  // namespace tul
