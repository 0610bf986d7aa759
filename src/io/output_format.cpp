/*
 * Names, infers and prints output formats. output_format_from_name turns a format= string into an
 * OutputFormat, and output_format_from_extension does the same for a file ending;
 * resolve_output_format tries them in that order after checking the fixel container choice.
 * quoted_text and display_text make arbitrary bytes printable for messages: the first escapes them
 * like a debug string, the second replaces each invalid byte. Both walk the text with decode_utf8.
 */
#include "io/output_format.hpp"

#include <array>
#include <cstdio>
#include <utility>
#include <vector>

namespace orvane {

namespace {

// Decodes one UTF-8 sequence at `i`; none when the bytes there are not a
// valid, shortest-form scalar value.
std::optional<std::pair<char32_t, std::size_t>> decode_utf8(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // i must lie inside s; both callers loop only while i < s.size().
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return std::pair{char32_t{b0}, std::size_t{1}};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  // The lead byte fixes the length and the smallest value that length may encode. Continuation
  // bytes, and lead bytes from 0xF8 up, fall through to none.
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, value = b0 & 0x1F, minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, value = b0 & 0x0F, minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, value = b0 & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + length > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    // Example: the bytes C3 A9 give (0x03 << 6) | 0x29 = 0xE9, with length 2.
    value = (value << 6) | (b & 0x3F);
  }
  // Overlong forms fail the minimum test, as C0 80 does with value 0, which is below 0x80. Values
  // past 0x10FFFF and surrogates are refused as well.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return std::pair{value, length};
}

// Characters shown escaped although valid: controls, format and separator
// characters that print nothing, and the common combining-mark blocks.
bool needs_escape(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr std::array<Range, 17> kRanges{{
      {0x0000, 0x001F}, {0x007F, 0x009F}, {0x00AD, 0x00AD}, {0x0300, 0x036F}, {0x0483, 0x0489},
      {0x0591, 0x05BD}, {0x061C, 0x061C}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F},
      {0x2028, 0x202E}, {0x2060, 0x206F}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
      {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB},
  }};
  // Any hit returns true, so the order of the inclusive ranges does not matter.
  for (const Range& r : kRanges) {
    if (c >= r.first && c <= r.last) return true;
  }
  return false;
}

