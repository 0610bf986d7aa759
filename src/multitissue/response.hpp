#pragma once
// Tissue response functions: the per-shell zonal SH coefficients of one
// tissue, their plain-text form (comment lines starting with '#', one line of
// space-separated values per shell) and the errors of reading that text.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/array.hpp"
#include "core/core_error.hpp"
#include "core/result.hpp"

namespace orvane {

// One tissue's response. Row i is shell i (row 0 the b=0 shell); entry k of
// a row is the zonal coefficient of degree 2k. Nothing is enforced: rows may
// differ in width and `lmax` need not match them.
struct ResponseFunction {
  std::vector<std::vector<double>> coeffs;
  std::uint64_t lmax = 0;
};

// Why a response could not be read or used; `source` names where it came
// from (a file, "<text>", or the tissue a check was given).
struct ResponseFileError {
  struct Empty {};
  struct RaggedRow {
    std::uint64_t row = 0;  // 1-based among the data rows
    std::uint64_t columns = 0;
    std::uint64_t expected = 0;
  };
  struct NotANumber {
    std::uint64_t row = 0;     // 1-based line number, every line counted
    std::uint64_t column = 0;  // 1-based field within its line
    std::string token;
  };
  // A decimal number whose magnitude no float64 reaches, above the largest
  // or below the smallest: it would read as an infinity or a zero, which the
  // text did not say.
  struct BeyondFloat64 {
    std::uint64_t row = 0;     // as NotANumber
    std::uint64_t column = 0;
    std::string token;
  };
  struct NotIsotropic {
    std::uint64_t columns = 0;
  };
  struct AnisotropicB0Row {
    std::uint64_t index = 0;  // 0-based within the row
    double value = 0.0;
  };
  struct NotFinite {
    std::uint64_t row = 0;    // 0-based, row 0 the b=0 shell
    std::uint64_t index = 0;  // 0-based within the row
    double value = 0.0;
  };
  using Detail = std::variant<Empty, RaggedRow, NotANumber, BeyondFloat64, NotIsotropic, AnisotropicB0Row, NotFinite>;

  std::string source;
  Detail detail;

  std::string display() const;
};

// The header comment, then one line per row: each value with 16 significant
// digits in exponent form, separated by single spaces. Never fails.
std::string write_response_text(const ResponseFunction& response);

// Reads the text form; `lmax` comes from the row width, never the header.
Result<ResponseFunction, ResponseFileError> parse_response_text(std::string_view text, std::string_view source);

// The error as the module reports it: kind Other with the display text.
CoreError response_error_to_module_error(ResponseFileError error);

// Copies every element of every row of a (shells, coefficients) array.
ResponseFunction response_rows_from_array(const StridedView<double, 2>& coeffs, std::uint64_t lmax);

// The rows as a (rows, widest row) array, shorter rows padded with 0.
std::pair<NdArray<double, 2>, std::uint64_t> response_rows_to_array(const ResponseFunction& response);

}  // namespace orvane
