// The bodies of the multi-tissue functions: the response text conversions.
#include "frame/arguments.hpp"
#include "frame/arrays.hpp"
#include "frame/results.hpp"
#include "models/entries.hpp"
#include "module/function_table.hpp"
#include "multitissue/response.hpp"

namespace orvane::py {

namespace {

// A response as Python sees it: (coeffs (shells, coefficients), lmax).
Ref response_to_tuple(const ResponseFunction& response) {
  auto [array, lmax] = response_rows_to_array(response);
  Ref coeffs = to_numpy(std::move(array));
  Ref degree = new_uint(lmax);
  Ref tuple(check(PyTuple_New(2)));
  PyTuple_SET_ITEM(tuple.get(), 0, coeffs.release());
  PyTuple_SET_ITEM(tuple.get(), 1, degree.release());
  return tuple;
}

}  // namespace

// Both response functions keep the interpreter lock: they are quick and
// touch no shared state.
PyObject* response_from_text_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments arguments(function_spec(Function::response_from_text), args, kwargs);
    const std::string text = arguments.text("text", {});
    auto parsed = parse_response_text(text, "<text>");
    if (!parsed) value_error_from_message(parsed.error().display());
    return response_to_tuple(*parsed).release();
  });
}

PyObject* response_to_text_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments arguments(function_spec(Function::response_to_text), args, kwargs);
    const auto coeffs = arguments.array<double, 2>("coeffs");
    const std::uint64_t lmax = arguments.usize("lmax", 0);
    return new_str(write_response_text(response_rows_from_array(coeffs, lmax))).release();
  });
}

}  // namespace orvane::py
