// Test-only module `_orvane_test_export_io`: the output-format resolution,
// the temporary-sibling naming and the overwrite-safe write of a small
// fixed container (with seams that make one step of replacing a target
// fail, or write into the old target before it), and the per-voxel peak
// helpers shared by the exports.
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "frame/arguments.hpp"
#include "frame/errors.hpp"
#include "frame/export_outcome.hpp"
#include "frame/ref.hpp"
#include "frame/results.hpp"
#include "export/container_write.hpp"
#include "export/output_format.hpp"
#include "export/target_replace.hpp"
#include "export/voxel_peaks.hpp"
#include "tul/formats/dsistudio_odf8.hpp"
#include "tul/stream.hpp"
#include "support/test_module.hpp"

namespace orvane::py {
namespace {

// resolve_output_format(path, format, fixel_container) -> the format code.
PyObject* resolve_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    static const FunctionSpec signature =
        FunctionSpec::from_text_signature("resolve_output_format(path, format, fixel_container)");
    Arguments arguments(signature, args, kwargs);
    const std::filesystem::path path = arguments.path("path");
    const std::optional<std::string> format = arguments.optional_text("format");
    const std::string fixel_container = arguments.text("fixel_container", "nifti");
    const OutputFormat resolved = value_or_raise(resolve_output_format(path, format, fixel_container));
    return new_uint(static_cast<std::uint64_t>(resolved)).release();
  });
}

PyObject* temp_path_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    static const FunctionSpec signature = FunctionSpec::from_text_signature("atomic_temp_path(path, suffix='')");
    Arguments arguments(signature, args, kwargs);
    const std::string suffix = arguments.text("suffix", "");
    return new_str(atomic_temp_path(arguments.path("path"), suffix).string()).release();
  });
}

// The step of replacing a target that `name` names; none for None.
std::optional<ReplaceStep> step_named(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  if (*name == "move_aside") return ReplaceStep::move_aside;
  if (*name == "move_in") return ReplaceStep::move_in;
  if (*name == "remove_old") return ReplaceStep::remove_old;
  value_error_from_message("unknown step " + *name);
  return std::nullopt;
}

// fail_replace_step(step=None, errno=0): makes the named step of replacing
// a target ("move_aside", "move_in" or "remove_old") fail with that system
// error in this module's writes; None makes every step run again.
PyObject* fail_step_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    static const FunctionSpec signature = FunctionSpec::from_text_signature("fail_replace_step(step=None, errno=0)");
    Arguments arguments(signature, args, kwargs);
    const std::optional<ReplaceStep> step = step_named(arguments.optional_text("step"));
    const std::uint64_t error_number = arguments.usize("errno", 0);
    set_replace_fault_for_testing(step, static_cast<int>(error_number));
    Py_RETURN_NONE;
  });
}

// write_during_replace(step=None, relative='', text=''): right before the
// named step of replacing a target, writes `text` as a new file (a new
// inode, whatever stood under that name) at `relative` inside the old
// target, wherever it stands then, making the folders on the way: another
// process writing into the folder meanwhile. None stops it.
PyObject* write_during_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    static const FunctionSpec signature =
        FunctionSpec::from_text_signature("write_during_replace(step=None, relative='', text='')");
    Arguments arguments(signature, args, kwargs);
    const std::optional<ReplaceStep> step = step_named(arguments.optional_text("step"));
    const std::filesystem::path relative = arguments.text("relative", "");
    const std::string text = arguments.text("text", "");
    if (!step) {
      set_replace_interlude_for_testing(std::nullopt, {});
      Py_RETURN_NONE;
    }
    set_replace_interlude_for_testing(step, [relative, text](const std::filesystem::path& old_target) {
      const std::filesystem::path path = old_target / relative;
      std::error_code ignored;
      std::filesystem::create_directories(path.parent_path(), ignored);
      std::filesystem::remove(path, ignored);
      std::ofstream(path, std::ios::binary) << text;
    });
    Py_RETURN_NONE;
  });
}

