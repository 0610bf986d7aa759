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
#include "support/container_parts.hpp"
#include "support/test_module.hpp"

namespace orvane::py {
namespace {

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

    tul::TulStreamWriter writer = writer_of(arguments.object("affine"), arguments.object("dims"),
                                            arguments.object("mask"), arguments.object("offsets"),
                                            arguments.object("directions"), arguments.object("vertices"),
                                            arguments.object("faces"));
    const nlohmann::json extra = nlohmann::json::parse(arguments.text("extra", "{}"));
    for (const auto& [key, value] : extra.items()) tul::set_extra_header(writer, key, value);

    // Arrays of the maps the builder has no operation for ("odf", "groups",
    // "dpg/<group>") are put into the finished container directly.
    std::vector<ArrayEntry> late = add_builder_arrays(writer, array_entries(arguments.object("arrays")));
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
  return orvane::py::create_test_module(orvane::py::module_definition);
}
