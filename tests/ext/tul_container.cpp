// Test-only module `_orvane_test_tul_container`: the container library's
// element conversions, so that the tests can compare them with NumPy's.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "frame/arguments.hpp"
#include "frame/arrays.hpp"
#include "frame/errors.hpp"
#include "frame/results.hpp"
#include "tul/float16.hpp"
#include "tul/typed_view.hpp"
#include "support/test_module.hpp"

namespace orvane::py {
namespace {

// One single-column stored array from the arguments `data` (bytes) and
// `dtype` (an element type name).
tul::StoredArray stored_array(const Arguments& arguments) {
  // A missing argument or any object other than bytes is a TypeError, raised before the dtype is
  // looked at.
  PyObject* data = arguments.object("data");
  if (!data || !PyBytes_Check(data)) raise_type_error("argument 'data': expected bytes");
  const std::string dtype_text = arguments.text("dtype", "");
  // The name is looked up as given; any name dtype_from_name does not know becomes a ValueError
  // that quotes it.
  const std::optional<tul::TulDtype> dtype = tul::dtype_from_name(dtype_text);
  if (!dtype) value_error_from_message("unknown dtype " + dtype_text);
  tul::StoredArray array;
  // The bytes are copied as they are. The copy is skipped when empty, since an empty vector's data
  // pointer may be null, which memcpy does not accept even for zero bytes.
  array.bytes.resize(static_cast<std::size_t>(PyBytes_GET_SIZE(data)));
  if (!array.bytes.empty()) std::memcpy(array.bytes.data(), PyBytes_AS_STRING(data), array.bytes.size());
  // With one column each element is a row, so rows() is the floor of the byte count over the
  // element size: 10 bytes of float32 hold 2 rows.
  array.ncols = 1;
  array.dtype = *dtype;
  return array;
}

// to_f32_vec(data, dtype): the bytes of one stored array of the named element
// type, converted to a float32 array; a TulError is a ValueError.
PyObject* to_f32_vec_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    // Static, so the signature is parsed once, on the first call, and reused afterwards.
    static const FunctionSpec spec = FunctionSpec::from_text_signature("to_f32_vec(data, dtype)");
    Arguments arguments(spec, args, kwargs);
    const tul::StoredArray array = stored_array(arguments);
    tul::Result<std::vector<float>> values = tul::to_f32_vec(array);
    if (!values) value_error_from_message(values.error().display());

    // The converted values are copied into an owned 1-D float32 array of the same length; an empty
    // result gives a zero-length array without calling memcpy.
    NdArray<float, 1> out({values->size()});
    if (!values->empty()) std::memcpy(out.data(), values->data(), values->size() * sizeof(float));
    return to_numpy(std::move(out)).release();
  });
}

// time_to_f32_vec(data, dtype, repeat): the best wall time in seconds of
// `repeat` conversions of one stored array, for the benchmark.
PyObject* time_to_f32_vec_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    static const FunctionSpec spec = FunctionSpec::from_text_signature("time_to_f32_vec(data, dtype, repeat=5)");
    Arguments arguments(spec, args, kwargs);
    const tul::StoredArray array = stored_array(arguments);
    // With repeat 0 the loop never runs, and the infinity that best starts at is what is returned.
    const std::uint64_t repeat = arguments.usize("repeat", 5);
    double best = std::numeric_limits<double>::infinity();
    for (std::uint64_t i = 0; i < repeat; ++i) {
      // Only the conversion is timed; argument parsing and building the stored array happen once,
      // outside the loop, on steady_clock's monotonic time.
      const auto start = std::chrono::steady_clock::now();
      tul::Result<std::vector<float>> values = tul::to_f32_vec(array);
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      // The result is checked after the timing, so a failing conversion raises on its first run
      // instead of being timed again.
      if (!values) value_error_from_message(values.error().display());
      // Keeps the fastest run: times of 0.012, 0.010 and 0.011 seconds return 0.010.
      best = std::min(best, elapsed.count());
    }
    return PyFloat_FromDouble(best);
  });
}

PyObject* set_processor_half_conversion_enabled_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    static const FunctionSpec spec =
        FunctionSpec::from_text_signature("set_processor_half_conversion_enabled(enabled)");
    Arguments arguments(spec, args, kwargs);
    // The flag is passed to the library as read, and enabled defaults to true when it is not
    // given.
    tul::set_processor_half_conversion_enabled(arguments.boolean("enabled", true));
    Py_RETURN_NONE;
  });
}

PyObject* processor_half_conversion_available_entry(PyObject*, PyObject*) {
  // These entries take no arguments (METH_NOARGS) and turn the library's answer into a Python
  // bool.
  return call_guarded([] { return PyBool_FromLong(tul::processor_half_conversion_available()); });
}

PyObject* processor_half_conversion_in_use_entry(PyObject*, PyObject*) {
  return call_guarded([] { return PyBool_FromLong(tul::processor_half_conversion_in_use()); });
}

// Entries that take keywords have three parameters, so they are cast through void (*)() to
// PyCFunction, as METH_VARARGS | METH_KEYWORDS requires; the all-null entry ends the table.
PyMethodDef methods[] = {
    {"to_f32_vec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(to_f32_vec_entry)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"time_to_f32_vec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(time_to_f32_vec_entry)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"set_processor_half_conversion_enabled",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(set_processor_half_conversion_enabled_entry)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"processor_half_conversion_available", processor_half_conversion_available_entry, METH_NOARGS, nullptr},
    {"processor_half_conversion_in_use", processor_half_conversion_in_use_entry, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// An m_size of -1 gives the module no per-module state, so CPython does not support it in
// sub-interpreters.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "_orvane_test_tul_container", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace orvane::py

// CPython finds this function by the name PyInit_ followed by the module name; it returns null
// when NumPy's API fails to import.
PyMODINIT_FUNC PyInit__orvane_test_tul_container() {
  return orvane::py::create_test_module(orvane::py::module_definition);
}
