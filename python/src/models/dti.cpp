// The bodies of the tensor functions: `dti_fit_restore` and `b0_mask`.
#include <utility>
#include <variant>

#include "dti/b0_mask.hpp"
#include "dti/tensor_design_check.hpp"
#include "dti/tensor_maps.hpp"
#include "frame/arguments.hpp"
#include "frame/arrays.hpp"
#include "frame/errors.hpp"
#include "frame/inputs.hpp"
#include "frame/option_ranges.hpp"
#include "frame/results.hpp"
#include "inputs/dwi_input.hpp"
#include "inputs/gradient_table.hpp"
#include "models/entries.hpp"
#include "module/function_table.hpp"

namespace orvane::py {

namespace {

// The maps as a dict in their fixed key order; the arrays take over the
// maps' buffers.
Ref tensor_maps_to_dict(TensorMaps maps) {
  // Each setter adds its own reference to the array, and the temporary from to_numpy drops the
  // other at the end of the statement.
  Ref dict = new_dict();
  set_item(dict.get(), "fa", to_numpy(std::move(maps.fa)));
  set_item(dict.get(), "md", to_numpy(std::move(maps.md)));
  set_item(dict.get(), "s0", to_numpy(std::move(maps.s0)));
  set_item(dict.get(), "outlier_fraction", to_numpy(std::move(maps.outlier_fraction)));
  set_item(dict.get(), "tensor", to_numpy(std::move(maps.tensor)));
  set_item(dict.get(), "principal_dir", to_numpy(std::move(maps.principal_dir)));
  // iterations and converged are added only when the fit filled them, so callers cannot rely on
  // these keys.
  if (maps.iterations) set_item(dict.get(), "iterations", to_numpy(std::move(*maps.iterations)));
  if (maps.converged) set_item(dict.get(), "converged", to_numpy(std::move(*maps.converged)));
  return dict;
}

}  // namespace

// Arguments are read and range-checked first, then the gradient table and the input are built.
// Only then does the fit run with the interpreter lock released.
PyObject* dti_fit_restore_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments arguments(function_spec(Function::dti_fit_restore), args, kwargs);
    const auto data = arguments.array<float, 4>("data");
    const auto bvals = arguments.array<double, 1>("bvals");
    const auto bvecs = arguments.array<double, 2>("bvecs");
    const auto mask = arguments.array<bool, 3>("mask");
    const double b0_threshold = arguments.f64("b0_threshold");
    RestoreOptions options;
    options.max_iter = arguments.usize("max_iter");
    options.tol = arguments.f64("tol");
    options.outlier_threshold = arguments.f64("outlier_threshold");
    options.min_signal = arguments.f64("min_signal");
    const bool diagnostics = arguments.boolean("diagnostics");
    const auto n_threads = arguments.n_threads();
    check_b_values_argument(bvals);
    check_option_ranges(arguments);

    GradientTable gtab = model_gradient_table_argument(bvals, bvecs, b0_threshold);
    // A table that cannot determine a tensor is refused as soon as it is
    // read as the fits read it, before the data are looked at.
    if (auto refusal = undetermined_tensor_refusal(gtab)) value_error_from_message(*refusal);
    // The table is moved into the input, so gtab is not used after this line.
    const DwiInput dwi = dwi_input_argument(data, mask, std::move(gtab));
    // The lambda captures dwi and options by reference and runs on n_threads workers or the shared
    // pool. It builds no Python objects.
    auto maps = compute(n_threads, [&] { return fit_restore_volume(dwi, options, diagnostics); });
    // value_or_raise unwraps the fit's result before its maps move into the dict, and release
    // hands the dict's reference to the caller.
    return tensor_maps_to_dict(value_or_raise(std::move(maps))).release();
  });
}

// Unlike the fit, the mask is computed on the calling thread with the interpreter lock held, and
// no gradient directions are read.
PyObject* b0_mask_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments arguments(function_spec(Function::b0_mask), args, kwargs);
    const auto data = arguments.array<float, 4>("data");
    const auto bvals = arguments.array<double, 1>("bvals");
    const double b0_threshold = arguments.f64("b0_threshold");
    check_b_values_argument(bvals);
    check_option_ranges(arguments);
    auto mask = b0_mask(data, bvals, b0_threshold);
    // b0_mask yields either an error text or the mask. The text becomes a ValueError, so the get
    // below only sees the mask.
    if (auto* message = std::get_if<std::string>(&mask)) value_error_from_message(*message);
    return to_numpy(std::move(std::get<NdArray<bool, 3>>(mask))).release();
  });
}

}  // namespace orvane::py
