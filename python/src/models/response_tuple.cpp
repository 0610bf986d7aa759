/*
 * Converts a core ResponseFunction to the Python (coeffs, lmax) tuple and back, and judges whether
 * an lmax matches a response's column count. response_degree_refusal returns the message rather
 * than raising, so response_to_text and check_wm_response_degree can each raise it under their own
 * wording of the lmax's name.
 */
#include "models/response_tuple.hpp"

#include <string>

#include "core/format.hpp"
#include "core/internal_failure.hpp"
#include "frame/arrays.hpp"
#include "frame/errors.hpp"
#include "frame/results.hpp"

namespace orvane::py {

Ref response_to_tuple(const ResponseFunction& response) {
  auto [array, lmax] = response_rows_to_array(response);
  Ref coeffs = to_numpy(std::move(array));
  Ref degree = new_uint(lmax);
  // PyTuple_SET_ITEM steals a reference, so each Ref releases its object into the tuple; if
  // PyTuple_New fails, check raises first and the two Refs still own their objects.
  Ref tuple(check(PyTuple_New(2)));
  PyTuple_SET_ITEM(tuple.get(), 0, coeffs.release());
  PyTuple_SET_ITEM(tuple.get(), 1, degree.release());
  return tuple;
}

ResponseFunction response_of(const ResponseArgument& argument) {
  return response_rows_from_array(argument.coefficients, argument.lmax);
}

std::optional<std::string> response_degree_refusal(std::string_view what, std::uint64_t columns, std::uint64_t lmax) {
  require(columns > 0, "a response degree is judged against at least one column");
  // With 3 columns (degrees 0, 2, 4), an lmax of 4 or 5 gives 4/2+1 = 3 and passes; an lmax of 6
  // gives 4 and is refused, with the range [4, 5].
  if (lmax / 2 + 1 == columns) return std::nullopt;
  const std::uint64_t even = 2 * (columns - 1);
  return format_message("{} must lie in [{}, {}] for {} zonal coefficients per row, got {}",
                        {what, std::to_string(even), std::to_string(even + 1), std::to_string(columns),
                         std::to_string(lmax)});
}

void check_wm_response_degree(std::string_view name, const ResponseArgument& argument) {
  const std::uint64_t columns = argument.coefficients.shape(1);
  // Zero columns returns early because response_degree_refusal requires at least one column.
  if (columns == 0) return;
  const std::string what = std::string(name) + " lmax";
  if (auto refusal = response_degree_refusal(what, columns, argument.lmax)) value_error_from_message(*refusal);
}

}  // namespace orvane::py
