#pragma once
// Helpers shared by the test-only modules: their creation, parameter lists
// from text signatures, raw values out of Python objects, and library
// results as None or a ValueError.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "frame/binding.hpp"
#include "frame/errors.hpp"
#include "frame/numpy_api.hpp"
#include "tul/eigen_blocking.hpp"
#include "tul/result.hpp"

namespace orvane::py {

// A test-only module starts as `_orvane` does: NumPy's API imported and
// Eigen's cache sizes fixed, so that the internals it runs give the bits
// they give inside the package, on every machine.
inline PyObject* create_test_module(PyModuleDef& definition) {
  if (!import_numpy()) return nullptr;
  tul::fix_eigen_blocking();
  return PyModule_Create(&definition);
}

// The parameters of a test function, parsed once; I tells the functions apart.
template <std::size_t I>
const FunctionSpec& spec_of(const char* signature) {
  static const FunctionSpec spec = FunctionSpec::from_text_signature(signature);
  return spec;
}

inline PyObject* none_or_raise(const tul::Result<tul::Ok>& result) {
  if (!result) value_error_from_message(result.error().display());
  Py_RETURN_NONE;
}

inline std::vector<std::uint8_t> bytes_of(PyObject* object, const char* what) {
  if (!object || !PyBytes_Check(object)) raise_type_error(std::string("argument '") + what + "': expected bytes");
  const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(object));
  return std::vector<std::uint8_t>(data, data + PyBytes_GET_SIZE(object));
}

template <class T>
std::vector<T> values_of(const std::vector<std::uint8_t>& bytes) {
  std::vector<T> out(bytes.size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

inline std::string text_of(PyObject* object) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (!data) throw PythonError{};
  return std::string(data, static_cast<std::size_t>(size));
}

// A str, or a bytes object (which may hold any byte: NUL, invalid UTF-8).
inline std::string raw_text_of(PyObject* object) {
  if (!PyBytes_Check(object)) return text_of(object);
  return std::string(PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object)));
}

}  // namespace orvane::py
