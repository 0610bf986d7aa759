// The body of `mtnormalise`: multi-tissue log-domain intensity normalisation.
#include "frame/arguments.hpp"
#include "frame/arrays.hpp"
#include "frame/option_ranges.hpp"
#include "frame/results.hpp"
#include "models/entries.hpp"
#include "module/function_table.hpp"
#include "multitissue/mtnormalise.hpp"

namespace orvane::py {

namespace {

// Each double becomes a new Python float, which the list takes over at its index.
Ref float_list(const double* values, std::size_t count) {
  Ref list(check(PyList_New(static_cast<Py_ssize_t>(count))));
  for (std::size_t i = 0; i < count; ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_float(values[i]).release());
  }
  return list;
}

// The record is taken by non-const reference because its bias field buffer is moved into the
// returned array.
Ref diagnostics_to_dict(MtNormaliseDiagnostics& d) {
  Ref dict = new_dict();
  set_item(dict.get(), "bias_field", to_numpy(std::move(d.bias_field)));
  set_item(dict.get(), "poly_coefs", float_list(d.poly_coefs.data(), d.poly_coefs.size()));
  set_item(dict.get(), "n_fit_voxels", new_uint(d.n_fit_voxels));
  set_item(dict.get(), "target_sum", new_float(d.target_sum));
  set_item(dict.get(), "mean_abs_log_residual", new_float(d.mean_abs_log_residual));
  set_item(dict.get(), "balance_factors", float_list(d.balance_factors.data(), d.balance_factors.size()));
  set_item(dict.get(), "iterations", new_uint(d.iterations));
  set_item(dict.get(), "lognorm_scale", new_float(d.lognorm_scale));
  return dict;
}

}  // namespace

// Unlike the other model entries, this one reads no n_threads and uses no pool.
PyObject* mtnormalise_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments arguments(function_spec(Function::mtnormalise), args, kwargs);
    const auto wm_view = arguments.array<float, 4>("wm");
    const auto gm_view = arguments.array<float, 3>("gm");
    const auto csf_view = arguments.array<float, 3>("csf");
    const auto mask_view = arguments.array<bool, 3>("mask");
    MtNormaliseOptions options;
    // target_sum is read as an optional value rather than a plain float.
    options.target_sum = arguments.optional_f64("target_sum");
    options.poly_order = arguments.usize("poly_order");
    options.niter = arguments.usize("niter");
    options.balance_maxiter = arguments.usize("balance_maxiter");
    options.balanced = arguments.boolean("balanced");
    check_option_ranges(arguments);

    // The core rewrites its own copies; the caller's arrays are only read.
    NdArray<float, 4> wm = to_owned(wm_view);
    NdArray<float, 3> gm = to_owned(gm_view);
    NdArray<float, 3> csf = to_owned(csf_view);
    const NdArray<bool, 3> mask = to_owned(mask_view);

    // The core runs on this thread with the lock released and touches only the owned copies, never
    // the caller's arrays.
    auto diagnostics = [&] {
      ReleasedLock released;  // no pool: the work runs on this thread
      return mtnormalise_core(wm, gm, csf, mask, options);
    }();
    // A failed result becomes a ValueError, so the dereference below only sees diagnostics.
    if (!diagnostics) value_error_from_core_error(diagnostics.error());

    // The tuple is (wm, gm, csf, diagnostics), and the three arrays hand their rewritten buffers
    // to NumPy.
    Ref result(check(PyTuple_New(4)));
    PyTuple_SET_ITEM(result.get(), 0, to_numpy(std::move(wm)).release());
    PyTuple_SET_ITEM(result.get(), 1, to_numpy(std::move(gm)).release());
    PyTuple_SET_ITEM(result.get(), 2, to_numpy(std::move(csf)).release());
    PyTuple_SET_ITEM(result.get(), 3, diagnostics_to_dict(*diagnostics).release());
    return result.release();
  });
}

}  // namespace orvane::py
