// "header.json": the one text file of a container directory. The layout is
// fixed byte for byte (member order, two-space indentation, shortest
// round-trip numbers), so it is written by hand rather than by a generic
// JSON dumper.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>

#include "files/file_output.hpp"
#include "tul/tul_file.hpp"
#include "tul/text.hpp"

namespace tul {
namespace {

// Decimal exponents, of the first significant digit, that are still printed
// in positional form.
struct PositionalRange {
  int lowest;
  int highest;
};
// For doubles, exponents −5 to 15 print positionally: 1e-5 gives "0.00001", while 1e-6 gives
// "1e-6" and 1e16 gives "1e+16".
constexpr PositionalRange kDoubleRange{-5, 15};
// For floats the range is −6 to 12: 1e-6f gives "0.000001", while 1e-7f gives "1e-7".
constexpr PositionalRange kFloatRange{-6, 12};

// Shortest digits of a finite value that read back to it at its own width,
// laid out positionally inside `range` and as d.ddde±x outside it.
template <class T>
void append_shortest(std::string& out, T value, PositionalRange range) {
  char buffer[64];
  // Scientific format with no precision gives the shortest digits that read back to the same value
  // at T's own width.
  const std::to_chars_result written =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer));
  std::size_t pos = 0;
  if (text[pos] == '-') {
    out += '-';
    ++pos;
  }
  const std::size_t e_pos = text.find('e');
  std::string digits;
  // The decimal point is dropped from the digits: "1.25e+02" yields digits "125" and exponent 2.
  for (std::size_t i = pos; i < e_pos; ++i) {
    if (text[i] != '.') digits += text[i];
  }
  int exponent = 0;
  const std::string_view exponent_text = text.substr(e_pos + 1);
  const std::size_t skip_plus = exponent_text.front() == '+' ? 1 : 0;
  // from_chars does not accept a leading '+', hence the skip.
  std::from_chars(exponent_text.data() + skip_plus, exponent_text.data() + exponent_text.size(), exponent);

  const int n_digits = static_cast<int>(digits.size());
  if (exponent >= range.lowest && exponent <= range.highest) {
    // A negative exponent adds leading zeros: digits "125" with exponent −3 give "0.00125".
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else if (n_digits > exponent + 1) {
      out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
      out += '.';
      out.append(digits, static_cast<std::size_t>(exponent + 1));
    } else {
      out += digits;
      out.append(static_cast<std::size_t>(exponent + 1 - n_digits), '0');
      out += ".0";
    }
    return;
  }
  // Outside the range: "125" with exponent 20 gives "1.25e+20", and a single digit gives "1e+20",
  // with no padding of the exponent.
  out += digits[0];
  if (n_digits > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += exponent < 0 ? "e-" : "e+";
  out += std::to_string(exponent < 0 ? -exponent : exponent);
}

void append_double(std::string& out, double value) {
  // NaN and the infinities have no JSON number, so they are written as null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  append_shortest(out, value, kDoubleRange);
}

void append_float(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  append_shortest(out, value, kFloatRange);
}

void append_indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(2 * depth), ' '); }

// Writes the document into a growing buffer; the first failure (a string
// that is not UTF-8, a binary JSON value) is kept and ends the write.
class HeaderJsonWriter {
 public:
  // The text is public, and tul_header_json appends numbers to it directly.
  std::string out;
  std::optional<TulError> failure;

  void string(std::string_view text) {
    // Invalid text is still copied out. Only the failure is recorded, and it later discards the
    // whole result.
    if (const std::optional<std::size_t> bad = first_invalid_utf8(text)) {
      fail_once("invalid UTF-8 byte at index " + std::to_string(*bad) + " of a string");
    }
    out += '"';
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(byte));
            out += escaped;
          } else {
            out += c;
          }
      }
    }
    out += '"';
  }

  // Opens an object or array member list; `first` tracks the separators.
  void open(char bracket) { out += bracket; }
  void next_item(bool& first, int depth) {
    // Every item starts on its own indented line, with a comma before all but the first.
    out += first ? "\n" : ",\n";
    first = false;
    append_indent(out, depth);
  }
  // An empty list closes on the same line, giving "{}" or "[]".
  void close(char bracket, bool empty, int depth) {
    if (!empty) {
      out += '\n';
      append_indent(out, depth);
    }
    out += bracket;
  }
  void key(bool& first, int depth, std::string_view name) {
    next_item(first, depth);
    string(name);
    out += ": ";
  }

  // A JSON value at nesting `depth` (its opening line already written).
  void value(const nlohmann::json& v, int depth) {
    using Type = nlohmann::json::value_t;
    switch (v.type()) {
      case Type::null: out += "null"; break;
      case Type::boolean: out += v.get<bool>() ? "true" : "false"; break;
      case Type::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
      case Type::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
      case Type::number_float: append_double(out, v.get<double>()); break;
      case Type::string: string(v.get_ref<const std::string&>()); break;
      case Type::object: {
        bool first = true;
        open('{');
        for (const auto& [name, member] : v.items()) {
          key(first, depth + 1, name);
          value(member, depth + 1);
        }
        close('}', first, depth);
        break;
      }
      case Type::array: {
        bool first = true;
        open('[');
        for (const nlohmann::json& element : v) {
          next_item(first, depth + 1);
          value(element, depth + 1);
        }
        close(']', first, depth);
        break;
      }
      case Type::binary:
      case Type::discarded:
        // A null placeholder keeps the text well formed while the failure is kept.
        fail_once("a binary or discarded value has no JSON text");
        out += "null";
        break;
    }
  }

 private:
  void fail_once(std::string message) {
    // Only the first failure is kept; later ones are ignored.
    if (!failure) failure = TulError::json(std::move(message));
  }
};

}  // namespace

