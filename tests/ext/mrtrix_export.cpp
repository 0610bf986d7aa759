// Test-only module `_orvane_test_mrtrix_export`: builds a container from raw
// little-endian bytes and writes it as an MRtrix SH image or fixel directory,
// for the Python tests that read the files with MRtrix3 and nibabel. It also
// evaluates tournier07 SH series, the amplitudes the tests compare with
// MRtrix3's own.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "frame/arguments.hpp"
#include "frame/arrays.hpp"
#include "frame/errors.hpp"
#include "frame/ref.hpp"
#include "frame/results.hpp"
#include "tul/formats/mrtrix_fixel_dir.hpp"
#include "tul/formats/mrtrix_sh_image.hpp"
#include "tul/mrtrix_sh.hpp"
#include "tul/stream.hpp"
#include "support/container_parts.hpp"
#include "support/test_module.hpp"

namespace orvane::py {
namespace {

PyObject* item_of(PyObject* parts, const char* key) {
  PyObject* item = PyDict_GetItemString(parts, key);
  if (!item) raise_type_error(std::string("parts: missing '") + key + "'");
  return item;
}

// A finished container from a dict: affine (16 numbers, row by row), dims
// (three sizes), mask, offsets and directions (little-endian bytes), arrays
// (a list of (map, name, ncols, dtype name, bytes), map "sh", "dpv" or
// "dpf"), sh_basis (text or None) and, optionally, late (arrays like
// `arrays`, added after the container was validated).
tul::TulContainer container_of(PyObject* parts) {
  if (!PyDict_Check(parts)) raise_type_error("parts: expected a dict");
  tul::TulStreamWriter writer = writer_of(item_of(parts, "affine"), item_of(parts, "dims"), item_of(parts, "mask"),
                                          item_of(parts, "offsets"), item_of(parts, "directions"));
  for (const ArrayEntry& a : add_builder_arrays(writer, array_entries(item_of(parts, "arrays")))) {
    value_error_from_message("unknown map " + a.map);
  }
  PyObject* basis = PyDict_GetItemString(parts, "sh_basis");
  if (basis && basis != Py_None) writer.sh_basis = raw_text_of(basis);
  tul::Result<tul::TulContainer> finished = tul::finish_stream(std::move(writer));
  if (!finished) value_error_from_message("container: " + finished.error().display());
  tul::TulContainer container = std::move(finished).value();
  // Arrays put into the finished container past its validation, to reach
  // the writers' own guards.
  if (PyObject* late = PyDict_GetItemString(parts, "late")) {
    for (ArrayEntry& a : array_entries(late)) {
      tul::ArrayMap& map = a.map == "sh" ? container.sh : a.map == "dpv" ? container.dpv : container.dpf;
      map.insert_or_assign(a.name, std::move(a.array));
    }
  }
  return container;
}

PyObject* write_sh_image(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<0>("write_sh_image(path, parts, array_name='coefficients', gzip=False, container=0)"), args,
                kwargs);
    const tul::TulContainer container = container_of(a.object("parts"));
    tul::MrtrixShExportOptions options;
    options.array_name = a.text("array_name", "coefficients");
    options.gzip = a.boolean("gzip", false);
    options.container = static_cast<std::uint8_t>(a.usize("container", 0));
    return none_or_raise(tul::write_mrtrix_sh_image(container, a.path("path"), options));
  });
}

PyObject* write_fixel_dir(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<1>("write_fixel_dir(path, parts, nifti=False, write_dpf_files=True, write_dpv_files=False)"),
                args, kwargs);
    const tul::TulContainer container = container_of(a.object("parts"));
    tul::MrtrixFixelDirOptions options;
    options.nifti = a.boolean("nifti", false);
    options.write_dpf_files = a.boolean("write_dpf_files", true);
    options.write_dpv_files = a.boolean("write_dpv_files", false);
    return none_or_raise(tul::write_mrtrix_fixel_dir(container, a.path("path"), options));
  });
}

PyObject* with_required_extension(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<2>("with_required_extension(path, suffix)"), args, kwargs);
    return new_str(tul::with_required_extension(a.path("path"), a.text("suffix", "")).string()).release();
  });
}

// Unclamped values (rows x directions) of tournier07 coefficient rows (rows x C,
// float32) at unit directions (n x 3).
PyObject* tournier07_amplitudes(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<3>("tournier07_amplitudes(coefficients, directions)"), args, kwargs);
    const auto coefficients = a.array<float, 2>("coefficients");
    const auto directions = a.array<double, 2>("directions");
    if (directions.shape(1) != 3) value_error_from_message("directions must be n x 3");
    std::vector<tul::Direction> dirs(directions.shape(0));
    for (std::size_t i = 0; i < dirs.size(); ++i) {
      dirs[i] = {static_cast<float>(directions(i, 0)), static_cast<float>(directions(i, 1)),
                 static_cast<float>(directions(i, 2))};
    }
    const std::size_t rows = coefficients.shape(0), ncoef = coefficients.shape(1);
    tul::Result<std::uint64_t> lmax = tul::mrtrix_order_from_count(ncoef);
    if (!lmax) value_error_from_message(lmax.error().display());
    const tul::ShMatrix basis = tul::tournier07_basis_matrix(dirs, *lmax);
    // Unclamped series values, summed in double precision.
    NdArray<double, 2> out({rows, dirs.size()});
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t i = 0; i < dirs.size(); ++i) {
        double sum = 0.0;
        for (std::size_t c = 0; c < ncoef; ++c) sum += double(basis(i, c)) * double(coefficients(r, c));
        out(r, i) = sum;
      }
    }
    return to_numpy(std::move(out)).release();
  });
}

#define ENTRY(name) \
  {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(name)), METH_VARARGS | METH_KEYWORDS, nullptr}
PyMethodDef methods[] = {
    ENTRY(write_sh_image),
    ENTRY(write_fixel_dir),
    ENTRY(with_required_extension),
    ENTRY(tournier07_amplitudes),
    {nullptr, nullptr, 0, nullptr},
};
#undef ENTRY

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "_orvane_test_mrtrix_export", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace orvane::py

PyMODINIT_FUNC PyInit__orvane_test_mrtrix_export() {
  return orvane::py::create_test_module(orvane::py::module_definition);
}
