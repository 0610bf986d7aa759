#include "utf8_text.hpp"

#include <cstdint>

namespace tul {
namespace {

// The sequence at `pos`: its length and whether it is well-formed. An
// ill-formed sequence covers its maximal subpart (the lead byte and the
// continuation bytes that were still acceptable), so each one stands for a
// single replacement character, as Unicode recommends. The second byte's
// range depends on the lead byte so that overlong forms, surrogates and code
// points above U+10FFFF are rejected.
struct Sequence {
  std::size_t length;
  bool valid;
};

Sequence sequence_at(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(pos);
  if (lead < 0x80) return {1, true};
  std::size_t length = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (pos + i >= text.size()) return {i, false};
    const std::uint8_t b = byte(pos + i);
    const bool accepted = i == 1 ? (b >= low && b <= high) : (b & 0xC0) == 0x80;
    if (!accepted) return {i, false};
  }
  return {length, true};
}

}  // namespace

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Sequence sequence = sequence_at(text, pos);
    if (!sequence.valid) return pos;
    pos += sequence.length;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Sequence sequence = sequence_at(text, pos);
    if (sequence.valid) {
      out.append(text.substr(pos, sequence.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    pos += sequence.length;
  }
  return out;
}

}  // namespace tul
