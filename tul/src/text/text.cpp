/*
 * Decodes UTF-8 one sequence at a time under the strict rules, and builds on that decoder: it
 * finds the first invalid position, replaces invalid input with U+FFFD, and lowercases ASCII
 * letters.
 */
#include "tul/text.hpp"

#include <cstdint>

namespace tul {

// The second byte's range depends on the lead byte so that overlong forms,
// surrogates and code points above U+10FFFF are rejected.
Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t pos) {
  // Precondition: pos < text.size(). For an invalid sequence, length counts the bytes of its valid
  // prefix: 1 for a bad lead byte, and i when the input ends or byte i is rejected, so "\xE2\x82"
  // at the end gives length 2.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(pos);
  if (lead < 0x80) return {1, true, char32_t{lead}};
  std::size_t length = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F;
    // E0 80 80 would spell a code point below U+0800 in three bytes; ED A0 would start a
    // surrogate.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false, 0};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (pos + i >= text.size()) return {i, false, 0};
    const std::uint8_t b = byte(pos + i);
    const bool accepted = i == 1 ? (b >= low && b <= high) : (b & 0xC0) == 0x80;
    if (!accepted) return {i, false, 0};
    value = (value << 6) | (b & 0x3F);
  }
  return {length, true, value};
}

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Sequence sequence = utf8_sequence_at(text, pos);
    if (!sequence.valid) return pos;
    pos += sequence.length;
  }
  return std::nullopt;
}

// "\xE2\x82A" gives one U+FFFD then "A" under subpart; the per-byte mode advances one byte and
// then rejects 0x82 as well, so it writes two replacements.
std::string utf8_lossy(std::string_view text, Utf8Replacement unit) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Sequence sequence = utf8_sequence_at(text, pos);
    if (sequence.valid) {
      out.append(text.substr(pos, sequence.length));
      pos += sequence.length;
    } else {
      out += "\xEF\xBF\xBD";
      pos += unit == Utf8Replacement::subpart ? sequence.length : 1;
    }
  }
  return out;
}

// Only bytes A-Z change, so multibyte UTF-8 sequences pass through untouched.
std::string lower_ascii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace tul
