// The bodies of the response text conversions.
#include "frame/arguments.hpp"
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
    return new_str(write_response_text(response_rows_from_array(coeffs, lmax))).release();
  });
}

}  // namespace orvane::py
