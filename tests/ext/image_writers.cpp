// Test-only module `_orvane_test_image_writers`: the NIfTI, MIF and MATLAB
// level-4 writers of the container library, for the Python tests that read
// their files back with nibabel, MRtrix3 and SciPy.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "frame/arguments.hpp"
#include "frame/arrays.hpp"
#include "frame/errors.hpp"
#include "frame/results.hpp"
#include "tul/formats/mat_records.hpp"
#include "tul/formats/mif.hpp"
#include "tul/message.hpp"
#include "tul/formats/nifti.hpp"
#include "tul/little_endian.hpp"
#include "support/test_module.hpp"

namespace orvane::py {
namespace {

// Reads "affine" as float64 and flattens it row by row, so element (r, c) lands at r * 4 + c; e.g.
// (0, 3) goes to index 3. Any shape other than 4x4 raises ValueError.
tul::RowMajorAffine affine_of(const Arguments& a) {
  const auto v = a.array<double, 2>("affine");
  if (v.shape(0) != 4 || v.shape(1) != 4) value_error_from_message("affine must be 4x4");
  tul::RowMajorAffine out{};
  for (std::size_t r = 0; r < 4; ++r) {
    for (std::size_t c = 0; c < 4; ++c) out[r * 4 + c] = v(r, c);
  }
  return out;
}

// dims is read as an optional list, and its absence becomes a ValueError, so every writer here
// requires it.
std::vector<std::uint64_t> dims_of(const Arguments& a) {
  auto dims = a.optional_usize_list("dims");
  if (!dims) value_error_from_message("dims are required");
  return *dims;
}

// Copies a 1-D view element by element into a contiguous vector, whatever the view's stride.
template <class T>
std::vector<T> vector_of(const StridedView<T, 1>& v) {
  std::vector<T> out(v.shape(0));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = v(i);
  return out;
}

// data is passed as raw bytes, and the rank is dims.size(). The datatype code defaults to 16 and
// is narrowed to int16. The writer's result goes through none_or_raise.
PyObject* write_nifti2(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<0>("write_nifti2(path, dims, affine, datatype, data)"), args, kwargs);
    const auto dims = dims_of(a);
    const auto data = vector_of(a.array<std::uint8_t, 1>("data"));
    return none_or_raise(tul::write_nifti2(a.path("path").string(), dims, dims.size(), affine_of(a),
                                           static_cast<std::int16_t>(a.usize("datatype", 16)), data));
  });
}

// values is a flat float32 array; dims and the affine are read as for write_nifti2.
PyObject* write_nifti2_flipped_xy(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<1>("write_nifti2_flipped_xy(path, dims, affine, values)"), args, kwargs);
    const auto dims = dims_of(a);
    const auto values = vector_of(a.array<float, 1>("values"));
    return none_or_raise(tul::write_nifti2_flipped_xy(a.path("path").string(), dims, dims.size(), affine_of(a), values));
  });
}

PyObject* write_nifti1_sh_image(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<2>("write_nifti1_sh_image(path, dims, affine, values)"), args, kwargs);
    const auto dims = dims_of(a);
    // Exactly four sizes are required, because they are passed as a fixed four-element list.
    if (dims.size() != 4) value_error_from_message("dims must have four sizes");
    const auto values = vector_of(a.array<float, 1>("values"));
    return none_or_raise(tul::write_nifti1_sh_image(a.path("path").string(), {dims[0], dims[1], dims[2], dims[3]},
                                                    affine_of(a), values));
  });
}

// Flips a copy of values, so the input array is left unchanged. The result is copied into a new
// float32 array of the same length. Both reverse flags default to false.
PyObject* flip_volume_axes(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<3>("flip_volume_axes(values, dims, reverse_x, reverse_y)"), args, kwargs);
    const auto dims = dims_of(a);
    auto values = vector_of(a.array<float, 1>("values"));
    tul::flip_volume_axes(values, dims, dims.size(), a.boolean("reverse_x", false), a.boolean("reverse_y", false));
    NdArray<float, 1> out({values.size()});
    for (std::size_t i = 0; i < values.size(); ++i) out(i) = values[i];
    return to_numpy(std::move(out)).release();
  });
}

PyObject* fortran_order_indices(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<4>("fortran_order_indices(dims)"), args, kwargs);
    const auto dims = dims_of(a);
    // The list is sized up front, and PyList_SET_ITEM steals each reference, hence release() on
    // every new int.
    const auto indices = tul::fortran_order_indices(dims, dims.size());
    Ref list(check(PyList_New(static_cast<Py_ssize_t>(indices.size()))));
    for (std::size_t i = 0; i < indices.size(); ++i) {
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_uint(indices[i]).release());
    }
    return list.release();
  });
}

// datatype is a MIF type name that defaults to "Float32LE"; data holds the raw bytes.
PyObject* write_mif(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<5>("write_mif(path, dims, affine, datatype, data)"), args, kwargs);
    const auto dims = dims_of(a);
    const auto data = vector_of(a.array<std::uint8_t, 1>("data"));
    return none_or_raise(
        tul::write_mif(a.path("path").string(), dims, affine_of(a), a.text("datatype", "Float32LE"), data));
  });
}

