// Test-only module `_orvane_test_canon`: the RAS+ reorientation of the
// container library, for comparison with nibabel's orientation routines.
#include <cstring>

#include "frame/affine.hpp"
#include "frame/arguments.hpp"
#include "frame/results.hpp"
#include "tul/canonicalize.hpp"
#include "tul/nifti_canon.hpp"
#include "support/test_module.hpp"

namespace orvane::py {
namespace {

// Copies a flat buffer into a new NumPy array of the given shape, reinterpreting each element as
// Out. The copy writes values.size() elements, so values must hold exactly the product of the
// shape's sizes.
template <class Out, class T, std::size_t N>
Ref to_array(const std::array<std::size_t, N>& shape, const std::vector<T>& values) {
  // The copy is a raw byte copy, so Out and T must have the same width (for example a one-byte
  // uint8_t copied into a bool array).
  static_assert(sizeof(Out) == sizeof(T));
  NdArray<Out, N> out(shape);
  // An empty vector may return a null data pointer, and memcpy is undefined on null even with a
  // zero length, so empty input leaves the new array as constructed.
  if (!values.empty()) std::memcpy(out.data(), values.data(), values.size() * sizeof(T));
  return to_numpy(std::move(out));
}

// Flattens an NdArray into a vector and reuses its shape, so this overload and the
// shape-and-vector one give the same layout.
template <class Out, class T, std::size_t N>
Ref to_array(const NdArray<T, N>& array) {
  return to_array<Out>(array.shape(), std::vector<T>(array.flat().begin(), array.flat().end()));
}

// Copies the affine element by element into a 4x4 float64 array, with row r and column c taken
// from affine[r][c].
Ref affine_array(const tul::Affine& affine) {
  NdArray<double, 2> out({4, 4});
  for (std::size_t r = 0; r < 4; ++r) {
    for (std::size_t c = 0; c < 4; ++c) out(r, c) = affine[r][c];
  }
  return to_numpy(std::move(out));
}

// PyTuple_SET_ITEM steals a reference, so each Ref is released into the tuple rather than copied.
Ref pair(Ref a, Ref b) {
  Ref tuple(check(PyTuple_New(2)));
  PyTuple_SET_ITEM(tuple.get(), 0, a.release());
  PyTuple_SET_ITEM(tuple.get(), 1, b.release());
  return tuple;
}

// A failed result becomes a Python ValueError carrying the error's message. The returned reference
// points into result, so callers keep result alive while they read it.
template <class T>
const T& value_or_raise(const tul::Result<T>& result) {
  if (!result) value_error_from_message(result.error().message());
  return result.value();
}

// affine_axis_orientation(affine) -> [(axis, sign)] * 3; axis None when unassigned.
PyObject* axis_orientation_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    // Static, so the signature text is parsed only on the first call.
    static const FunctionSpec parameters = FunctionSpec::from_text_signature("affine_axis_orientation(affine)");
    Arguments arguments(parameters, args, kwargs);
    const tul::OrientationCode code = tul::affine_axis_orientation(extract_affine(arguments.array<double, 2>("affine")));
    Ref list(check(PyList_New(3)));
    for (std::size_t k = 0; k < 3; ++k) {
      // An axis index of 3 or more marks an unassigned axis and becomes None, so each entry is an
      // (axis or None, sign) pair.
      Ref axis = code[k].axis < 3 ? new_int(code[k].axis) : Ref::borrow(Py_None);
      PyList_SET_ITEM(list.get(), k, pair(axis, new_int(code[k].sign)).release());
    }
    return list.release();
  });
}

