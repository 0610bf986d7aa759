// Test-only module `_orvane_test_tul_writers`: builds a container from raw
// little-endian bytes and writes it as a directory or an archive, so that the
// tests can read the result back with NumPy, json and zipfile.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "frame/arguments.hpp"
#include "frame/errors.hpp"
#include "frame/ref.hpp"
#include "frame/results.hpp"
#include "tul/stream.hpp"
#include "tul/tul_file.hpp"
#include "support/test_module.hpp"

namespace orvane::py {
namespace {

// One array: (map, name, ncols, dtype, bytes); map is "odf", "sh", "dpv",
// "dpf", "groups" or "dpg/<group>".
struct ArrayEntry {
  std::string map;
  std::string name;
  tul::StoredArray array;
};

ArrayEntry array_entry(PyObject* item) {
  if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 5) raise_type_error("arrays: expected 5-tuples");
  ArrayEntry entry;
  entry.map = text_of(PyTuple_GET_ITEM(item, 0));
  // Names may carry any byte, including invalid UTF-8, through bytes.
  PyObject* name = PyTuple_GET_ITEM(item, 1);
  if (PyBytes_Check(name)) {
    entry.name.assign(PyBytes_AS_STRING(name), static_cast<std::size_t>(PyBytes_GET_SIZE(name)));
  } else {
    entry.name = text_of(name);
  }
  entry.array.ncols = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(item, 2));
  if (PyErr_Occurred()) throw PythonError{};
  const std::optional<tul::TulDtype> dtype = tul::dtype_from_name(text_of(PyTuple_GET_ITEM(item, 3)));
  if (!dtype) value_error_from_message("unknown dtype");
  entry.array.dtype = *dtype;
  entry.array.bytes = bytes_of(PyTuple_GET_ITEM(item, 4), "arrays");
  return entry;
}

// write_container(path, form, affine, dims, mask, offsets, directions,
// arrays, extra, vertices, faces, quantize, min_quantize, method): form is
// "directory" or "archive"; a TulError is a ValueError with its display text.
PyObject* write_container_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    static const FunctionSpec signature = FunctionSpec::from_text_signature(
        "write_container(path, form, affine, dims, mask, offsets, directions, arrays=None, extra='{}', "
        "vertices=None, faces=None, quantize=False, min_quantize=4096, method='deflate')");
    Arguments arguments(signature, args, kwargs);
    const std::filesystem::path path = arguments.path("path");
    const std::string form = arguments.text("form", "directory");

    std::array<double, 16> affine{};
    PyObject* affine_object = arguments.object("affine");
    if (!PySequence_Check(affine_object) || PySequence_Size(affine_object) != 16) {
      raise_type_error("affine: expected 16 numbers");
    }
    for (Py_ssize_t i = 0; i < 16; ++i) {
      PyObject* item = PySequence_GetItem(affine_object, i);
      affine[static_cast<std::size_t>(i)] = PyFloat_AsDouble(item);
      Py_XDECREF(item);
      if (PyErr_Occurred()) throw PythonError{};
    }
    const std::optional<std::vector<std::uint64_t>> dims = arguments.optional_usize_list("dims");
    if (!dims || dims->size() != 3) raise_type_error("dims: expected three sizes");

    tul::TulStreamWriter writer =
        tul::new_stream_writer(affine, {(*dims)[0], (*dims)[1], (*dims)[2]}, bytes_of(arguments.object("mask"), "mask"));
    writer.offsets = values_of<std::uint32_t>(bytes_of(arguments.object("offsets"), "offsets"));
    writer.directions = values_of<tul::Float3>(bytes_of(arguments.object("directions"), "directions"));
    if (PyObject* v = arguments.object("vertices"); v && v != Py_None) {
      writer.vertices = values_of<tul::Float3>(bytes_of(v, "vertices"));
    }
    if (PyObject* f = arguments.object("faces"); f && f != Py_None) {
      writer.faces = values_of<tul::Face>(bytes_of(f, "faces"));
    }
    const nlohmann::json extra = nlohmann::json::parse(arguments.text("extra", "{}"));
    for (const auto& [key, value] : extra.items()) tul::set_extra_header(writer, key, value);

    // Arrays of the maps the builder has no operation for are put into the
    // finished container directly.
    std::vector<ArrayEntry> late;
    if (PyObject* list = arguments.object("arrays"); list && list != Py_None) {
      const Ref items(check(PySequence_Fast(list, "arrays: expected a sequence")));
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
        ArrayEntry a = array_entry(PySequence_Fast_GET_ITEM(items.get(), i));
        if (a.map == "sh") {
          tul::add_sh_array(writer, a.name, std::move(a.array.bytes), a.array.ncols, a.array.dtype);
        } else if (a.map == "dpv") {
          tul::add_dpv_array(writer, a.name, std::move(a.array.bytes), a.array.ncols, a.array.dtype);
        } else if (a.map == "dpf") {
          tul::add_dpf_array(writer, a.name, std::move(a.array.bytes), a.array.ncols, a.array.dtype);
        } else {
          late.push_back(std::move(a));
        }
      }
    }
    tul::Result<tul::TulContainer> finished = tul::finish_stream(std::move(writer));
    if (!finished) value_error_from_message(finished.error().display());
    tul::TulContainer& container = *finished;
    for (ArrayEntry& a : late) {
      if (a.map == "odf") {
        container.odf.insert_or_assign(a.name, std::move(a.array));
      } else if (a.map == "groups") {
        container.groups.insert_or_assign(a.name, std::move(a.array));
      } else if (a.map.rfind("dpg/", 0) == 0) {
        container.dpg[a.map.substr(4)].insert_or_assign(a.name, std::move(a.array));
      } else {
        value_error_from_message("unknown map " + a.map);
      }
    }

    tul::TulWriteOptions options;
    options.quantize_float32 = arguments.boolean("quantize", false);
    options.min_quantize_elements = arguments.usize("min_quantize", 4096);
    const tul::ZipMethod method =
        arguments.text("method", "deflate") == "stored" ? tul::ZipMethod::Stored : tul::ZipMethod::Deflated;
    tul::Result<tul::Ok> written = form == "archive" ? tul::write_tul_archive(container, path, method, options)
                                                     : tul::write_tul_directory(container, path, options);
    if (!written) value_error_from_message(written.error().display());
    Py_RETURN_NONE;
  });
}

PyMethodDef methods[] = {
    {"write_container", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(write_container_entry)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "_orvane_test_tul_writers", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace orvane::py

PyMODINIT_FUNC PyInit__orvane_test_tul_writers() {
  using namespace orvane::py;
  if (!import_numpy()) return nullptr;
  return PyModule_Create(&module_definition);
}
