#pragma once
// UTF-8 checks for the texts the container writers put into files and
// archive entry names.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tul {

// The byte offset of the first byte that does not start a well-formed UTF-8
// sequence (overlong forms, surrogates and values above U+10FFFF included);
// absent when the whole text is well-formed.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

// The text with every ill-formed sequence (its maximal subpart) replaced by
// one U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace tul
