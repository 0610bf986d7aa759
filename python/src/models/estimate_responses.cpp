// The body of `estimate_responses`: WM, GM and CSF response functions of a
// single-shell series from its tensor fit.
#include <cmath>
#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "core/format.hpp"
#include "dti/tensor_maps.hpp"
#include "frame/arguments.hpp"
#include "frame/arrays.hpp"
#include "frame/inputs.hpp"
#include "frame/option_ranges.hpp"
#include "frame/results.hpp"
#include "models/entries.hpp"
#include "module/function_table.hpp"
#include "multitissue/response_estimation.hpp"
#include "models/response_tuple.hpp"

namespace orvane::py {

namespace {

// One map of the tensor-fit dict, copied out of its array.
template <std::size_t N>
NdArray<float, N> tensor_map(const Arguments& arguments, PyObject* dti, const char* key) {
  // The lookup may run a key's `__eq__`; `convert` then confirms that the
  // arrays borrowed so far are unchanged, and `borrow` holds this one.
  PyObject* value = PyDict_GetItemString(dti, key);
  // The dict lends its value without a new reference. A null with no pending Python error means
  // the key is absent, which is reported as, e.g., 'tensor fit is missing fa'.
  if (!value) {
    if (PyErr_Occurred()) throw PythonError{};
    value_error_from_message(std::string("tensor fit is missing ") + key);
  }
  // The name, such as dti['fa'], labels this array in conversion messages.
  const std::string name = std::string("dti['") + key + "']";
  const auto view = arguments.convert(name, [&] { return arguments.borrow<float, N>(name, value); });
  // to_owned copies the view, so the maps keep their own buffers once the dict is no longer read.
  return to_owned(view);
}

// Keys are read in this order, so a dict lacking both fa and md is reported as missing fa.
TensorMaps tensor_maps_argument(const Arguments& arguments, PyObject* dti) {
  TensorMaps maps;
  maps.s0 = tensor_map<3>(arguments, dti, "s0");
  maps.fa = tensor_map<3>(arguments, dti, "fa");
  maps.md = tensor_map<3>(arguments, dti, "md");
  maps.outlier_fraction = tensor_map<3>(arguments, dti, "outlier_fraction");
  maps.tensor = tensor_map<4>(arguments, dti, "tensor");
  maps.principal_dir = tensor_map<4>(arguments, dti, "principal_dir");
  return maps;
}

// The mask and the tensor maps must lie on the data grid. Where the mask
// and every map agree with each other, the data is the one that differs and
// is named; any other disagreement is named by the checks that follow.
void refuse_data_off_the_maps_grid(const Shape<4>& data, const Shape<3>& mask, const TensorMaps& maps) {
  // Only the first three axes of the 4-D data are compared, because the fourth counts volumes.
  const Shape<3> spatial{data[0], data[1], data[2]};
  // A mask on the data grid ends the check here, whatever the maps' shapes.
  if (mask == spatial) return;
  const auto on_mask = [&](std::span<const std::size_t> shape) {
    return shape[0] == mask[0] && shape[1] == mask[1] && shape[2] == mask[2];
  };
  if (!on_mask(maps.s0.shape()) || !on_mask(maps.fa.shape()) || !on_mask(maps.md.shape()) ||
      !on_mask(maps.outlier_fraction.shape()) || !on_mask(maps.tensor.shape()) ||
      !on_mask(maps.principal_dir.shape())) {
    // A map off the mask grid is left for the later checks to report under its own name.
    return;
  }
  // This is reached only when the mask and all six maps agree and the data differs. For example,
  // data of 64x64x40 against a mask and maps of 64x64x41 names the data shape.
  value_error_from_message(format_message(
      "data spatial shape {} does not match the grid {} that the mask and every dti map share",
      {format_shape(spatial), format_shape(mask)}));
}

// Any nonzero byte becomes True. The buffer starts uninitialised because the loop writes every
// element.
Ref bool_mask(const ByteMask& mask) {
  NdArray<bool, 3> out(mask.shape(), NdArray<bool, 3>::Uninitialized{});
  const auto in = mask.flat();
  auto o = out.flat();
  for (std::size_t i = 0; i < in.size(); ++i) o[i] = in[i] != 0;
  return to_numpy(std::move(out));
}

// The twelve stage counts become one JSON object, which later turns into a nested Python dict.
nlohmann::json stage_counts_json(const DhollanderStageCounts& c) {
  nlohmann::json j = nlohmann::json::object();
  j["mask"] = c.mask;
  j["eroded"] = c.eroded;
  j["safe"] = c.safe;
  j["crude_wm"] = c.crude_wm;
  j["crude_gm"] = c.crude_gm;
  j["crude_csf"] = c.crude_csf;
  j["refined_wm"] = c.refined_wm;
  j["refined_gm"] = c.refined_gm;
  j["refined_csf"] = c.refined_csf;
  j["sfwm"] = c.sfwm;
  j["gm"] = c.gm;
  j["csf"] = c.csf;
  return j;
}

// The record as a dict; non-finite numbers become None.
Ref dhollander_diagnostics_to_dict(const DhollanderDiagnostics& d) {
  nlohmann::json j = nlohmann::json::object();
  j["n_brain_voxels"] = d.n_brain_voxels;
  j["n_wm_voxels"] = d.n_wm_voxels;
  j["n_gm_voxels"] = d.n_gm_voxels;
  j["n_csf_voxels"] = d.n_csf_voxels;
  j["n_failed_fit_voxels"] = d.n_failed_fit_voxels;
  // A NaN or infinite threshold is stored as JSON null, which json_to_py turns into None. The same
  // holds for missing stages and a non-finite WM b0 median.
  j["md_csf_threshold"] = std::isfinite(d.md_csf_threshold) ? nlohmann::json(d.md_csf_threshold) : nlohmann::json();
  j["stages"] = d.stages ? stage_counts_json(*d.stages) : nlohmann::json();
  j["wm_b0_median"] = std::isfinite(d.wm_b0_median) ? nlohmann::json(d.wm_b0_median) : nlohmann::json();
  return json_to_py(j);
}

}  // namespace

// Option ranges are checked first, then the dti maps are read and their grid is compared with the
// data, before the gradient table is built and the estimate runs.
PyObject* estimate_responses_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments arguments(function_spec(Function::estimate_responses), args, kwargs);
    const auto data = arguments.array<float, 4>("data");
    const auto bvals = arguments.array<double, 1>("bvals");
    const auto bvecs = arguments.array<double, 2>("bvecs");
    const auto mask = arguments.array<bool, 3>("mask");
    // dti stays the caller's dict, and its maps are read only after the option checks.
    PyObject* dti = arguments.dict("dti");
    const double b0_threshold = arguments.f64("b0_threshold");
    ResponseEstimationOptions options;
    options.lmax_wm = arguments.usize("lmax_wm");
    options.legacy_selection = arguments.boolean("legacy_selection");
    options.erode = arguments.usize("erode");
    options.fa = arguments.f64("fa");
    options.sfwm_pct = arguments.f64("sfwm_pct");
    options.gm_pct = arguments.f64("gm_pct");
    options.csf_pct = arguments.f64("csf_pct");
    options.fa_wm_threshold = arguments.f64("fa_wm_threshold");
    options.fiber_dominance_ratio = arguments.f64("fiber_dominance_ratio");
    options.md_csf_pct = arguments.f64("md_csf_pct");
    const auto n_threads = arguments.n_threads();
    check_b_values_argument(bvals);
    check_option_ranges(arguments);