std::string hex(std::uint32_t value) {
  std::array<char, 16> buffer{};
  // Lower-case hex with no leading zeros; 16 bytes hold the 8 digits a 32-bit value can need.
  const int n = std::snprintf(buffer.data(), buffer.size(), "%x", value);
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

bool is_directory_output(OutputFormat format) {
  return format == OutputFormat::MrtrixFixelDirNifti || format == OutputFormat::MrtrixFixelDirMif ||
         format == OutputFormat::TulDirectory;
}

std::string_view output_format_name(OutputFormat format) {
  switch (format) {
    case OutputFormat::MrtrixFixelDirNifti:
    case OutputFormat::MrtrixFixelDirMif:
      // Both fixel-directory variants share one name; output_format_from_name tells them apart by
      // its flag.
      return "mrtrix-fixel-dir";
    case OutputFormat::TulArchive:
      return "tul-archive";
    case OutputFormat::TulDirectory:
      return "tul-directory";
    case OutputFormat::DsiStudioFz:
      return "dsistudio-fz";
    case OutputFormat::DsiStudioFibGz:
      return "dsistudio-fibgz";
    case OutputFormat::DipyPam5:
      return "dipy-pam5";
    case OutputFormat::MrtrixShImage:
      return "mrtrix-sh-image";
  }
  return "unknown";
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto decoded = decode_utf8(text, i);
    if (!decoded) {
      // An undecodable byte is shown as \x with two hex digits, so 0x5 gives \x05 and 0xff gives
      // \xff. The walk resumes at the very next byte.
      out += "\\x" + (static_cast<unsigned char>(text[i]) < 0x10 ? std::string("0") : std::string()) +
             hex(static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    const auto [c, length] = *decoded;
    switch (c) {
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (needs_escape(c)) {
          out += "\\u{" + hex(static_cast<std::uint32_t>(c)) + "}";
        } else {
          // Valid characters are copied as their original bytes, not re-encoded.
          out.append(text.substr(i, length));
        }
    }
    i += length;
  }
  out += '"';
  return out;
}

std::string display_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (const auto decoded = decode_utf8(text, i)) {
      out.append(text.substr(i, decoded->second));
      i += decoded->second;
    } else {
      // Each invalid byte becomes one fixed three-byte replacement sequence, so a run of n bad
      // bytes gives n replacements.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

CoreResult<OutputFormat> output_format_from_name(std::string_view name, bool fixel_container_is_mif) {
  static constexpr std::array<std::pair<std::string_view, OutputFormat>, 6> kNames{{
      {"tul-archive", OutputFormat::TulArchive},
      {"tul-directory", OutputFormat::TulDirectory},
      {"dsistudio-fz", OutputFormat::DsiStudioFz},
      {"dsistudio-fibgz", OutputFormat::DsiStudioFibGz},
      {"dipy-pam5", OutputFormat::DipyPam5},
      {"mrtrix-sh-image", OutputFormat::MrtrixShImage},
  }};
  for (const auto& [known, format] : kNames) {
    if (name == known) return format;
  }
  // The one name with two formats; the flag picks the container.
  if (name == "mrtrix-fixel-dir") {
    return fixel_container_is_mif ? OutputFormat::MrtrixFixelDirMif : OutputFormat::MrtrixFixelDirNifti;
  }
  return unexpected(CoreError::other(
      "unknown output format " + quoted_text(name) +
      "; expected one of tul-archive, tul-directory, dsistudio-fz, dsistudio-fibgz, dipy-pam5, mrtrix-sh-image, "
      "mrtrix-fixel-dir"));
}

std::optional<std::filesystem::path> final_component(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts(path.begin(), path.end());
  while (!parts.empty() && (parts.back().empty() || parts.back() == ".")) parts.pop_back();
  if (parts.empty()) return std::nullopt;
  const std::filesystem::path& last = parts.back();
  // A "..", a bare root name or a root directory names no file, so no ending is read from them.
  if (last == ".." || last == path.root_name() || last == path.root_directory()) return std::nullopt;
  return last;
}

std::optional<OutputFormat> output_format_from_extension(const std::filesystem::path& path) {
  const auto name = final_component(path);
  if (!name) return std::nullopt;
  // Only ASCII endings are tested, and no non-ASCII character lower-cases to
  // one of their letters, so ASCII lower-casing decides the same way.
  std::string lower = name->string();
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Endings are tested on the lower-cased name, so "Brain.FIB.GZ" matches .fib.gz. No ending maps
  // to a directory format; those need format=.
  if (ends_with(lower, ".tul")) return OutputFormat::TulArchive;
  if (ends_with(lower, ".fz")) return OutputFormat::DsiStudioFz;
  if (ends_with(lower, ".fib.gz")) return OutputFormat::DsiStudioFibGz;
  if (ends_with(lower, ".pam5")) return OutputFormat::DipyPam5;
  for (std::string_view ending : {".mif", ".mif.gz", ".nii", ".nii.gz"}) {
    if (ends_with(lower, ending)) return OutputFormat::MrtrixShImage;
  }
  return std::nullopt;
}

CoreResult<OutputFormat> resolve_output_format(const std::filesystem::path& path,
                                               const std::optional<std::string>& format,
                                               std::string_view fixel_container) {
  bool is_mif = false;
  // fixel_container is checked even when the chosen format is not a fixel directory.
  if (fixel_container == "mif") {
    is_mif = true;
  } else if (fixel_container != "nifti") {
    return unexpected(
        CoreError::other("fixel_container must be 'nifti' or 'mif', got " + quoted_text(fixel_container)));
  }
  // An explicit format wins over the extension: "x.tul" with format "dipy-pam5" gives DipyPam5.
  if (format) return output_format_from_name(*format, is_mif);
  if (auto inferred = output_format_from_extension(path)) return *inferred;
  return unexpected(CoreError::other(
      "cannot infer the output format from " + quoted_text(path.string()) +
      "; use a .tul, .fz, .fib.gz, .pam5, .mif(.gz) or .nii(.gz) extension, or pass format= (e.g. "
      "'tul-directory' or 'mrtrix-fixel-dir')"));
}

}  // namespace orvane
