#pragma once
// The parts of a container as the Python tests hand them over, shared by the
// test-only modules that build one: the affine as 16 numbers row by row, the
// grid as three sizes, and arrays as (map, name, ncols, dtype name, bytes)
// tuples. Malformed parts are a TypeError or ValueError naming the part.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "frame/errors.hpp"
#include "frame/ref.hpp"
#include "support/test_module.hpp"
#include "tul/stream.hpp"
#include "tul/tul_dtype.hpp"

namespace orvane::py {

// A sequence of 16 numbers, the affine row by row.
inline std::array<double, 16> affine_of(PyObject* sequence) {
  if (!sequence || !PySequence_Check(sequence)) raise_type_error("affine: expected 16 numbers");
  Ref items(check(PySequence_Fast(sequence, "affine: expected 16 numbers")));
  if (PySequence_Fast_GET_SIZE(items.get()) != 16) raise_type_error("affine: expected 16 numbers");
  std::array<double, 16> affine{};
  for (Py_ssize_t i = 0; i < 16; ++i) {
    affine[static_cast<std::size_t>(i)] = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(items.get(), i));
    if (PyErr_Occurred()) throw PythonError{};
  }
  return affine;
}

// A sequence of three sizes.
inline std::array<std::uint64_t, 3> dims_of(PyObject* sequence) {
  if (!sequence || !PySequence_Check(sequence)) raise_type_error("dims: expected three sizes");
  Ref items(check(PySequence_Fast(sequence, "dims: expected three sizes")));
  if (PySequence_Fast_GET_SIZE(items.get()) != 3) raise_type_error("dims: expected three sizes");
  std::array<std::uint64_t, 3> dims{};
  for (Py_ssize_t i = 0; i < 3; ++i) {
    Ref index(check(PyNumber_Index(PySequence_Fast_GET_ITEM(items.get(), i))));
    dims[static_cast<std::size_t>(i)] = PyLong_AsUnsignedLongLong(index.get());
    if (PyErr_Occurred()) throw PythonError{};
  }
  return dims;
}

// One array of the parts. Its name is a str or bytes (any byte: NUL,
// invalid UTF-8), so that the writers' own name checks can be reached.
struct ArrayEntry {
  std::string map;
  std::string name;
  tul::StoredArray array;
};

inline ArrayEntry array_entry(PyObject* item) {
  if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 5) raise_type_error("arrays: expected 5-tuples");
  ArrayEntry entry;
  entry.map = text_of(PyTuple_GET_ITEM(item, 0));
  entry.name = raw_text_of(PyTuple_GET_ITEM(item, 1));
  entry.array.ncols = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(item, 2));
  if (PyErr_Occurred()) throw PythonError{};
  const std::optional<tul::TulDtype> dtype = tul::dtype_from_name(text_of(PyTuple_GET_ITEM(item, 3)));
  if (!dtype) value_error_from_message("unknown dtype");
  entry.array.dtype = *dtype;
  entry.array.bytes = bytes_of(PyTuple_GET_ITEM(item, 4), "arrays");
  return entry;
}

// The entries of a list of array tuples (none for None or a missing list).
inline std::vector<ArrayEntry> array_entries(PyObject* list) {
  std::vector<ArrayEntry> entries;
  if (!list || list == Py_None) return entries;
  const Ref items(check(PySequence_Fast(list, "arrays: expected a sequence")));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    entries.push_back(array_entry(PySequence_Fast_GET_ITEM(items.get(), i)));
  }
  return entries;
}

// Adds the "sh", "dpv" and "dpf" entries through the builder's operations
// and returns the others in their order, for the caller to place.
inline std::vector<ArrayEntry> add_builder_arrays(tul::TulStreamWriter& writer, std::vector<ArrayEntry> entries) {
  std::vector<ArrayEntry> rest;
  for (ArrayEntry& a : entries) {
    if (a.map == "sh") {
      tul::add_sh_array(writer, a.name, std::move(a.array.bytes), a.array.ncols, a.array.dtype);
    } else if (a.map == "dpv") {
      tul::add_dpv_array(writer, a.name, std::move(a.array.bytes), a.array.ncols, a.array.dtype);
    } else if (a.map == "dpf") {
      tul::add_dpf_array(writer, a.name, std::move(a.array.bytes), a.array.ncols, a.array.dtype);
    } else {
      rest.push_back(std::move(a));
    }
  }
  return rest;
}

// A builder over the grid, mask, fixel offsets and directions of the parts
// (mask, offsets and directions as little-endian bytes), with the vertices
// and faces when given (None or null for none).
inline tul::TulStreamWriter writer_of(PyObject* affine, PyObject* dims, PyObject* mask, PyObject* offsets,
                                      PyObject* directions, PyObject* vertices = nullptr,
                                      PyObject* faces = nullptr) {
  tul::TulStreamWriter writer = tul::new_stream_writer(affine_of(affine), dims_of(dims), bytes_of(mask, "mask"));
  writer.offsets = values_of<std::uint32_t>(bytes_of(offsets, "offsets"));
  writer.directions = values_of<tul::Float3>(bytes_of(directions, "directions"));
  if (vertices && vertices != Py_None) writer.vertices = values_of<tul::Float3>(bytes_of(vertices, "vertices"));
  if (faces && faces != Py_None) writer.faces = values_of<tul::Face>(bytes_of(faces, "faces"));
  return writer;
}

}  // namespace orvane::py