    const TensorMaps maps = tensor_maps_argument(arguments, dti);
    // This precedes dwi_input_argument so that, when the mask and maps agree, the data is named as
    // the odd one out.
    refuse_data_off_the_maps_grid(data.shape(), mask.shape(), maps);
    const DwiInput dwi = dwi_input_argument(data, mask, model_gradient_table_argument(bvals, bvecs, b0_threshold));

    // The estimate runs with the lock released on the chosen pool. dwi, maps and options are C++
    // values, so no Python object is touched inside.
    auto estimate = value_or_raise(
        compute(n_threads, [&] { return estimate_multitissue_responses(dwi, maps, options); }));

    // The result holds the three responses as (coeffs, lmax) tuples, the three masks as boolean
    // arrays and the diagnostics dict.
    Ref result = new_dict();
    set_item(result.get(), "wm", response_to_tuple(estimate.wm));
    set_item(result.get(), "gm", response_to_tuple(estimate.gm));
    set_item(result.get(), "csf", response_to_tuple(estimate.csf));
    set_item(result.get(), "wm_mask", bool_mask(estimate.wm_mask));
    set_item(result.get(), "gm_mask", bool_mask(estimate.gm_mask));
    set_item(result.get(), "csf_mask", bool_mask(estimate.csf_mask));
    set_item(result.get(), "diagnostics", dhollander_diagnostics_to_dict(estimate.diagnostics));
    return result.release();
  });
}

}  // namespace orvane::py
