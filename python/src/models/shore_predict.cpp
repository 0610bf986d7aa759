// The body of `shore_predict`: the signal a SHORE coefficient volume
// predicts for a new acquisition.
#include <cstdint>
#include <optional>
#include <string>

#include "frame/option_ranges.hpp"
#include "shore/basis.hpp"
#include "core/format.hpp"
#include "frame/arguments.hpp"
#include "frame/arrays.hpp"
#include "frame/inputs.hpp"
#include "frame/results.hpp"
#include "models/entries.hpp"
#include "models/shore_basis_argument.hpp"
#include "module/function_table.hpp"
#include "shore/shore_predict.hpp"

namespace orvane::py {

// The new table's b=0 threshold is fixed: a prediction has no mask or fit of
// its own to tune it for.
constexpr double kPredictB0Threshold = 50.0;

PyObject* shore_predict_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments arguments(function_spec(Function::shore_predict), args, kwargs);
    const auto coefficients_view = arguments.array<float, 4>("coefficients");
    const std::uint32_t radial_order = arguments.u32("radial_order");
    const double zeta = arguments.f64("zeta");
    const auto bvals = arguments.array<double, 1>("bvals");
    const auto bvecs = arguments.array<double, 2>("bvecs");
    const std::optional<double> big_delta = arguments.optional_f64("big_delta");
    const std::optional<double> small_delta = arguments.optional_f64("small_delta");
    const auto n_threads = arguments.n_threads();
    check_b_values_argument(bvals);
    check_option_ranges(arguments);

    const ShoreBasis basis = basis_for_channels(coefficients_view.shape(3), radial_order, zeta);
    const GradientTable table =
        model_gradient_table_argument(bvals, bvecs, kPredictB0Threshold, big_delta, small_delta);
    if (auto refusal = check_shore_timing(table)) value_error_from_message(*refusal);
    const NdArray<float, 4> coefficients = to_owned(coefficients_view);

    NdArray<float, 4> signals = compute(n_threads, [&] { return synthesize_dwi(coefficients, basis, table); });
    return to_numpy(std::move(signals)).release();
  });
}

}  // namespace orvane::py
