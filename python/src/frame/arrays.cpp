/*
 * Supplies the out-of-line parts of the NumPy boundary: the TypeError text for refused
 * conversions, and wrap_buffer. wrap_buffer hands a C++ buffer to a new array whose base is a
 * capsule, so the buffer's release function runs when the array is freed.
 */
#include "frame/arrays.hpp"

namespace orvane::py {

namespace {

struct OwnedBuffer {
  void* data;
  void (*release)(void*);
};

void release_capsule(PyObject* capsule) {
  auto* buffer = static_cast<OwnedBuffer*>(PyCapsule_GetPointer(capsule, "orvane.buffer"));
  if (!buffer) return;
  buffer->release(buffer->data);
  delete buffer;
}

}  // namespace

void refuse_conversion(PyObject* obj, const std::string& kind) {
  Ref qualname(PyType_GetQualName(Py_TYPE(obj)));
  const char* type_name = qualname ? PyUnicode_AsUTF8(qualname.get()) : nullptr;
  if (!type_name) throw PythonError{};
  std::string text = "'";
  text.append(type_name).append("' object cannot be converted to '").append(kind).append("'");
  raise_type_error(text);
}

PyObject* wrap_buffer(void* data, void (*release)(void*), int type, int ndim, const npy_intp* dims) {
  auto* owned = new OwnedBuffer{data, release};
  PyObject* capsule = PyCapsule_New(owned, "orvane.buffer", release_capsule);
  // No array owns the buffer yet, so it is released here.
  if (!capsule) {
    release(data);
    delete owned;
    return nullptr;
  }
  PyObject* array = PyArray_New(&PyArray_Type, ndim, const_cast<npy_intp*>(dims), type, nullptr, data, 0,
                                NPY_ARRAY_CARRAY, nullptr);
  if (!array) {
    // Dropping the capsule runs release_capsule, which frees the buffer.
    Py_DECREF(capsule);
    return nullptr;
  }
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), capsule) < 0) {
    Py_DECREF(array);  // the capsule reference was stolen and released
    return nullptr;
  }
  return array;
}

}  // namespace orvane::py
