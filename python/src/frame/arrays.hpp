#pragma once
// NumPy arrays at the boundary: arguments borrowed as read-only strided views
// (exact element type and dimension count, nothing cast or copied), results
// handed over without a copy.
#include <cstdint>
#include <string>

#include "core/array.hpp"
#include "frame/errors.hpp"
#include "frame/ref.hpp"

namespace orvane::py {

template <class T>
constexpr int numpy_type();
template <> constexpr int numpy_type<bool>() { return NPY_BOOL; }
template <> constexpr int numpy_type<std::uint8_t>() { return NPY_UINT8; }
template <> constexpr int numpy_type<std::uint32_t>() { return NPY_UINT32; }
template <> constexpr int numpy_type<float>() { return NPY_FLOAT32; }
template <> constexpr int numpy_type<double>() { return NPY_FLOAT64; }

template <class T>
constexpr const char* numpy_type_name();
template <> constexpr const char* numpy_type_name<bool>() { return "bool"; }
template <> constexpr const char* numpy_type_name<std::uint8_t>() { return "uint8"; }
template <> constexpr const char* numpy_type_name<std::uint32_t>() { return "uint32"; }
template <> constexpr const char* numpy_type_name<float>() { return "float32"; }
template <> constexpr const char* numpy_type_name<double>() { return "float64"; }

// "'{type}' object cannot be converted to '{kind}'" as a TypeError.
[[noreturn]] void refuse_conversion(PyObject* obj, const std::string& kind);

template <class T, std::size_t N>
StridedView<T, N> borrow_array(PyObject* obj) {
  const bool ok = PyArray_Check(obj) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(obj)) == static_cast<int>(N) &&
                  PyArray_EquivTypenums(PyArray_TYPE(reinterpret_cast<PyArrayObject*>(obj)), numpy_type<T>()) &&
                  PyArray_ISNOTSWAPPED(reinterpret_cast<PyArrayObject*>(obj));
  if (!ok) {
    refuse_conversion(obj, std::string("numpy.ndarray[") + numpy_type_name<T>() + ", " + std::to_string(N) + "-D]");
  }
  auto* array = reinterpret_cast<PyArrayObject*>(obj);
  Shape<N> shape;
  std::array<std::ptrdiff_t, N> strides;
  for (std::size_t a = 0; a < N; ++a) {
    shape[a] = static_cast<std::size_t>(PyArray_DIM(array, static_cast<int>(a)));
    strides[a] = PyArray_STRIDE(array, static_cast<int>(a));
  }
  return StridedView<T, N>(PyArray_DATA(array), shape, strides);
}

// Wraps an owned buffer as a new writeable C-order NumPy array; the array's
// base object keeps the buffer alive.
PyObject* wrap_buffer(void* data, void (*release)(void*), int type, int ndim, const npy_intp* dims);

template <class T, std::size_t N>
Ref to_numpy(NdArray<T, N>&& array) {
  npy_intp dims[N == 0 ? 1 : N];
  for (std::size_t a = 0; a < N; ++a) dims[a] = static_cast<npy_intp>(array.shape(a));
  T* data = array.release().release();
  return Ref(check(wrap_buffer(
      data, [](void* p) { delete[] static_cast<T*>(p); }, numpy_type<T>(), static_cast<int>(N), dims)));
}

}  // namespace orvane::py
