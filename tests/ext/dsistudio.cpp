// Test-only module `_orvane_test_dsistudio`: builds a container from raw
// little-endian bytes and writes it as a DSI Studio fibre file, or returns
// the record list and the output grid, so that the tests can read the files
// back with SciPy and check the records against NumPy.
//
// A container is described by a dict: "affine" (16 numbers, row-major),
// "dims" (three sizes), "mask", "offsets" (uint32), "directions" (three
// float32 per fixel) as bytes, and optionally "arrays" (a list of (map, name,
// ncols, dtype name, bytes) with map "sh", "dpv", "dpf" or "odf"), "extra"
// (JSON text), "vertices" and "faces" (bytes).
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "frame/arguments.hpp"
#include "frame/errors.hpp"
#include "frame/ref.hpp"
#include "frame/results.hpp"
#include "tul/formats/dsistudio_export.hpp"
#include "tul/formats/fib_records.hpp"
#include "tul/formats/mat_records.hpp"
#include "tul/stream.hpp"
#include "support/container_parts.hpp"
#include "support/test_module.hpp"

namespace orvane::py {
namespace {

// PyDict_GetItemString returns a borrowed reference, or null without setting an exception when the
// key is absent, so callers own nothing and must handle null.
PyObject* item_of(PyObject* dict, const char* key) { return PyDict_GetItemString(dict, key); }

// A null sequence means the key was absent and raises TypeError. PyFloat_AsDouble signals failure
// by returning -1.0, which is also a valid value, so PyErr_Occurred is checked after each item and
// the pending exception is propagated with PythonError.
std::vector<double> numbers_of(PyObject* sequence, const char* what) {
  if (!sequence) raise_type_error(std::string(what) + ": missing");
  Ref fast(check(PySequence_Fast(sequence, what)));
  std::vector<double> out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
    out.push_back(PyFloat_AsDouble(PySequence_Fast_GET_ITEM(fast.get(), i)));
    if (PyErr_Occurred()) throw PythonError{};
  }
  return out;
}

// Builds the container in a fixed order: writer from the required parts, then extra header keys,
// then builder arrays, then finish_stream, and only then the ODF arrays.
tul::TulContainer container_of(PyObject* spec) {
  if (!spec || !PyDict_Check(spec)) raise_type_error("container: expected a dict");
  tul::TulStreamWriter writer =
      writer_of(item_of(spec, "affine"), item_of(spec, "dims"), item_of(spec, "mask"), item_of(spec, "offsets"),
                item_of(spec, "directions"), item_of(spec, "vertices"), item_of(spec, "faces"));
  // An absent or None "extra" adds no keys. Otherwise each top-level key of the parsed JSON
  // becomes its own extra header entry.
  if (PyObject* extra = item_of(spec, "extra"); extra && extra != Py_None) {
    const nlohmann::json keys = nlohmann::json::parse(text_of(extra));
    for (const auto& [key, value] : keys.items()) {
      tul::set_extra_header(writer, key, value);
    }
  }
  // ODF arrays join the finished container, so that they need no explicit sphere.
  const std::vector<ArrayEntry> rest = add_builder_arrays(writer, array_entries(item_of(spec, "arrays")));
  // Every array the builder did not take must belong to the "odf" map; any other map name raises
  // ValueError before the container is finished.
  for (const ArrayEntry& a : rest) {
    if (a.map != "odf") value_error_from_message("unknown map " + a.map);
  }
  tul::Result<tul::TulContainer> finished = tul::finish_stream(std::move(writer));
  if (!finished) value_error_from_message(finished.error().display());
  // insert_or_assign means that when two ODF entries share a name, the later one in the list wins.
  for (const ArrayEntry& a : rest) finished->odf.insert_or_assign(a.name, a.array);
  return std::move(finished).value();
}

// Converts a record and its children recursively into nested tuples. With Py_BuildValue, "I" packs
// the type code, "K" packs rows and cols as unsigned long long, and "O" adds its own references,
// so the local Refs still release theirs.
Ref record_object(const tul::MatRecord& record) {
  Ref children(check(PyList_New(0)));
  for (const tul::MatRecord& child : record.children) {
    check_status(PyList_Append(children.get(), record_object(child).get()));
  }
  Ref data(check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(record.data.data()),
                                           static_cast<Py_ssize_t>(record.data.size()))));
  return Ref(check(Py_BuildValue("(sIKKOO)", record.name.c_str(), record.type_code,
                                 static_cast<unsigned long long>(record.rows),
                                 static_cast<unsigned long long>(record.cols), data.get(), children.get())));
}

// fib_records(container, sparse) -> [(name, type code, rows, cols, data, children)]
PyObject* fib_records(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<0>("fib_records(container, sparse)"), args, kwargs);
    const tul::TulContainer container = container_of(a.object("container"));
    // sparse defaults to true when it is not given.
    const std::vector<tul::MatRecord> records = tul::build_fib_records(container, a.boolean("sparse", true));
    Ref list(check(PyList_New(0)));
    for (const tul::MatRecord& r : records) check_status(PyList_Append(list.get(), record_object(r).get()));
    return list.release();
  });
}

// write_fib_records(path, container, sparse): the builder's records, written as they are.
PyObject* write_fib_records(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<1>("write_fib_records(path, container, sparse)"), args, kwargs);
    const tul::TulContainer container = container_of(a.object("container"));
    const std::vector<tul::MatRecord> records = tul::build_fib_records(container, a.boolean("sparse", true));
    // The records are built exactly as in fib_records and written unchanged. The call returns None
    // on success and raises otherwise.
    return none_or_raise(tul::write_gzip_records(a.path("path").string(), records));
  });
}

