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
#include "support/container_parts.hpp"
#include "support/test_module.hpp"

namespace orvane::py {
namespace {

std::optional<double> optional_number(PyObject* object) {
  if (!object || object == Py_None) return std::nullopt;
  const double value = PyFloat_AsDouble(object);
  if (PyErr_Occurred()) throw PythonError{};
  return value;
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

    tul::TulStreamWriter writer =
        writer_of(arguments.object("affine"), arguments.object("dims"), arguments.object("mask"),
                  arguments.object("offsets"), arguments.object("directions"), arguments.object("vertices"));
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
    std::vector<ArrayEntry> odf_arrays = add_builder_arrays(writer, array_entries(arguments.object("arrays")));
    for (const ArrayEntry& a : odf_arrays) {
      if (a.map != "odf") value_error_from_message("unknown map " + a.map);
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

// open_hdf5_objects() -> how many HDF5 objects are open in the process.
PyObject* open_objects_entry(PyObject*, PyObject*) {
  return call_guarded([&] { return PyLong_FromUnsignedLongLong(tul::open_hdf5_object_count()); });
}

PyMethodDef methods[] = {
    {"open_hdf5_objects", open_objects_entry, METH_NOARGS, nullptr},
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
  return orvane::py::create_test_module(orvane::py::module_definition);
}
