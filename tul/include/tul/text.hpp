#pragma once
// Text as messages and files carry it: UTF-8 well-formedness, the two ways
// of showing ill-formed bytes, and ASCII case folding.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tul {

// The sequence starting at a byte offset: its length and, when it is a
// well-formed UTF-8 sequence (shortest form, no surrogate, at most U+10FFFF),
// the code point it encodes. An ill-formed sequence covers its maximal
// subpart: the lead byte and the continuation bytes that were still
// acceptable.
struct Utf8Sequence {
  std::size_t length = 1;
  bool valid = false;
  char32_t code_point = 0;
};
Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t pos);

// The byte offset of the first byte that does not start a well-formed UTF-8
// sequence (overlong forms, surrogates and values above U+10FFFF included);
// absent when the whole text is well-formed.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

// What one U+FFFD stands for when ill-formed text is made well-formed.
enum class Utf8Replacement {
  subpart,  // each maximal subpart, as Unicode recommends
  byte,     // each byte that does not start a well-formed sequence
};

// The text with its ill-formed sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view text, Utf8Replacement unit = Utf8Replacement::subpart);

// The text with ASCII capitals lowered; other bytes unchanged.
std::string lower_ascii(std::string_view text);

}  // namespace tul
