#include "frame/errors.hpp"

namespace orvane::py {

void raise(PyObject* type, const std::string& text) {
  PyErr_SetString(type, text.c_str());
  throw PythonError{};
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

}  // namespace orvane::py
