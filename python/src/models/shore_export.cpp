// The body of shore_export: arguments are bound and every input copied while
// the interpreter lock is held; the export and the write then run with the
// lock released, on the caller's thread or inside a per-call pool.
#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frame/option_ranges.hpp"
#include "shore/basis.hpp"
#include "shore/shore_odf.hpp"
#include "core/array.hpp"
#include "core/format.hpp"
#include "frame/affine.hpp"
#include "frame/arguments.hpp"
#include "frame/arrays.hpp"
#include "frame/errors.hpp"
#include "frame/export_outcome.hpp"
#include "frame/results.hpp"
#include "export/container_write.hpp"
#include "export/export_request.hpp"
#include "export/format_contents.hpp"
#include "export/output_format.hpp"
#include "shore/shore_export.hpp"
#include "models/entries.hpp"
#include "module/function_table.hpp"
#include "tul/message.hpp"
#include "tul/stream.hpp"

namespace orvane::py {
namespace {

// A caller volume copied out of its NumPy array.
struct OwnedVolume {
  std::string name;
  NdArray<float, 3> values;
};

// Each entry of the `dpvs` dict: a str key and a float32 3-D array.
std::vector<std::pair<std::string, StridedView<float, 3>>> dpvs_argument(const Arguments& arguments) {
  PyObject* dict = arguments.optional_dict("dpvs");
  std::vector<std::pair<std::string, StridedView<float, 3>>> entries;
  if (!dict) return entries;
  arguments.convert("dpvs", [&] {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t at = 0;
    while (PyDict_Next(dict, &at, &key, &value)) {
      if (!PyUnicode_Check(key)) refuse_conversion(key, "str");
      Py_ssize_t length = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(key, &length);
      if (!utf8) throw PythonError{};
      std::string name(utf8, static_cast<std::size_t>(length));
      refuse_embedded_null("dpvs", name, "in the name " + tul::quoted_text(name, tul::QuoteStyle::invisible));
      entries.emplace_back(std::move(name), arguments.borrow<float, 3>("dpvs", value));
    }
    return 0;
  });
  return entries;
}

std::vector<std::uint8_t> mask_bytes(const StridedView<bool, 3>& mask) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(mask.shape(0) * mask.shape(1) * mask.shape(2));
  for (std::size_t x = 0; x < mask.shape(0); ++x)
    for (std::size_t y = 0; y < mask.shape(1); ++y)
      for (std::size_t z = 0; z < mask.shape(2); ++z) bytes.push_back(mask(x, y, z) ? 1 : 0);
  return bytes;
}

struct ShoreExportJob {
  std::vector<OwnedVolume> volumes;
  NdArray<float, 4> coefficients;
  Affine affine;
  std::optional<std::vector<std::uint8_t>> mask;  // C order over mask_shape
  std::array<std::size_t, 3> mask_shape{};
  ShoreBasis basis;
  ShoreExportOptions options;
  std::filesystem::path path;
  OutputFormat format;
  bool overwrite = false;

  CoreResult<Placed> run() const {
    std::vector<NamedVolumeView> views;
    views.reserve(volumes.size());
    for (const OwnedVolume& v : volumes) {
      views.push_back(NamedVolumeView{v.name, StridedView<float, 3>(v.values)});
    }
    std::optional<StridedView<std::uint8_t, 3>> mask_view;
    if (mask) mask_view = StridedView<std::uint8_t, 3>::c_order(mask->data(), mask_shape);
    auto writer = export_shore_container(StridedView<float, 4>(coefficients), affine, mask_view, basis, views, options);
    if (!writer) return unexpected(writer.error());
    auto container = tul::finish_stream(std::move(*writer));
    if (!container) return unexpected(CoreError::other("TUL validation failed: " + container.error().display()));
    return write_container_atomic(*container, path, format, overwrite);
  }
};

}  // namespace