// reorient_volume(volume, affine) -> (array, affine); a 3-D or 4-D float32
// volume, copied to C order and moved with the affine's own code.
PyObject* reorient_volume_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&]() -> PyObject* {
    static const FunctionSpec parameters = FunctionSpec::from_text_signature("reorient_volume(volume, affine)");
    Arguments arguments(parameters, args, kwargs);
    const tul::Affine affine = extract_affine(arguments.array<double, 2>("affine"));
    const tul::OrientationCode code = tul::affine_axis_orientation(affine);
    PyObject* volume = arguments.object("volume");
    // The rank is read from the raw object: only a NumPy array with four dimensions takes the 4-D
    // path, and every other object goes to the 3-D extraction.
    const bool four = PyArray_Check(volume) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(volume)) == 4;
    // A generic lambda shared by both ranks. It hands the shape as a vector to the library, then
    // copies the returned shape back into an array of the input's own rank.
    auto run = [&](const auto& owned) {
      const auto& shape = owned.shape();
      const std::vector<std::size_t> sizes(shape.begin(), shape.end());
      const auto moved = tul::reorient_volume(code, sizes, affine, owned.flat());
      const tul::ReorientedVolume& out = value_or_raise(moved);
      // new_shape has the same type as the input shape, so the copy assumes the reoriented shape
      // has as many entries as the input had.
      std::decay_t<decltype(shape)> new_shape{};
      std::copy(out.shape.begin(), out.shape.end(), new_shape.begin());
      return pair(to_array<float>(new_shape, out.values), affine_array(out.affine)).release();
    };
    // to_owned makes the C-order copy, so the flat buffer passed to reorient_volume matches the
    // shape's row-major order.
    if (four) return run(to_owned(arguments.array<float, 4>("volume")));
    return run(to_owned(arguments.array<float, 3>("volume")));
  });
}

// canonicalize_coefficients(volume, affine) -> (array, affine)
PyObject* canonicalize_coefficients_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    static const FunctionSpec parameters = FunctionSpec::from_text_signature("canonicalize_coefficients(volume, affine)");
    Arguments arguments(parameters, args, kwargs);
    const auto view = arguments.array<float, 4>("volume");
    const tul::Affine affine = extract_affine(arguments.array<double, 2>("affine"));
    const auto result =
        tul::canonicalize_coefficients(view, affine, tul::affine_axis_orientation(affine));
    const tul::CanonicalCoefficients& out = value_or_raise(result);
    return pair(to_array<float>(out.volume), affine_array(out.affine)).release();
  });
}

// canonicalize_volume3(volume, affine) -> array
PyObject* canonicalize_volume3_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    static const FunctionSpec parameters = FunctionSpec::from_text_signature("canonicalize_volume3(volume, affine)");
    Arguments arguments(parameters, args, kwargs);
    const auto view = arguments.array<float, 3>("volume");
    const tul::Affine affine = extract_affine(arguments.array<double, 2>("affine"));
    const auto result =
        tul::canonicalize_volume3(view, affine, tul::affine_axis_orientation(affine));
    const NdArray<float, 3>& out = value_or_raise(result);
    return to_array<float>(out).release();
  });
}

// canonicalize_mask(mask, affine) -> bool array
PyObject* canonicalize_mask_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    static const FunctionSpec parameters = FunctionSpec::from_text_signature("canonicalize_mask(mask, affine)");
    Arguments arguments(parameters, args, kwargs);
    const auto view = arguments.array<bool, 3>("mask");
    const tul::Affine affine = extract_affine(arguments.array<double, 2>("affine"));
    // The bool mask is viewed as bytes for the library. The byte result comes back as bool through
    // to_array<bool>, whose static_assert requires both types to be one byte wide.
    const auto result = tul::canonicalize_mask(view.retyped<std::uint8_t>(), tul::affine_axis_orientation(affine));
    const NdArray<std::uint8_t, 3>& out = value_or_raise(result);
    return to_array<bool>(out).release();
  });
}

// Stringifies the name and appends _entry to find the function. The cast through void(*)()
// converts the three-argument keyword function to PyCFunction, and METH_KEYWORDS makes Python pass
// kwargs.
#define ENTRY(name) \
  { #name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(name##_entry)), METH_VARARGS | METH_KEYWORDS, nullptr }

// affine_axis_orientation is written out because its function is axis_orientation_entry, which
// ENTRY cannot derive from the name. The all-null entry ends the table.
PyMethodDef methods[] = {
    {"affine_axis_orientation", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(axis_orientation_entry)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    ENTRY(reorient_volume),
    ENTRY(canonicalize_coefficients),
    ENTRY(canonicalize_volume3),
    ENTRY(canonicalize_mask),
    {nullptr, nullptr, 0, nullptr},
};

// m_size -1 declares a module with no per-module state.
PyModuleDef module_definition = {PyModuleDef_HEAD_INIT, "_orvane_test_canon", "", -1, methods,
                                 nullptr,             nullptr, nullptr, nullptr};

}  // namespace
}  // namespace orvane::py

// CPython looks up PyInit_ followed by the module name, which gives the double underscore here.
PyMODINIT_FUNC PyInit__orvane_test_canon() {
  return orvane::py::create_test_module(orvane::py::module_definition);
}
