// The body of `qc_fixel_coherence`: binds the principal directions, FA, mask
// and affine, runs the fixel coherence check with the interpreter lock
// released, and returns its report as a dict.
#include "frame/affine.hpp"
#include "frame/arguments.hpp"
#include "frame/option_ranges.hpp"
#include "frame/results.hpp"
#include "models/entries.hpp"
#include "module/function_table.hpp"
#include "qc/fixel_coherence.hpp"

namespace orvane::py {

PyObject* qc_fixel_coherence_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments arguments(function_spec(Function::qc_fixel_coherence), args, kwargs);
    const auto principal_dir = arguments.array<float, 4>("principal_dir");
    const auto fa = arguments.array<float, 3>("fa");
    const auto mask = arguments.array<bool, 3>("mask");
    const auto affine_view = arguments.array<double, 2>("affine");
    const bool world_directions = arguments.boolean("world_directions");
    FixelCoherenceParams params;
    params.quantile = arguments.f32("quantile");
    params.angle_degrees = arguments.f32("angle_degrees");
    const auto n_threads = arguments.n_threads();
    check_option_ranges(arguments);
    const Affine affine = extract_affine(affine_view);

    // The check itself is sequential; `n_threads` only chooses where it runs.
    auto report = compute(n_threads, [&] {
      return fixel_coherence_from_principal_dirs(principal_dir, fa, mask, affine, world_directions, params);
    });
    if (!report) value_error_from_core_error(report.error());
    return json_to_py(fixel_coherence_report_json(*report)).release();
  });
}

}  // namespace orvane::py