// Maps keyword arguments onto DsiStudioExportOptions. The integer peak_source and z0_mode are cast
// directly to their enum types.
PyObject* export_dsistudio(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<2>("export_dsistudio(path, container, sparse, peak_value_dpf=None, dense_odf_from_sh=True, "
                           "peak_source=0, write_dir_records=False, z0_mode=0)"),
                args, kwargs);
    const tul::TulContainer container = container_of(a.object("container"));
    tul::DsiStudioExportOptions options;
    options.sparse = a.boolean("sparse", true);
    options.peak_value_dpf = a.optional_text("peak_value_dpf");
    options.dense_odf_from_sh = a.boolean("dense_odf_from_sh", true);
    options.peak_source = static_cast<tul::PeakSource>(a.usize("peak_source", 0));
    options.write_dir_records = a.boolean("write_dir_records", false);
    options.z0_mode = static_cast<tul::Z0Mode>(a.usize("z0_mode", 0));
    // The copy lets the call detect whether the export changed the caller's container. The check
    // compares header extras, offsets, directions and vertices in full, and only the sizes of the
    // dpf and odf maps.
    const tul::TulContainer before = container;
    tul::Result<tul::Ok> written = tul::export_dsistudio(container, a.path("path").string(), options);
    // The export works on its own copy.
    if (before.header.extra != container.header.extra || before.dpf.size() != container.dpf.size() ||
        before.offsets != container.offsets || before.directions != container.directions ||
        before.odf.size() != container.odf.size() || before.vertices != container.vertices) {
      // This comparison runs before the export result is checked, so a changed container is
      // reported even when the export itself failed.
      value_error_from_message("the export changed its input container");
    }
    return none_or_raise(written);
  });
}

PyObject* dsistudio_z0(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<3>("dsistudio_z0(container)"), args, kwargs);
    const std::optional<float> z0 = tul::dsistudio_z0(container_of(a.object("container")));
    // With no z0 value the function returns None instead of a float.
    if (!z0) Py_RETURN_NONE;
    return new_float(*z0).release();
  });
}

PyObject* reoriented_index_map(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<4>("reoriented_index_map(source_dims, output_dims, perm, flips)"), args, kwargs);
    // perm entries are truncated to uint8 indices, and any non-zero flips entry counts as true;
    // for example flips [0, 1, 0] becomes {false, true, false}.
    const std::vector<double> perm = numbers_of(a.object("perm"), "perm");
    const std::vector<double> flips = numbers_of(a.object("flips"), "flips");
    if (perm.size() != 3 || flips.size() != 3) raise_type_error("perm and flips: expected three items");
    const std::vector<std::uint64_t> map = tul::reoriented_index_map(
        dims_of(a.object("source_dims")), dims_of(a.object("output_dims")),
        {static_cast<std::uint8_t>(perm[0]), static_cast<std::uint8_t>(perm[1]), static_cast<std::uint8_t>(perm[2])},
        {flips[0] != 0, flips[1] != 0, flips[2] != 0});
    // PyList_SET_ITEM steals each new integer's reference, so every slot of the presized list is
    // filled exactly once.
    Ref list(check(PyList_New(static_cast<Py_ssize_t>(map.size()))));
    for (std::size_t i = 0; i < map.size(); ++i) {
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_uint(map[i]).release());
    }
    return list.release();
  });
}

// fib_grid(affine, dims, reorient) -> {"perm", "flip", "dims", "voxel_size", "trans"}
PyObject* fib_grid(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<5>("fib_grid(affine, dims, reorient)"), args, kwargs);
    // reorient defaults to false.
    const tul::FibGrid grid =
        tul::fib_grid(affine_of(a.object("affine")), dims_of(a.object("dims")), a.boolean("reorient", false));
    // The grid fields are collected as JSON and converted to a Python dict, so vector fields
    // arrive as lists.
    nlohmann::json out;
    out["perm"] = grid.perm;
    out["flip"] = grid.flip;
    out["dims"] = grid.dims;
    out["voxel_size"] = grid.voxel_size;
    out["trans"] = grid.trans;
    return json_to_py(out).release();
  });
}

// Each entry uses the function's own name as the Python name, unlike ENTRY in the canon module,
// which appends _entry.
#define DSI_METHOD(name) \
  {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(name)), METH_VARARGS | METH_KEYWORDS, nullptr}

PyMethodDef methods[] = {
    DSI_METHOD(fib_records),  DSI_METHOD(write_fib_records),    DSI_METHOD(export_dsistudio),
    DSI_METHOD(dsistudio_z0), DSI_METHOD(reoriented_index_map), DSI_METHOD(fib_grid),
    {nullptr, nullptr, 0, nullptr},
};

// No docstring, and m_size -1 means no per-module state.
PyModuleDef module_definition = {PyModuleDef_HEAD_INIT, "_orvane_test_dsistudio", nullptr, -1, methods,
                                 nullptr,               nullptr,                  nullptr, nullptr};

}  // namespace
}  // namespace orvane::py

// The name must be PyInit_ followed by the module name for CPython to find it on import.
PyMODINIT_FUNC PyInit__orvane_test_dsistudio() {
  return orvane::py::create_test_module(orvane::py::module_definition);
}
