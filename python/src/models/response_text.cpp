// The bodies of the response text conversions.
#include "core/format.hpp"
#include "frame/arguments.hpp"
#include "frame/errors.hpp"
#include "frame/arrays.hpp"
#include "frame/option_ranges.hpp"
#include "frame/results.hpp"
#include "models/entries.hpp"
#include "module/function_table.hpp"
#include "multitissue/response.hpp"
#include "models/response_tuple.hpp"

namespace orvane::py {

// Both response functions keep the interpreter lock: they are quick and
// touch no shared state.
PyObject* response_from_text_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments arguments(function_spec(Function::response_from_text), args, kwargs);
    const std::string text = arguments.text("text");
    auto parsed = parse_response_text(text, "<text>");
    if (!parsed) value_error_from_message(parsed.error().display());
    return response_to_tuple(*parsed).release();
  });
}

PyObject* response_to_text_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments arguments(function_spec(Function::response_to_text), args, kwargs);
    const auto coeffs = arguments.array<double, 2>("coeffs");
    const std::uint64_t lmax = arguments.usize("lmax");
    check_option_ranges(arguments);
    // The text reads back as the rows say: a text without a row, or with
    // rows without a value, reads back as empty, and its lmax is that of the
    // rows' width, which the header must not contradict.
    if (coeffs.shape(0) == 0 || coeffs.shape(1) == 0) {
      value_error_from_message(format_message(
          "coeffs must have at least one row (a shell) and one column (its l=0 coefficient), got shape {}",
          {format_shape(coeffs.shape())}));
    }
    if (auto refusal = response_degree_refusal("lmax", coeffs.shape(1), lmax)) value_error_from_message(*refusal);
    return new_str(write_response_text(response_rows_from_array(coeffs, lmax))).release();
  });
}

}  // namespace orvane::py