PyObject* shore_export_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments arguments(function_spec(Function::shore_export), args, kwargs);
    const std::filesystem::path path = arguments.path("path");
    const auto coefficients = arguments.array<float, 4>("coefficients");
    const auto affine_view = arguments.array<double, 2>("affine");
    const std::uint32_t radial_order = arguments.u32("radial_order");
    const double zeta = arguments.f64("zeta");
    const auto mask = arguments.optional_array<bool, 3>("mask");
    const std::optional<std::string> format_name = arguments.optional_text("format");
    const std::string fixel_container = arguments.text("fixel_container");
    std::optional<std::uint32_t> lmax;
    if (arguments.given("lmax") && arguments.object("lmax") != Py_None) lmax = arguments.u32("lmax");
    const auto dpvs = dpvs_argument(arguments);
    const bool peaks = arguments.boolean("peaks");
    const std::uint64_t npeaks = arguments.usize("npeaks");
    const float relative_threshold = arguments.f32("peak_relative_threshold");
    const float min_separation = arguments.f32("peak_min_separation_deg");
    const bool global_normalize = arguments.boolean("global_normalize");
    const bool anisotropic_power = arguments.boolean("anisotropic_power");
    const bool microstructure = arguments.boolean("microstructure");
    const std::string units = arguments.text("units");
    const std::optional<double> outlier_factor = arguments.optional_f64("outlier_factor");
    const std::string field_name = arguments.text("field_name");
    refuse_embedded_null("field_name", field_name);
    const bool overwrite = arguments.boolean("overwrite");
    const auto n_threads = arguments.n_threads();
    check_option_ranges(arguments);

    ShoreExportJob job;
    job.format = value_or_raise(resolve_output_format(path, format_name, fixel_container));
    job.affine = extract_affine(affine_view);
    value_or_raise(check_export_affine(job.affine));
    // A basis larger than the coefficients hold is refused before it is
    // enumerated: its count alone can exceed memory or even a size.
    const std::optional<std::size_t> basis_size = shore_coefficient_count(radial_order);
    if (!basis_size || *basis_size > coefficients.shape(3)) {
      value_error_from_message(
          format_message("coefficients have {} channels, but SHORE(radial_order={}, \xce\xb6={}) expects {}",
                         {std::to_string(coefficients.shape(3)), std::to_string(radial_order),
                          format_message_number(zeta),
                          shore_coefficient_count_text(radial_order)}));
    }
    job.basis = shore_basis_new(radial_order, zeta);
    job.coefficients = to_owned(coefficients);
    if (mask) {
      job.mask = mask_bytes(*mask);
      job.mask_shape = {mask->shape(0), mask->shape(1), mask->shape(2)};
    }
    job.volumes.reserve(dpvs.size());
    for (const auto& [name, view] : dpvs) job.volumes.push_back(OwnedVolume{name, to_owned(view)});
    if (units != "um" && units != "mm") {
      value_error_from_message("units must be 'um' or 'mm', got " +
                               tul::quoted_text(units, tul::QuoteStyle::invisible));
    }

    // What the chosen format needs of the options, before any work.
    std::vector<std::string> dpv_names;
    dpv_names.reserve(job.volumes.size());
    for (const OwnedVolume& volume : job.volumes) dpv_names.push_back(volume.name);
    ShoreExportRequestFacts facts;
    facts.format = job.format;
    facts.peaks = peaks;
    facts.anisotropic_power = anisotropic_power;
    facts.microstructure = microstructure;
    facts.field_name = field_name;
    // The SH array's columns; an SH order the export refuses (odd, or above
    // radial_order) is refused when it starts, before anything is written.
    const std::uint32_t sh_lmax = shore_export_lmax(lmax, radial_order);
    if (sh_lmax % 2 == 0 && sh_lmax <= radial_order) facts.sh_columns = shore_odf_sh_count(sh_lmax);
    facts.dpv_names = dpv_names;
    if (job.mask) facts.mask_selects_voxels = std::find(job.mask->begin(), job.mask->end(), 1) != job.mask->end();
    value_or_raise(check_shore_export_request(facts));
    // The per-voxel maps this call writes: those its options compute, and
    // the caller's.
    std::vector<std::string> written_dpv = shore_export_array_names(peaks, anisotropic_power, microstructure).dpv;
    written_dpv.insert(written_dpv.end(), dpv_names.begin(), dpv_names.end());
    value_or_raise(check_export_target(path, job.format, overwrite, written_dpv));

    ShoreExportOptions& options = job.options;
    options.peaks = peaks;
    options.peak_params = tul::PeakFinderParams{npeaks, relative_threshold, min_separation};
    options.field_name = field_name;
    options.anisotropic_power_floor = 1e-5;
    options.progress_interval_secs = 30;
    options.global_normalize = global_normalize;
    options.anisotropic_power = anisotropic_power;
    options.quiet = true;
    options.lmax = lmax;
    // The peaks and maps the format does not hold are not computed; the
    // checks above still judge the options as given.
    options.contents = format_contents(job.format);
    if (microstructure) {
      MicrostructureOptions m;
      if (outlier_factor) m.outlier_factor = static_cast<float>(*outlier_factor);
      m.units = units == "mm" ? MicrostructureUnits::mm : MicrostructureUnits::um;
      m.quiet = true;
      options.microstructure = m;
    }
    // The ODF's peaks, where the format holds them or its maps need them,
    // are found on the series of the export's SH order.
    if (shore_export_work(options).peaks) {
      value_or_raise(check_peak_degree(lmax ? "lmax" : "the SH order (lmax=None: radial_order rounded down to even)",
                                       sh_lmax, "pass a smaller lmax, or peaks=False"));
    }
    job.path = path;
    job.overwrite = overwrite;

    warn_of_leftovers(value_or_raise(compute(n_threads, [&] { return job.run(); })));
    Py_RETURN_NONE;
  });
}

}  // namespace orvane::py
