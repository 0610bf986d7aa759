// Test-only module `_orvane_test_export_contents`: both exports computed in
// full, every array of the container built whatever the output format
// holds, and written through the same overwrite-safe write. The tests
// compare what the public functions write, which compute only what their
// format holds, against these files.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/array.hpp"
#include "export/container_write.hpp"
#include "export/format_contents.hpp"
#include "export/output_format.hpp"
#include "export/ss3t_export.hpp"
#include "frame/affine.hpp"
#include "frame/arguments.hpp"
#include "frame/errors.hpp"
#include "frame/numpy_api.hpp"
#include "frame/results.hpp"
#include "multitissue/response.hpp"
#include "shore/basis.hpp"
#include "shore/shore_export.hpp"
#include "support/test_module.hpp"
#include "tul/stream.hpp"

namespace orvane::py {
namespace {

// The mask as one byte per voxel in C order.
std::vector<std::uint8_t> mask_bytes(const StridedView<bool, 3>& mask) {
  std::vector<std::uint8_t> bytes;
  // z varies fastest, so in a 2 x 3 x 4 mask voxel (x, y, z) lands at byte x*12 + y*4 + z, which
  // is the layout the c_order view built from these bytes reads.
  for (std::size_t x = 0; x < mask.shape(0); ++x)
    for (std::size_t y = 0; y < mask.shape(1); ++y)
      for (std::size_t z = 0; z < mask.shape(2); ++z) bytes.push_back(mask(x, y, z) ? 1 : 0);
  return bytes;
}

// shore_export_full(path, coefficients, affine, radial_order, zeta, mask,
// format, ...): the options as `shore_export` takes them, with no request
// checks (the tests pass sound requests) and FormatContents left at
// everything.
PyObject* shore_full_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    // Arguments reads every parameter below by name from this text signature, including the
    // defaults and the keyword-only split at the star.
    const FunctionSpec& spec = spec_of<0>(
        "shore_export_full(path, coefficients, affine, radial_order, zeta, mask=None, *, format=None, "
        "fixel_container=\"nifti\", lmax=None, dpvs=None, peaks=True, npeaks=5, peak_relative_threshold=0.5, "
        "peak_min_separation_deg=25.0, global_normalize=True, anisotropic_power=True, microstructure=True, "
        "units=\"um\", outlier_factor=10.0)");
    Arguments arguments(spec, args, kwargs);
    const std::filesystem::path path = arguments.path("path");
    const auto coefficients = arguments.array<float, 4>("coefficients");
    const Affine affine = extract_affine(arguments.array<double, 2>("affine"));
    const ShoreBasis basis = shore_basis_new(arguments.u32("radial_order"), arguments.f64("zeta"));
    const auto mask = arguments.optional_array<bool, 3>("mask");
    // The format is resolved before any computing, so a path, format or fixel_container that does
    // not resolve stops the call before the export's work is done.
    const OutputFormat format = value_or_raise(
        resolve_output_format(path, arguments.optional_text("format"), arguments.text("fixel_container")));
    // Each dpvs entry is copied into an owned array here because the views built from these
    // volumes point into this storage and must stay valid until the export call returns.
    std::vector<std::pair<std::string, NdArray<float, 3>>> volumes;
    if (PyObject* dict = arguments.optional_dict("dpvs")) {
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      Py_ssize_t at = 0;
      // PyDict_Next walks the dict in insertion order with borrowed key and value, so the extra
      // volumes reach the export in the order the caller wrote them.
      while (PyDict_Next(dict, &at, &key, &value)) {
        volumes.emplace_back(text_of(key), to_owned(arguments.borrow<float, 3>("dpvs", value)));
      }
    }
    ShoreExportOptions options;
    // lmax stays at the options' default unless it is passed and is not None.
    if (arguments.given("lmax") && arguments.object("lmax") != Py_None) options.lmax = arguments.u32("lmax");
    options.peaks = arguments.boolean("peaks");
    // The three peak settings fill PeakFinderParams in its member order: count, relative
    // threshold, minimum separation in degrees.
    options.peak_params = tul::PeakFinderParams{arguments.usize("npeaks"), arguments.f32("peak_relative_threshold"),
                                                arguments.f32("peak_min_separation_deg")};
    options.global_normalize = arguments.boolean("global_normalize");
    options.anisotropic_power = arguments.boolean("anisotropic_power");
    if (arguments.boolean("microstructure")) {
      MicrostructureOptions m;
      // outlier_factor defaults to 10.0 in the signature, so it is normally set; an explicit None
      // leaves MicrostructureOptions' own default.
      if (const auto factor = arguments.optional_f64("outlier_factor")) m.outlier_factor = static_cast<float>(*factor);
      // Any units text other than "mm" selects micrometres.
      m.units = arguments.text("units") == "mm" ? MicrostructureUnits::mm : MicrostructureUnits::um;
      m.quiet = true;
      options.microstructure = m;
    }
    // Nothing in this function changes options.contents, so this checks that the default
    // ShoreExportOptions still ask for SH, fixels and all voxel maps; otherwise the file would not
    // be the full reference the tests compare against.
    require(options.contents.sh && options.contents.fixels &&
                options.contents.voxel_maps == FormatContents::VoxelMaps::all,
            "the full export must hold everything");