PyObject* write_mif_float32(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<6>("write_mif_float32(path, dims, affine, values)"), args, kwargs);
    const auto dims = dims_of(a);
    const auto values = vector_of(a.array<float, 1>("values"));
    return none_or_raise(tul::write_mif_float32(a.path("path").string(), dims, affine_of(a), values));
  });
}

PyObject* mif_number(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<7>("mif_number(value)"), args, kwargs);
    return new_str(tul::format_number(a.f64("value", 0.0))).release();  // the form MIF headers use
  });
}

// A record description (kind, name, values, rows, cols) with kind one of
// "f32", "i16", "i32", "u8q" (quantised bytes).
tul::MatRecord record_of(PyObject* item) {
  const char* kind = nullptr;
  const char* name = nullptr;
  PyObject* values = nullptr;
  unsigned long long rows = 0, cols = 0;
  // "ssOKK" reads kind and name as str, values as any object, and rows and cols as unsigned long
  // long.
  if (!PyArg_ParseTuple(item, "ssOKK", &kind, &name, &values, &rows, &cols)) throw PythonError{};
  Ref fast(check(PySequence_Fast(values, "record values must be a sequence")));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  std::vector<double> v(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Every value is read as a double first and narrowed to the record kind afterwards. An error
    // from PyFloat_AsDouble is checked after each item.
    v[static_cast<std::size_t>(i)] = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(fast.get(), i));
    if (PyErr_Occurred()) throw PythonError{};
  }
  const std::string k = kind;
  // f32 and u8q both start from the float copy; only u8q goes through quantize_to_u8_record.
  if (k == "f32" || k == "u8q") {
    std::vector<float> f(v.begin(), v.end());
    return k == "f32" ? tul::f32_mat_record(name, f, rows, cols)
                      : tul::quantize_to_u8_record(name, f, rows, cols);
  }
  if (k == "i16") {
    std::vector<std::int16_t> s(v.size());
    // static_cast truncates toward zero; e.g. 2.7 becomes 2 and -2.7 becomes -2.
    for (std::size_t i = 0; i < v.size(); ++i) s[i] = static_cast<std::int16_t>(v[i]);
    tul::MatRecord r = tul::int16_mat_record(name, s, cols);
    // int16_mat_record is given only cols, so rows is set afterwards from the tuple.
    r.rows = rows;
    return r;
  }
  if (k == "i32") {
    tul::MatRecord r;
    r.name = name;
    // i32 records are built by hand: each value is truncated to int32 and appended to r.data in
    // little-endian order, with the type code set to kMatInt32.
    for (double x : v) tul::append_le<std::int32_t>(r.data, static_cast<std::int32_t>(x));
    r.rows = rows;
    r.cols = cols;
    r.type_code = tul::kMatInt32;
    return r;
  }
  // Any other kind raises ValueError naming it.
  value_error_from_message("unknown record kind " + k);
}

// The records keep the order of the input sequence.
std::vector<tul::MatRecord> records_of(PyObject* list) {
  Ref fast(check(PySequence_Fast(list, "records must be a sequence")));
  std::vector<tul::MatRecord> out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
    out.push_back(record_of(PySequence_Fast_GET_ITEM(fast.get(), i)));
  }
  return out;
}

// Collects the bytes of an uncompressed record stream.
class MemorySink final : public tul::ByteSink {
 public:
  // Appends each chunk in order. finish has nothing to flush, so the bytes are complete once the
  // last write returns.
  tul::Result<tul::Ok> write(std::span<const std::uint8_t> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return tul::Ok{};
  }
  tul::Result<tul::Ok> finish() override { return tul::Ok{}; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

PyObject* write_gzip_records(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<8>("write_gzip_records(path, records)"), args, kwargs);
    const auto records = records_of(a.object("records"));
    return none_or_raise(tul::write_gzip_records(a.path("path").string(), records));
  });
}

// Serialises the records back to back into one MemorySink, so the result is their concatenation. A
// failed write raises ValueError with the error's text.
PyObject* mat_record_bytes(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<9>("mat_record_bytes(records)"), args, kwargs);
    MemorySink sink;
    for (const tul::MatRecord& r : records_of(a.object("records"))) {
      auto written = tul::write_mat_record(sink, r);
      if (!written) value_error_from_message(written.error().display());
    }
    const auto& b = sink.bytes();
    return check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size())));
  });
}

// Expands to a keyword-taking method entry whose Python name is the function's own name.
#define IW_METHOD(name) {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(name)), METH_VARARGS | METH_KEYWORDS, nullptr}

PyMethodDef methods[] = {
    IW_METHOD(write_nifti2),      IW_METHOD(write_nifti2_flipped_xy), IW_METHOD(write_nifti1_sh_image),
    IW_METHOD(flip_volume_axes),  IW_METHOD(fortran_order_indices),   IW_METHOD(write_mif),
    IW_METHOD(write_mif_float32), IW_METHOD(mif_number),              IW_METHOD(write_gzip_records),
    IW_METHOD(mat_record_bytes),  {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {PyModuleDef_HEAD_INIT, "_orvane_test_image_writers", "", -1, methods,
                                 nullptr,               nullptr,                      nullptr, nullptr};

}  // namespace
}  // namespace orvane::py

PyMODINIT_FUNC PyInit__orvane_test_image_writers() {
  return orvane::py::create_test_module(orvane::py::module_definition);
}
