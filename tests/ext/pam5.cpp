// Test-only module `_orvane_test_pam5`: builds a container from raw
// little-endian bytes and writes it as a PAM5 file, so that the tests can
// read the file with h5py and DIPY.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "frame/arguments.hpp"
#include "frame/errors.hpp"
#include "frame/ref.hpp"
#include "frame/results.hpp"
#include "tul/formats/pam5.hpp"
#include "tul/stream.hpp"
#include "support/test_module.hpp"

namespace orvane::py {
namespace {

std::optional<double> optional_number(PyObject* object) {
  if (!object || object == Py_None) return std::nullopt;
  const double value = PyFloat_AsDouble(object);
  if (PyErr_Occurred()) throw PythonError{};
  return value;
}

struct ArrayEntry {
  std::string map;
  std::string name;
  tul::StoredArray array;
};

// (map, name, ncols, dtype, bytes); map is "odf", "sh", "dpv" or "dpf".
ArrayEntry array_entry(PyObject* item) {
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

// write_pam5(path, affine, dims, mask, offsets, directions, arrays=None,
// extra='{}', vertices=None, sphere_id=None, sh_order=None, sh_basis=None,
// sh_legacy=None, total_weight=None, ang_thr=None, mask_after=None,
// non_legacy_sh=False): path is a str or bytes (any bytes); `mask_after`
// replaces the finished container's mask. The write runs with the
// interpreter lock released, so several threads may write at once. A
// TulError is a ValueError with its display text.
PyObject* write_pam5_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    static const FunctionSpec signature = FunctionSpec::from_text_signature(
        "write_pam5(path, affine, dims, mask, offsets, directions, arrays=None, extra='{}', vertices=None, "
        "sphere_id=None, sh_order=None, sh_basis=None, sh_legacy=None, total_weight=None, ang_thr=None, "
        "mask_after=None, non_legacy_sh=False)");
    Arguments arguments(signature, args, kwargs);
    const std::filesystem::path path(raw_text_of(arguments.object("path")));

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

    tul::TulStreamWriter writer = tul::new_stream_writer(affine, {(*dims)[0], (*dims)[1], (*dims)[2]},
                                                         bytes_of(arguments.object("mask"), "mask"));
    writer.offsets = values_of<std::uint32_t>(bytes_of(arguments.object("offsets"), "offsets"));
    writer.directions = values_of<tul::Float3>(bytes_of(arguments.object("directions"), "directions"));
    if (PyObject* v = arguments.object("vertices"); v && v != Py_None) {
      writer.vertices = values_of<tul::Float3>(bytes_of(v, "vertices"));
    }
    writer.sphere_id = arguments.optional_text("sphere_id");
    if (const std::optional<std::uint64_t> order = arguments.optional_usize("sh_order")) {
      tul::set_sh_basis(writer, *order, arguments.text("sh_basis", "tournier07"));
    }
    if (PyObject* legacy = arguments.object("sh_legacy"); legacy && legacy != Py_None) {
      writer.sh_legacy = PyObject_IsTrue(legacy) == 1;
    }
    const std::optional<double> total_weight = optional_number(arguments.object("total_weight"));
    const std::optional<double> ang_thr = optional_number(arguments.object("ang_thr"));
    if (total_weight || ang_thr) writer.pam_metadata = tul::PamMetadata{total_weight, ang_thr, std::nullopt};
    const nlohmann::json extra = nlohmann::json::parse(arguments.text("extra", "{}"));
    for (const auto& [key, value] : extra.items()) tul::set_extra_header(writer, key, value);

    // ODF arrays go into the finished container directly: the builder wants
    // a sphere with them, and the writer accepts them without one.
    std::vector<ArrayEntry> odf_arrays;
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
        } else if (a.map == "odf") {
          odf_arrays.push_back(std::move(a));
        } else {
          value_error_from_message("unknown map " + a.map);
        }
      }
    }
    tul::Result<tul::TulContainer> finished = tul::finish_stream(std::move(writer));
    if (!finished) value_error_from_message(finished.error().display());
    tul::TulContainer& container = *finished;
    for (ArrayEntry& a : odf_arrays) container.odf.insert_or_assign(a.name, std::move(a.array));
    if (PyObject* m = arguments.object("mask_after"); m && m != Py_None) container.mask = bytes_of(m, "mask_after");

    tul::Pam5Options options;
    options.non_legacy_sh = arguments.boolean("non_legacy_sh", false);
    std::optional<tul::Result<tul::Ok>> written;
    Py_BEGIN_ALLOW_THREADS
    written.emplace(tul::write_pam5(container, path, options));
    Py_END_ALLOW_THREADS
    if (!*written) value_error_from_message(written->error().display());
    Py_RETURN_NONE;
  });
}

PyMethodDef methods[] = {
    {"write_pam5", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(write_pam5_entry)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "_orvane_test_pam5", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace orvane::py

PyMODINIT_FUNC PyInit__orvane_test_pam5() {
  using namespace orvane::py;
  if (!import_numpy()) return nullptr;
  return PyModule_Create(&module_definition);
}
