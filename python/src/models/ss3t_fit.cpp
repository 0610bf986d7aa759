// The body of `ss3t_fit`: single-shell three-tissue deconvolution of a
// masked series.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/format.hpp"
#include "frame/arguments.hpp"
#include "frame/arrays.hpp"
#include "frame/inputs.hpp"
#include "frame/option_ranges.hpp"
#include "frame/results.hpp"
#include "inputs/dwi_input.hpp"
#include "models/entries.hpp"
#include "models/response_tuple.hpp"
#include "module/function_table.hpp"
#include "multitissue/response.hpp"
#include "multitissue/ss3t_volume.hpp"

namespace orvane::py {

namespace {

// The largest value eight bits can hold. Every lmax_candidates entry is compared against it.
constexpr std::uint64_t kMaxLmaxCandidate = 255;

// The result dict, keys in their fixed order.
Ref ss3t_result_to_dict(Ss3tVolumeResult result, std::uint64_t declared_wm_lmax, std::vector<std::string> warnings) {
  // The reported lmax_wm is the largest lmax among the plan's models. It starts at 0, so an empty
  // model list reports 0.
  std::uint64_t lmax_wm = 0;
  for (const Ss3tModel& model : result.plan.models) lmax_wm = std::max(lmax_wm, model.lmax);
  // Clamp warnings compare the models' lmax with the WM response's declared lmax. They are
  // appended after the warnings passed in, so gradient warnings come first.
  for (std::string& warning : lmax_clamp_warnings(result.plan.models, declared_wm_lmax)) {
    warnings.push_back(std::move(warning));
  }
  Ref dict = new_dict();
  set_item(dict.get(), "warnings", new_str_list(warnings));
  set_item(dict.get(), "lmax_wm", new_uint(lmax_wm));
  set_item(dict.get(), "wm", to_numpy(std::move(result.wm)));
  set_item(dict.get(), "gm", to_numpy(std::move(result.gm)));
  set_item(dict.get(), "csf", to_numpy(std::move(result.csf)));
  // Each diagnostic map is added only when the result holds it. An absent map leaves no key, so
  // callers must not assume these keys exist.
  if (result.iterations) set_item(dict.get(), "iterations", to_numpy(std::move(*result.iterations)));
  if (result.residual_l2) set_item(dict.get(), "residual_l2", to_numpy(std::move(*result.residual_l2)));
  if (result.converged) set_item(dict.get(), "converged", to_numpy(std::move(*result.converged)));
  if (result.chosen_lmax) set_item(dict.get(), "chosen_lmax", to_numpy(std::move(*result.chosen_lmax)));
  if (result.bic) set_item(dict.get(), "bic", to_numpy(std::move(*result.bic)));
  return dict;
}

}  // namespace

PyObject* ss3t_fit_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments arguments(function_spec(Function::ss3t_fit), args, kwargs);
    const auto data = arguments.array<float, 4>("data");
    const auto bvals = arguments.array<double, 1>("bvals");
    const auto bvecs = arguments.array<double, 2>("bvecs");
    const auto mask = arguments.array<bool, 3>("mask");
    const ResponseArgument wm = arguments.response("wm");
    const ResponseArgument gm = arguments.response("gm");
    const ResponseArgument csf = arguments.response("csf");
    const double b0_threshold = arguments.f64("b0_threshold");
    // Fit options are filled straight from the arguments. The lmax strategy is left for the
    // candidate test below.
    Ss3tOptions options;
    options.niter = arguments.u32("niter");
    options.bzero_pct = arguments.f64("bzero_pct");
    const std::uint64_t lmax_wm = arguments.usize("lmax_wm");
    auto candidates = arguments.optional_usize_list("lmax_candidates");
    options.icls.max_iter = arguments.usize("icls_max_iter");
    options.icls.tol = arguments.f64("icls_tol");
    options.icls.epsilon = arguments.f64("icls_epsilon");
    const bool diagnostics = arguments.boolean("diagnostics");
    const auto n_threads = arguments.n_threads();
    // Checks run only after every argument has been read: first the b-values, then the option
    // ranges, then the degree of the WM response.
    check_b_values_argument(bvals);
    check_option_ranges(arguments);
    check_wm_response_degree("wm", wm);

    // The gradient table is moved into the DWI input on the next line, so gradients.table must not
    // be read afterwards. Its warnings stay behind for the result dict.
    GradientsArgument gradients = model_gradients_argument(bvals, bvecs, b0_threshold);
    const DwiInput dwi = dwi_input_argument(data, mask, std::move(gradients.table));
    const Ss3tResponses responses{response_of(wm), response_of(gm), response_of(csf)};
    // With candidates given, `lmax_wm` plays no part. The `chosen_lmax` map
    // holds 8 bits, so a larger candidate could not be reported.
    if (candidates) {
      // Every candidate is checked before any is used. The first one above 255 (for example 256)
      // raises, and the fit never starts.
      for (const std::uint64_t candidate : *candidates) {
        if (candidate > kMaxLmaxCandidate) {
          value_error_from_message(format_message(
              "lmax_candidates entries must be ≤ {} (chosen_lmax is stored in 8 bits), got {}",
              {std::to_string(kMaxLmaxCandidate), std::to_string(candidate)}));
        }
      }
      // The candidate list is moved into the strategy, so *candidates holds nothing usable after
      // this line.
      options.lmax_strategy.choice = LmaxStrategy::PathBic{std::move(*candidates)};
    } else {
      options.lmax_strategy.choice = LmaxStrategy::Fixed{lmax_wm};
    }

    // The fit runs under compute with the requested thread count. value_or_raise turns a failed
    // result into a Python exception.
    auto result = compute(n_threads, [&] { return fit_ss3t_volume(dwi, responses, options, diagnostics); });
    // The declared WM lmax passed on is the response's own lmax, not the lmax_wm argument.
    return ss3t_result_to_dict(value_or_raise(std::move(result)), responses.wm.lmax, std::move(gradients.warnings))
        .release();
  });
}

}  // namespace orvane::py