// A 2 x 2 x 1 grid with three masked voxels, degree-2 SH rows, one fixel in
// each of the first two masked voxels with an "amplitude", and a "gm" value.
tul::TulContainer sample_container(const std::string& sh_name, const std::string& dpf_name) {
  const std::array<double, 16> affine{2, 0, 0, -2, 0, 2, 0, -2, 0, 0, 2, 0, 0, 0, 0, 1};
  tul::TulStreamWriter writer = tul::new_stream_writer(affine, {2, 2, 1}, {1, 1, 0, 1});
  tul::set_sh_basis(writer, 2, "tournier07");
  std::vector<float> sh;
  for (int v = 0; v < 3; ++v) {
    const std::array<float, 6> row{0.28f + 0.1f * static_cast<float>(v), 0.0f, 0.0f, 0.15f, 0.0f, 0.05f};
    sh.insert(sh.end(), row.begin(), row.end());
  }
  tul::add_sh_array(writer, sh_name, values_to_le_bytes<float>(sh), 6, tul::TulDtype::Float32);
  const std::vector<float> gm{0.1f, 0.2f, 0.3f};
  tul::add_dpv_array(writer, "gm", values_to_le_bytes<float>(gm), 1, tul::TulDtype::Float32);
  writer.offsets = {0, 1, 2, 2};
  writer.directions = {{0.0f, 0.0f, 1.0f}, {1.0f, 0.0f, 0.0f}};
  const std::vector<float> amplitude{0.5f, 0.25f};
  tul::add_dpf_array(writer, dpf_name, values_to_le_bytes<float>(amplitude), 1, tul::TulDtype::Float32);
  auto finished = tul::finish_stream(std::move(writer));
  if (!finished) value_error_from_message(finished.error().display());
  return std::move(*finished);
}

// write_sample(path, format, overwrite, sh_name, dpf_name): format is the
// numeric code; the write's error is a ValueError with its display text, and
// an old target left behind is a RuntimeWarning.
PyObject* write_sample_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    static const FunctionSpec signature = FunctionSpec::from_text_signature(
        "write_sample(path, format, overwrite=False, sh_name='coefficients', dpf_name='amplitude')");
    Arguments arguments(signature, args, kwargs);
    const std::filesystem::path path = arguments.path("path");
    const std::uint64_t code = arguments.usize("format", 0);
    if (code > 7) value_error_from_message("format code out of range");
    const bool overwrite = arguments.boolean("overwrite", false);
    const tul::TulContainer container =
        sample_container(arguments.text("sh_name", "coefficients"), arguments.text("dpf_name", "amplitude"));
    CoreResult<Placed> written = [&] {
      ReleasedLock unlocked;
      return write_container_atomic(container, path, static_cast<OutputFormat>(code), overwrite);
    }();
    // Warned of as the exports warn of it.
    warn_of_leftovers(value_or_raise(std::move(written)));
    Py_RETURN_NONE;
  });
}

std::array<float, 3> direction_of(PyObject* item) {
  std::array<float, 3> d{};
  const Ref seq(check(PySequence_Fast(item, "expected a direction")));
  if (PySequence_Fast_GET_SIZE(seq.get()) != 3) raise_type_error("expected three components");
  for (Py_ssize_t k = 0; k < 3; ++k) {
    d[static_cast<std::size_t>(k)] = static_cast<float>(PyFloat_AsDouble(PySequence_Fast_GET_ITEM(seq.get(), k)));
  }
  if (PyErr_Occurred()) throw PythonError{};
  return d;
}

std::vector<float> floats_of(PyObject* list) {
  const Ref seq(check(PySequence_Fast(list, "expected a sequence")));
  std::vector<float> out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    out.push_back(static_cast<float>(PyFloat_AsDouble(PySequence_Fast_GET_ITEM(seq.get(), i))));
  }
  if (PyErr_Occurred()) throw PythonError{};
  return out;
}

nlohmann::json floats_json(const std::vector<float>& values) {
  nlohmann::json out = nlohmann::json::array();
  for (float v : values) out.push_back(std::isfinite(v) ? nlohmann::json(v) : nlohmann::json());
  return out;
}

