#include "frame/errors.hpp"

#include "frame/ref.hpp"
#include "core/sizes.hpp"

namespace orvane::py {

void raise(PyObject* type, const std::string& text) {
  // Sized, so a NUL inside the text (a caller's token) does not cut it;
  // bytes that are not UTF-8 show as replacement characters.
  Ref message(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (message) PyErr_SetObject(type, message.get());
  throw PythonError{};
}

void warn(PyObject* category, const std::string& text) {
  const Ref message(check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace")));
  check_status(PyErr_WarnFormat(category, 1, "%U", message.get()));
}

PyObject* internal_failure_type() {
  // Created under the interpreter lock, so the first use is not raced.
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "_orvane.InternalFailure",
      "A broken internal invariant ended the call. This is a defect of the module, not of the input.",
      PyExc_BaseException, nullptr);
  return type;
}

void set_internal_failure(const char* text) {
  PyObject* type = internal_failure_type();
  if (!type) return;  // the creation failure is the current exception
  const char* message = (text && *text) ? text : "internal failure";
  PyErr_SetString(type, message);
}

void set_memory_error(const std::exception& e) {
  if (const auto* refused = dynamic_cast<const AllocationRefused*>(&e)) {
    PyErr_SetString(PyExc_MemoryError, refused->what());
    return;
  }
  const std::string text = std::string("the request needs more memory than can be allocated (") + e.what() + ")";
  PyErr_SetString(PyExc_MemoryError, text.c_str());
}

}  // namespace orvane::py
