// Test-only module `_orvane_test_restore`: the robust tensor fit of single
// voxels, with its review or the reweighting alone, so that the Python tests
// can compare the reported fit with the fit the review started from.
#include <array>
#include <cstddef>
#include <vector>

#include "dti/design_matrix.hpp"
#include "dti/lane_sums.hpp"
#include "dti/restore_fit.hpp"
#include "frame/arguments.hpp"
#include "frame/arrays.hpp"
#include "frame/errors.hpp"
#include "frame/results.hpp"
#include "support/test_module.hpp"

namespace orvane::py {
namespace {

const FunctionSpec& fit_spec() {
  static const FunctionSpec spec = FunctionSpec::from_text_signature(
      "fit(signals, bvals, bvecs, *, review=True, lanes=False, max_iter=50, tol=1e-6, outlier_threshold=0.04, "
      "min_signal=1e-6)");
  return spec;
}

// {"fa", "md", "s0", "eigenvalues", "n_outliers", "iterations", "converged"}
// of each row of `signals` (V, N), in double precision: with `review`, the
// fit dti_fit_restore reports; without, the reweighting's own fit. With
// `lanes`, the voxels are fitted side by side in vector lanes, as a volume
// is (on this thread), else one at a time.
PyObject* fit(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(fit_spec(), args, kwargs);
    const auto signals = a.array<double, 2>("signals");
    const auto bvals = a.array<double, 1>("bvals");
    const auto bvecs = a.array<double, 2>("bvecs");
    RestoreOptions options;
    options.max_iter = a.usize("max_iter");
    options.tol = a.f64("tol");
    options.outlier_threshold = a.f64("outlier_threshold");
    options.min_signal = a.f64("min_signal");
    const bool review = a.boolean("review");
    const bool lanes = a.boolean("lanes");
    const std::size_t count = signals.shape(0), n = signals.shape(1);
    if (bvals.shape(0) != n || bvecs.shape(0) != n || bvecs.shape(1) != 3)
      value_error_from_message("signals must be (V, N), bvals (N,) and bvecs (N, 3)");

    std::vector<double> b(n);
    std::vector<Vec3> g(n);
    for (std::size_t i = 0; i < n; ++i) {
      b[i] = bvals(i);
      g[i] = {bvecs(i, 0), bvecs(i, 1), bvecs(i, 2)};
    }
    const DesignMatrix design = dti_design_matrix(b, g);
    RestoreWorkspace work(n);
    NdArray<double, 1> fa(Shape<1>{count}), md(Shape<1>{count}), s0(Shape<1>{count});
    NdArray<double, 2> eigenvalues(Shape<2>{count, 3});
    NdArray<std::uint32_t, 1> outliers(Shape<1>{count}), iterations(Shape<1>{count});
    NdArray<std::uint8_t, 1> converged(Shape<1>{count});
    std::vector<RestoreVoxelFit> results(count, empty_restore_fit(n));
    if (lanes) {
      RestoreLanes fitter(design, options, solve_lane_width(), review);
      fitter.run(
          count, [&](std::size_t v, std::span<double> signal) {
            for (std::size_t i = 0; i < n; ++i) signal[i] = signals(v, i);
          },
          [&](std::size_t v, const RestoreVoxelFit& fit) { results[v] = fit; });
    } else {
      std::vector<double> signal(n);
      for (std::size_t v = 0; v < count; ++v) {
        for (std::size_t i = 0; i < n; ++i) signal[i] = signals(v, i);
        if (review) {
          results[v] = fit_restore_voxel(signal, design, options, work);
        } else if (const RestoreRun run = run_restore(signal, design, options, work); run.solved) {
          results[v] = restore_fit_from(run.beta, work.robust.data(), 1, n, options, run.iterations, run.converged);
        }
      }
    }
    for (std::size_t v = 0; v < count; ++v) {
      const RestoreVoxelFit& result = results[v];
      fa(v) = result.fa;
      md(v) = result.md;
      s0(v) = result.s0;
      for (std::size_t e = 0; e < 3; ++e) eigenvalues(v, e) = result.eigenvalues[e];
      outliers(v) = result.n_outliers;
      iterations(v) = result.iterations;
      converged(v) = result.converged ? 1 : 0;
    }
    Ref dict = new_dict();
    set_item(dict.get(), "fa", to_numpy(std::move(fa)));
    set_item(dict.get(), "md", to_numpy(std::move(md)));
    set_item(dict.get(), "s0", to_numpy(std::move(s0)));
    set_item(dict.get(), "eigenvalues", to_numpy(std::move(eigenvalues)));
    set_item(dict.get(), "n_outliers", to_numpy(std::move(outliers)));
    set_item(dict.get(), "iterations", to_numpy(std::move(iterations)));
    set_item(dict.get(), "converged", to_numpy(std::move(converged)));
    return dict.release();
  });
}

PyMethodDef methods[] = {
    {"fit", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fit)), METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef module_definition = {PyModuleDef_HEAD_INIT, "_orvane_test_restore", "", -1, methods,
                                 nullptr,          nullptr,  nullptr, nullptr};

}  // namespace
}  // namespace orvane::py

PyMODINIT_FUNC PyInit__orvane_test_restore() {
  return orvane::py::create_test_module(orvane::py::module_definition);
}