// lobe_dispersion(amplitudes, peak_directions) -> one value per peak (None
// for NaN), with the peak values left at 1.
PyObject* dispersion_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    static const FunctionSpec signature = FunctionSpec::from_text_signature("lobe_dispersion(amplitudes, peaks)");
    Arguments arguments(signature, args, kwargs);
    const std::vector<float> amplitudes = floats_of(arguments.object("amplitudes"));
    if (amplitudes.size() != 321) value_error_from_message("expected 321 amplitudes");
    std::vector<tul::Peak> peaks;
    const Ref seq(check(PySequence_Fast(arguments.object("peaks"), "peaks: expected a sequence")));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
      peaks.push_back(tul::Peak{1.0f, direction_of(PySequence_Fast_GET_ITEM(seq.get(), i))});
    }
    const HemisphereFmlsPlan plan = hemisphere_fmls_plan();
    HemisphereSegmenter segmenter = new_hemisphere_segmenter(plan);
    std::vector<float> out;
    lobe_dispersion(segmenter, amplitudes, peaks, out);
    nlohmann::json result = {{"dispersion", floats_json(out)}, {"weights", floats_json(plan.weights)}};
    return json_to_py(result).release();
  });
}

// voxel_peaks(sh_rows, n_sh, voxel) -> the voxel's summary as a dict, on the
// hemisphere with the default peak finder settings.
PyObject* voxel_peaks_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    static const FunctionSpec signature = FunctionSpec::from_text_signature("voxel_peaks(sh_rows, n_sh, voxel)");
    Arguments arguments(signature, args, kwargs);
    const std::vector<float> rows = floats_of(arguments.object("sh_rows"));
    const std::uint64_t n_sh = arguments.usize("n_sh", 0);
    const std::uint64_t voxel = arguments.usize("voxel", 0);
    if (n_sh == 0 || rows.size() < (voxel + 1) * n_sh) value_error_from_message("rows too short");
    const tul::PeakFinder finder = tul::peak_finder_on_hemisphere(tul::PeakFinderParams{});
    auto evaluator = tul::mrtrix_basis_from_count(finder.vertices(), n_sh);
    if (!evaluator) value_error_from_message(evaluator.error().display());
    const auto lmax = tul::mrtrix_order_from_count(n_sh);
    const HemisphereFmlsPlan plan = hemisphere_fmls_plan();
    VoxelPeakWorkspace workspace = new_voxel_peak_workspace(plan, finder.n_vertices());
    const VoxelPeakContext context{rows, n_sh, &*evaluator, lmax.value(), &finder, nullptr};
    const VoxelPeakSummary summary = voxel_peaks_and_gfa(context, workspace, voxel);
    nlohmann::json directions = nlohmann::json::array();
    for (const auto& d : summary.directions) directions.push_back({d[0], d[1], d[2]});
    nlohmann::json result = {{"directions", directions},
                             {"qa", floats_json(summary.qa)},
                             {"amplitude", floats_json(summary.amplitude)},
                             {"dispersion", floats_json(summary.dispersion)},
                             {"gfa", summary.gfa},
                             {"amplitudes", floats_json(workspace.amplitudes)}};
    return json_to_py(result).release();
  });
}

// hemisphere() -> the 321 hemisphere vertices of the built-in sphere.
PyObject* hemisphere_entry(PyObject*, PyObject*) {
  return call_guarded([&] {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& v : tul::builtin_odf8_vertices().first(321)) out.push_back({v[0], v[1], v[2]});
    return json_to_py(out).release();
  });
}

PyCFunction as_function(PyObject* (*f)(PyObject*, PyObject*, PyObject*)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef methods[] = {
    {"resolve_output_format", as_function(resolve_entry), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"atomic_temp_path", as_function(temp_path_entry), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"write_sample", as_function(write_sample_entry), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"fail_replace_step", as_function(fail_step_entry), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"write_during_replace", as_function(write_during_entry), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"lobe_dispersion", as_function(dispersion_entry), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"voxel_peaks", as_function(voxel_peaks_entry), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"hemisphere", hemisphere_entry, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "_orvane_test_export_io", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace orvane::py

PyMODINIT_FUNC PyInit__orvane_test_export_io() {
  return orvane::py::create_test_module(orvane::py::module_definition);
}
