#pragma once
// How failures cross the module boundary. Inside the frame and the bodies a
// Python exception is raised by setting it and throwing `PythonError`;
// `call_guarded` turns that, and any broken invariant, into the entry's
// "no object" return. Nothing else leaves an entry.
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/core_error.hpp"
#include "core/parallel.hpp"
#include "frame/numpy_api.hpp"

namespace orvane::py {

// Thrown once a Python exception has been set.
struct PythonError {};

// Throws PythonError if a Python exception is set, or if `p` is null.
inline PyObject* check(PyObject* p) {
  if (!p) throw PythonError{};
  return p;
}
inline void check_status(int status) {
  if (status < 0) throw PythonError{};
}

[[noreturn]] void raise(PyObject* type, const std::string& text);

// Issues a warning of `category` with `text`, shown at the caller's line.
// When a warnings filter turns it into an error, that error is raised.
void warn(PyObject* category, const std::string& text);
[[noreturn]] inline void raise_type_error(const std::string& text) { raise(PyExc_TypeError, text); }

// The ValueError conversions of the boundary.
[[noreturn]] inline void value_error_from_message(const std::string& message) { raise(PyExc_ValueError, message); }
[[noreturn]] inline void value_error_from_core_error(const CoreError& e) { raise(PyExc_ValueError, e.display()); }
[[noreturn]] inline void value_error_from_pool_error(const PoolError& e) { raise(PyExc_ValueError, e.text); }
[[noreturn]] inline void value_error_from_json_error(const std::exception& e) { raise(PyExc_ValueError, e.what()); }

// The value of a core result, or its error as a ValueError.
template <class T>
T value_or_raise(CoreResult<T>&& result) {
  if (!result) value_error_from_core_error(result.error());
  return std::move(result).value();
}

// The module's exception for a broken internal invariant, derived directly
// from BaseException; created once per process on first use.
PyObject* internal_failure_type();
void set_internal_failure(const char* text);
// MemoryError, Python's exception for a request that cannot be allocated,
// with the failure's text when it carries a cause.
void set_memory_error(const std::exception& e);

template <class F>
PyObject* call_guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const PythonError&) {
    if (!PyErr_Occurred()) set_internal_failure(nullptr);
  } catch (const std::bad_alloc& e) {
    set_memory_error(e);
  } catch (const std::length_error& e) {
    // A container asked for more elements than it can ever hold.
    set_memory_error(e);
  } catch (const std::exception& e) {
    set_internal_failure(e.what());
  } catch (...) {
    set_internal_failure(nullptr);
  }
  return nullptr;
}

}  // namespace orvane::py