Result<std::string> tul_header_json(const TulHeader& header) {
  HeaderJsonWriter w;
  std::string& out = w.out;
  bool first = true;
  w.open('{');

  // The member order is fixed: matrix, dimensions, counts, optional fields, quantisation, PAM
  // metadata, then the extras.
  w.key(first, 1, "VOXEL_TO_RASMM");
  bool first_row = true;
  w.open('[');
  for (int r = 0; r < 4; ++r) {
    w.next_item(first_row, 2);
    bool first_entry = true;
    w.open('[');
    for (int c = 0; c < 4; ++c) {
      w.next_item(first_entry, 3);
      // The matrix is read row-major, at index 4r + c.
      append_double(out, header.voxel_to_rasmm[static_cast<std::size_t>(4 * r + c)]);
    }
    w.close(']', false, 2);
  }
  w.close(']', false, 1);

  w.key(first, 1, "DIMENSIONS");
  bool first_dim = true;
  w.open('[');
  for (const std::uint64_t d : header.dimensions) {
    w.next_item(first_dim, 2);
    out += std::to_string(d);
  }
  w.close(']', false, 1);

  const auto count = [&](std::string_view name, std::uint64_t value) {
    w.key(first, 1, name);
    out += std::to_string(value);
  };
  const auto text = [&](std::string_view name, const std::string& value) {
    w.key(first, 1, name);
    w.string(value);
  };
  const auto flag = [&](std::string_view name, bool value) {
    w.key(first, 1, name);
    out += value ? "true" : "false";
  };
  count("NB_VOXELS", header.nb_voxels);
  count("NB_PEAKS", header.nb_peaks);
  // Each optional member appears only when it is set.
  if (header.nb_sphere_vertices) count("NB_SPHERE_VERTICES", *header.nb_sphere_vertices);
  if (header.nb_sphere_faces) count("NB_SPHERE_FACES", *header.nb_sphere_faces);
  if (header.sh_order) count("SH_ORDER", *header.sh_order);
  if (header.sh_basis) text("SH_BASIS", *header.sh_basis);
  if (header.sh_full_basis) flag("SH_FULL_BASIS", *header.sh_full_basis);
  if (header.sh_legacy) flag("SH_LEGACY", *header.sh_legacy);
  if (header.canonical_dense_representation) {
    text("CANONICAL_DENSE_REPRESENTATION",
         std::string(dense_representation_name(*header.canonical_dense_representation)));
  }
  if (header.sphere_id) text("SPHERE_ID", *header.sphere_id);
  if (header.odf_sample_domain) text("ODF_SAMPLE_DOMAIN", *header.odf_sample_domain);

  if (!header.array_quantization.empty()) {
    w.key(first, 1, "ARRAY_QUANTIZATION");
    bool first_entry = true;
    w.open('{');
    for (const auto& [name, quantization] : header.array_quantization) {
      w.key(first_entry, 2, name);
      bool first_field = true;
      w.open('{');
      w.key(first_field, 3, "slope");
      append_float(out, quantization.slope);
      w.key(first_field, 3, "intercept");
      append_float(out, quantization.intercept);
      w.key(first_field, 3, "stored_dtype");
      w.string(quantization.stored_dtype);
      w.close('}', false, 2);
    }
    w.close('}', false, 1);
  }

  if (header.pam_metadata) {
    const PamMetadata& pam = *header.pam_metadata;
    w.key(first, 1, "PAM_METADATA");
    bool first_field = true;
    w.open('{');
    if (pam.total_weight) {
      w.key(first_field, 2, "total_weight");
      append_double(out, *pam.total_weight);
    }
    if (pam.ang_thr) {
      w.key(first_field, 2, "ang_thr");
      append_double(out, *pam.ang_thr);
    }
    if (pam.basis_assumed) {
      w.key(first_field, 2, "basis_assumed");
      w.string(*pam.basis_assumed);
    }
    // Passing first_field here makes a PAM metadata object with no fields print as "{}".
    w.close('}', first_field, 1);
  }

  // Extra members follow all the fixed ones, each written through the generic value writer.
  for (const auto& [name, value] : header.extra) {
    w.key(first, 1, name);
    w.value(value, 1);
  }
  w.close('}', false, 0);

  // Any recorded failure replaces the text entirely.
  if (w.failure) return std::move(*w.failure);
  return std::move(out);
}

Result<Ok> write_header_json(const TulHeader& header, const std::filesystem::path& path) {
  Result<std::string> text = tul_header_json(header);
  if (!text) return std::move(text).error();
  // The full text is built first, then written in a single whole-file write.
  return write_whole_file(path, text->data(), text->size());
}

}  // namespace tul
