// Test-only module `_orvane_test_fixel_qc`: the fixel QC of the container
// library run on containers built from numpy arrays, so the Python tests can
// compare it with brute-force numpy references.
//
// A container is given as (mask, counts, directions, amplitude, affine):
// `counts` holds the fixel count of every masked voxel in grid order,
// `directions` (N, 3) and `amplitude` (N,) the fixels in the same order.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame/arguments.hpp"
#include "frame/results.hpp"
#include "tul/fixel_classification.hpp"
#include "tul/fixel_clusters.hpp"
#include "tul/fixel_continuity.hpp"
#include "tul/fixel_qc.hpp"
#include "tul/fixel_qc_run.hpp"
#include "tul/little_endian.hpp"
#include "tul/stream.hpp"
#include "support/test_module.hpp"

namespace orvane::py {
namespace {

using nlohmann::json;

// Every QC entry takes these five container arrays first; the run settings follow the star and can
// only be passed by keyword.
constexpr const char* kContainerParameters = "mask, counts, directions, amplitude, affine";
constexpr const char* kRunParameters = "*, rule='off', value=0.0, angle=15.0, primary=None";

// extra is appended after the run parameters, so qc_spec("elasticity", ", mode='continuity'")
// gives elasticity(mask, counts, directions, amplitude, affine, *, rule='off', value=0.0,
// angle=15.0, primary=None, mode='continuity'), where mode is keyword-only too.
FunctionSpec qc_spec(const std::string& name, const std::string& extra = "") {
  return FunctionSpec::from_text_signature(name + "(" + kContainerParameters + ", " + kRunParameters + extra + ")");
}

tul::TulContainer container_from(const Arguments& a) {
  auto mask = a.array<bool, 3>("mask");
  auto counts = a.array<std::uint32_t, 1>("counts");
  auto directions = a.array<float, 2>("directions");
  auto amplitude = a.array<float, 1>("amplitude");
  auto affine = a.array<double, 2>("affine");
  // The affine is checked before anything is built, so a 3 x 4 matrix stops the call with a
  // ValueError.
  if (affine.shape() != Shape<2>{4, 4}) value_error_from_message("affine must be 4x4");
  // Every direction needs exactly three components and its own amplitude; N rows of directions
  // with a different number of amplitudes are rejected here.
  if (directions.shape(1) != 3 || amplitude.shape(0) != directions.shape(0)) {
    value_error_from_message("directions must be (N, 3) with one amplitude per row");
  }

  // Flattens the affine row by row: entry (r, c) goes to r*4 + c, so the x translation at (0, 3)
  // is matrix[3] and the bottom row fills 12 to 15.
  std::array<double, 16> matrix{};
  for (std::size_t r = 0; r < 4; ++r) {
    for (std::size_t c = 0; c < 4; ++c) matrix[r * 4 + c] = affine(r, c);
  }
  const std::array<std::uint64_t, 3> dims{mask.shape(0), mask.shape(1), mask.shape(2)};
  std::vector<std::uint8_t> bytes;
  // The mask bytes follow C order with z fastest, the same grid order in which counts lists the
  // masked voxels.
  for (std::size_t x = 0; x < dims[0]; ++x) {
    for (std::size_t y = 0; y < dims[1]; ++y) {
      for (std::size_t z = 0; z < dims[2]; ++z) bytes.push_back(mask(x, y, z) ? 1 : 0);
    }
  }
  tul::TulStreamWriter writer = tul::new_stream_writer(matrix, dims, std::move(bytes));
  // Appends the running fixel total after each masked voxel, so counts {2, 0, 1} push 2, 2 and 3,
  // and the second voxel's fixels are the empty range between its two offsets.
  std::uint32_t total = 0;
  for (std::size_t k = 0; k < counts.shape(0); ++k) {
    total += counts(k);
    writer.offsets.push_back(total);
  }
  std::vector<std::uint8_t> amplitude_bytes;
  // Directions and amplitudes are appended in the same row order, so fixel i keeps its own
  // amplitude; the amplitudes are stored as little-endian float32 bytes.
  for (std::size_t i = 0; i < directions.shape(0); ++i) {
    writer.directions.push_back({directions(i, 0), directions(i, 1), directions(i, 2)});
    tul::append_le(amplitude_bytes, amplitude(i));
  }
  // The one per-fixel array is named "amplitude", one float32 value per fixel.
  tul::add_dpf_array(writer, "amplitude", std::move(amplitude_bytes), 1, tul::TulDtype::Float32);
  auto container = tul::finish_stream(std::move(writer));
  if (!container) value_error_from_message(container.error().display());
  return std::move(container).value();
}

// value is passed along with every rule kind, whether or not that kind uses it; an unknown name
// ends in value_error_from_message.
tul::QcThreshold rule_of(const std::string& name, float value) {
  using K = tul::QcThresholdKind;
  if (name == "otsu") return {K::Otsu, value};
  if (name == "zero") return {K::Zero, value};
  if (name == "off") return {K::Off, value};
  if (name == "override") return {K::Override, value};
  if (name == "quantile") return {K::Quantile, value};
  value_error_from_message("unknown rule " + name);
}

// The fallbacks match the signature defaults: rule off, value 0.0, angle 15 degrees, and primary
// stays empty when None is passed.
tul::FixelQcOptions options_from(const Arguments& a) {
  tul::FixelQcOptions options;
  const std::string rule = a.text("rule", "off");
  options.threshold = rule_of(rule, a.f32("value", 0.0f));
  options.angle_degrees = a.f32("angle", 15.0f);
  options.primary = a.optional_text("primary");
  return options;
}

template <class T>
json optional_json(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

template <class T>
T value_or_raise(tul::Result<T> result) {
  if (!result) value_error_from_message(result.error().display());
  return std::move(result).value();
}

json summary_json(const tul::ValueSummary& s) {
  return {{"count", s.count}, {"mean", optional_json(s.mean)}, {"median", optional_json(s.median)}};
}

PyObject* continuity(PyObject*, PyObject* args, PyObject* kwargs) {
  // The spec is built once, on the first call, and then shared by every later call.
  static const FunctionSpec spec = qc_spec("continuity");
  return call_guarded([&] {
    Arguments a(spec, args, kwargs);
    // The container is rebuilt from the arrays on every call, so each entry runs on exactly the
    // arrays it was given.
    const tul::TulContainer c = container_from(a);
    const auto r = value_or_raise(tul::dominant_fixel_continuity(c, options_from(a)));
    return json_to_py({{"coherence", optional_json(r.coherence)},
                       {"metric", r.metric},
                       {"threshold", optional_json(r.threshold)},
                       {"evaluated_voxels", r.evaluated_voxels},
                       {"connected_voxels", r.connected_voxels},
                       {"voxels_with_fixels", r.voxels_with_fixels},
                       {"angle_degrees", r.angle_degrees}})
        .release();
  });
}

PyObject* classification(PyObject*, PyObject* args, PyObject* kwargs) {
  static const FunctionSpec spec = qc_spec("classification");
  return call_guarded([&] {
    Arguments a(spec, args, kwargs);
    const tul::TulContainer c = container_from(a);
    const auto r = value_or_raise(tul::fixel_coherence_classify(c, options_from(a)));
    json summaries = json::object();
    // One entry per per-fixel array the classification summarised, holding separate count, mean
    // and median for supported and unsupported fixels.
    for (const auto& [name, s] : r.dpf_summaries) {
      summaries[name] = {{"supported", summary_json(s.supported)}, {"unsupported", summary_json(s.unsupported)}};
    }
    return json_to_py({{"support_ratio", optional_json(r.support_ratio)},
                       {"supported_fraction", optional_json(r.supported_fraction)},
                       {"unsupported_fraction", optional_json(r.unsupported_fraction)},
                       {"metric", r.metric},
                       {"skipped_dpfs", r.skipped_dpfs},
                       {"threshold", optional_json(r.threshold)},
                       {"n_fixels", r.n_fixels},
                       {"n_candidates", r.n_candidates},
                       {"n_excluded", r.n_excluded},
                       {"n_supported", r.n_supported},
                       {"n_unsupported", r.n_unsupported},
                       {"dpf_summaries", summaries},
                       {"qc_class", r.qc_class}})
        .release();
  });
}

PyObject* clusters(PyObject*, PyObject* args, PyObject* kwargs) {
  static const FunctionSpec spec = qc_spec("clusters");
  return call_guarded([&] {
    Arguments a(spec, args, kwargs);
    const tul::TulContainer c = container_from(a);
    const auto r = value_or_raise(tul::fixel_cluster_coherence(c, options_from(a)));
    return json_to_py({{"mean_cluster_length", optional_json(r.mean_cluster_length)},
                       {"max_cluster_length", optional_json(r.max_cluster_length)},
                       {"fraction_20mm", optional_json(r.fraction_20mm)},
                       {"fraction_40mm", optional_json(r.fraction_40mm)},
                       {"metric", r.metric},
                       {"threshold", optional_json(r.threshold)},
                       {"evaluated_fixels", r.evaluated_fixels},
                       {"n_clusters", r.n_clusters},
                       {"n_closed_clusters", r.n_closed_clusters},
                       {"angle_degrees", r.angle_degrees}})
        .release();
  });
}

// Unknown mode names end in value_error_from_message, as in rule_of.
tul::FixelQcMode mode_of(const std::string& name) {
  if (name == "classification") return tul::FixelQcMode::Classification;
  if (name == "continuity") return tul::FixelQcMode::Continuity;
  if (name == "clusters") return tul::FixelQcMode::Clusters;
  value_error_from_message("unknown mode " + name);
}

// elasticity(...) -> the threshold elasticity of a mode, or None.
PyObject* elasticity(PyObject*, PyObject* args, PyObject* kwargs) {
  static const FunctionSpec spec = qc_spec("elasticity", ", mode='continuity'");
  return call_guarded([&] {
    Arguments a(spec, args, kwargs);
    const tul::TulContainer c = container_from(a);
    const tul::FixelQcOptions options = options_from(a);
    // mode defaults to continuity; an empty elasticity result comes back as None.
    const auto e = value_or_raise(tul::threshold_elasticity(c, options, mode_of(a.text("mode", "continuity"))));
    return json_to_py(optional_json(e)).release();
  });
}

// run_mode(...) -> (threshold, headline value) of the dispatcher.
PyObject* run_mode(PyObject*, PyObject* args, PyObject* kwargs) {
  static const FunctionSpec spec = qc_spec("run_mode", ", mode='continuity'");
  return call_guarded([&] {
    Arguments a(spec, args, kwargs);
    const tul::TulContainer c = container_from(a);
    const tul::FixelQcOptions options = options_from(a);
    // The threshold rule goes to the dispatcher both inside options and as its own argument, and
    // the result comes back as a two-item JSON array of threshold and headline value, each null
    // when absent.
    const auto r = value_or_raise(
        tul::run_fixel_qc_mode(c, options, mode_of(a.text("mode", "continuity")), options.threshold));
    return json_to_py(json::array({optional_json(r.threshold), optional_json(r.value)})).release();
  });
}

// Copies the strided view element by element, so a non-contiguous numpy slice works too.
std::vector<float> float_list(const StridedView<float, 1>& view) {
  std::vector<float> out(view.shape(0));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = view(i);
  return out;
}

// threshold(values, rule, value=0.0) -> the resolved threshold or None.
PyObject* threshold(PyObject*, PyObject* args, PyObject* kwargs) {
  static const FunctionSpec spec = FunctionSpec::from_text_signature("threshold(values, rule, value=0.0)");
  return call_guarded([&] {
    Arguments a(spec, args, kwargs);
    const std::vector<float> values = float_list(a.array<float, 1>("values"));
    // The rule text and value are resolved to a kind by rule_of exactly as the container entries
    // do.
    const auto t = value_or_raise(tul::resolve_qc_threshold(values, rule_of(a.text("rule", ""), a.f32("value", 0.0f))));
    return json_to_py(optional_json(t)).release();
  });
}

// summarize(values, sum) -> {count, mean, median}
PyObject* summarize(PyObject*, PyObject* args, PyObject* kwargs) {
  static const FunctionSpec spec = FunctionSpec::from_text_signature("summarize(values, sum)");
  return call_guarded([&] {
    Arguments a(spec, args, kwargs);
    std::vector<float> values = float_list(a.array<float, 1>("values"));
    // values is moved into the library call, and sum is passed through as a double.
    return json_to_py(summary_json(tul::summarize_values(std::move(values), a.f64("sum", 0.0)))).release();
  });
}

// Each entry takes keywords, so each function pointer goes through a void function pointer cast to
// be stored as PyCFunction, and the null row ends the table.
PyMethodDef methods[] = {
    {"continuity", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(continuity)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"classification", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(classification)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"clusters", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(clusters)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"elasticity", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(elasticity)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"run_mode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(run_mode)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"threshold", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(threshold)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"summarize", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(summarize)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// An m_size of -1 keeps no per-module state, as in the other test modules.
PyModuleDef definition = {PyModuleDef_HEAD_INIT, "_orvane_test_fixel_qc", nullptr, -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace orvane::py

// The entry point's name must match "_orvane_test_fixel_qc" for the import to find it.
PyMODINIT_FUNC PyInit__orvane_test_fixel_qc() {
  return orvane::py::create_test_module(orvane::py::definition);
}