    std::vector<NamedVolumeView> views;
    // The views borrow from volumes, so volumes must not grow or be reallocated after this loop.
    for (const auto& [name, values] : volumes) views.push_back(NamedVolumeView{name, StridedView<float, 3>(values)});
    // mask_data lives outside the if so that the bytes mask_view points at outlive the export call
    // below.
    std::optional<std::vector<std::uint8_t>> mask_data;
    std::optional<StridedView<std::uint8_t, 3>> mask_view;
    if (mask) {
      mask_data = mask_bytes(*mask);
      mask_view = StridedView<std::uint8_t, 3>::c_order(mask_data->data(), {mask->shape(0), mask->shape(1),
                                                                             mask->shape(2)});
    }
    // The export only fills a stream writer; finish_stream turns it into the container, and a
    // finishing error becomes a ValueError with its display text.
    auto writer = value_or_raise(export_shore_container(coefficients, affine, mask_view, basis, views, options));
    auto container = tul::finish_stream(std::move(writer));
    if (!container) value_error_from_message(container.error().display());
    // The false here is the overwrite flag, so the full export does not replace an existing
    // target; the placement result beyond success or failure is not used.
    value_or_raise(write_container_atomic(*container, path, format, false));
    Py_RETURN_NONE;
  });
}

// ss3t_export_full(path, affine, mask, wm, gm, csf, lmax_wm, wm_response,
// gm_response, csf_response, *, format, fixel_container): `ss3t_export` with
// FormatContents left at everything.
PyObject* ss3t_full_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    const FunctionSpec& spec = spec_of<1>(
        "ss3t_export_full(path, affine, mask, wm, gm, csf, lmax_wm, wm_response, gm_response, csf_response, *, "
        "format=None, fixel_container=\"nifti\")");
    Arguments arguments(spec, args, kwargs);
    const std::filesystem::path path = arguments.path("path");
    const Affine affine = extract_affine(arguments.array<double, 2>("affine"));
    // Unlike the SHORE entry, the SSST entry requires the mask.
    const auto mask = arguments.array<bool, 3>("mask");
    const auto wm = arguments.array<float, 4>("wm");
    const auto gm = arguments.array<float, 3>("gm");
    const auto csf = arguments.array<float, 3>("csf");
    const std::uint64_t lmax_wm = arguments.usize("lmax_wm");
    std::array<ResponseFunction, 3> responses;
    const std::array<const char*, 3> names{"wm_response", "gm_response", "csf_response"};
    // names and responses share indices, so wm, gm and csf land at 0, 1 and 2 and are picked up in
    // that order below.
    for (std::size_t t = 0; t < 3; ++t) {
      const ResponseArgument r = arguments.response(names[t]);
      responses[t] = response_rows_from_array(r.coefficients, r.lmax);
    }
    const OutputFormat format = value_or_raise(
        resolve_output_format(path, arguments.optional_text("format"), arguments.text("fixel_container")));
    // Views a 3-D volume as 4-D with a trailing axis of length 1 over the same storage, e.g. a 10
    // x 10 x 5 gm map becomes 10 x 10 x 5 x 1; the last stride is never stepped over because that
    // axis only has index 0.
    const auto one_channel = [](const StridedView<float, 3>& v) {
      return StridedView<float, 4>(v.base(), {v.shape(0), v.shape(1), v.shape(2), 1},
                                   {v.stride(0), v.stride(1), v.stride(2), sizeof(float)});
    };
    Ss3tExportRequest request;
    request.target = path;
    request.affine = affine;
    request.mask = mask.retyped<std::uint8_t>();
    request.wm = wm;
    request.gm = one_channel(gm);
    request.csf = one_channel(csf);
    request.lmax_wm = lmax_wm;
    // These pointers into responses stay valid because the array outlives the export call within
    // this lambda.
    request.wm_response = &responses[0];
    request.gm_response = &responses[1];
    request.csf_response = &responses[2];
    request.format = format;
    // Unlike the SHORE path, the SSST export writes request.target itself using request.format.
    value_or_raise(export_ss3t_container(request));
    Py_RETURN_NONE;
  });
}

// The function pointer goes through a void function pointer type so that a three-argument keyword
// function can be stored as PyCFunction; METH_KEYWORDS makes Python call it with the keyword dict.
PyCFunction as_function(PyObject* (*f)(PyObject*, PyObject*, PyObject*)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// The all-null entry marks the end of the table.
PyMethodDef methods[] = {
    {"shore_export_full", as_function(shore_full_entry), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"ss3t_export_full", as_function(ss3t_full_entry), METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// An m_size of -1 gives the module no per-module state, so it cannot be used in sub-interpreters.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "_orvane_test_export_contents", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace orvane::py

// Python finds this entry point by the name PyInit_ followed by the module name, so the two must
// match.
PyMODINIT_FUNC PyInit__orvane_test_export_contents() {
  return orvane::py::create_test_module(orvane::py::module_definition);
}
