// The body of `shore_fit`: option checks, the fit with the interpreter lock
// released, and the result dict with the fit's sidecar.
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include "frame/option_ranges.hpp"
#include "shore/basis.hpp"
#include "core/format.hpp"
#include "shore/shore_fit.hpp"
#include "shore/shore_request.hpp"
#include "shore/sidecar.hpp"
#include "frame/arguments.hpp"
#include "frame/arrays.hpp"
#include "frame/inputs.hpp"
#include "frame/results.hpp"
#include "models/entries.hpp"
#include "module/function_table.hpp"
#include "tul/message.hpp"

namespace orvane::py {

namespace {


// The L1 weight modes, in the order of their index.
enum class AlphaMode { Fixed = 0, AlphaRatio = 1, PathBic = 2, L2Anchored = 3 };

// Only these four exact, case-sensitive spellings match; any other word gives nullopt, which
// shore_fit_entry turns into a ValueError.
std::optional<AlphaMode> alpha_mode_of(const std::string& word) {
  if (word == "fixed") return AlphaMode::Fixed;
  if (word == "alpha-ratio") return AlphaMode::AlphaRatio;
  if (word == "path-bic") return AlphaMode::PathBic;
  if (word == "l2-anchored") return AlphaMode::L2Anchored;
  return std::nullopt;
}

// The weight strategy of a mode; the options' ranges were checked with every
// other option's, before any work.
AlphaStrategy alpha_strategy_from_options(AlphaMode mode, double alpha, double alpha_ratio,
                                          std::uint64_t path_n_alphas, std::optional<double> path_eps,
                                          double slack) {
  // path-bic and l2-anchored share path_n_alphas; a given path_eps overrides the per-mode default
  // eps (0.001 and 0.0001).
  auto path = [&](double default_eps) {
    return AlphaPath{static_cast<std::size_t>(path_n_alphas), path_eps.value_or(default_eps)};
  };
  switch (mode) {
    case AlphaMode::Fixed:
      // Each mode reads only its own parameters: Fixed reads alpha, AlphaRatio reads alpha_ratio,
      // and the path modes read the path settings (plus slack for l2-anchored).
      return AlphaStrategy{AlphaStrategy::Fixed{alpha}};
    case AlphaMode::AlphaRatio:
      return AlphaStrategy{AlphaStrategy::AlphaMaxRatio{alpha_ratio}};
    case AlphaMode::PathBic:
      return AlphaStrategy{AlphaStrategy::PathBic{path(0.001)}};
    case AlphaMode::L2Anchored:
      return AlphaStrategy{AlphaStrategy::PathL2Anchored{path(0.0001), slack}};
  }
  // Reached only if mode holds a value outside the four enumerators.
  throw InternalFailure("unknown alpha mode");
}

// residual_l2 / √N, both operations in single precision.
NdArray<float, 3> rmse_from_residual(const NdArray<float, 3>& residual, std::size_t volumes) {
  // The root is taken once, in float; with 64 volumes it is 8, so a residual of 4.0 gives an rmse
  // of 0.5.
  const float root = std::sqrt(static_cast<float>(volumes));
  // Left uninitialized because the loop below writes every element, and in and out have the same
  // shape.
  NdArray<float, 3> rmse(residual.shape(), NdArray<float, 3>::Uninitialized{});
  const std::span<const float> in = residual.flat();
  const std::span<float> out = rmse.flat();
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = in[i] / root;
  return rmse;
}

Ref shore_sidecar_to_dict(const ShoreSidecar& sidecar) {
  nlohmann::json value;
  try {
    value = shore_sidecar_to_json(sidecar);
  } catch (const nlohmann::json::exception& e) {
    // JSON serialization errors are passed to value_error_from_json_error rather than leaving as
    // C++ exceptions.
    value_error_from_json_error(e);
  }
  return json_to_py(value);
}

// The fit's (median, p10, p90) alpha as a tuple, or None without one.
void set_alpha_distribution_item(PyObject* dict, const std::optional<std::array<double, 3>>& distribution) {
  if (!distribution) {
    set_item(dict, "alpha_distribution", Py_None);
    return;
  }
  // A tuple of three Python floats; check raises if Py_BuildValue returns NULL.
  Ref tuple(check(Py_BuildValue("(ddd)", (*distribution)[0], (*distribution)[1], (*distribution)[2])));
  set_item(dict, "alpha_distribution", tuple);
}

Ref shore_fit_result_to_dict(ShoreFitResult&& fit, const GradientTable& table, BvecFrame frame, std::size_t volumes) {
  // The sidecar is built from fit before its coefficients are moved into the dict below.
  const ShoreSidecar sidecar = shore_sidecar_from_fit(table, frame, fit);
  Ref dict = new_dict();
  set_item(dict.get(), "coefficients", to_numpy(std::move(fit.coefficients)));
  set_item(dict.get(), "sidecar", shore_sidecar_to_dict(sidecar));
  set_alpha_distribution_item(dict.get(), fit.alpha_distribution);
  if (fit.diagnostics) {
    ShoreDiagnostics& d = *fit.diagnostics;
    // rmse reads residual_l2 before that array is moved into the dict on the next lines; reversing
    // the order would read a moved-from array.
    set_item(dict.get(), "rmse", to_numpy(rmse_from_residual(d.residual_l2, volumes)));
    set_item(dict.get(), "r2", to_numpy(std::move(d.r2)));
    set_item(dict.get(), "residual_l2", to_numpy(std::move(d.residual_l2)));
    set_item(dict.get(), "iterations", to_numpy(std::move(d.iterations)));
    set_item(dict.get(), "regularization_kind", to_numpy(std::move(d.regularization_kind)));
    // These keys are absent, not None, when the fit produced no such map.
    if (d.alpha) set_item(dict.get(), "alpha", to_numpy(std::move(*d.alpha)));
    if (d.bic) set_item(dict.get(), "bic", to_numpy(std::move(*d.bic)));
    if (d.rss_l2) set_item(dict.get(), "rss_l2", to_numpy(std::move(*d.rss_l2)));
  }
  return dict;
}

}  // namespace

PyObject* shore_fit_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments arguments(function_spec(Function::shore_fit), args, kwargs);
    const auto data = arguments.array<float, 4>("data");
    const auto bvals = arguments.array<double, 1>("bvals");
    const auto bvecs = arguments.array<double, 2>("bvecs");
    const auto mask = arguments.array<bool, 3>("mask");
    const auto big_delta = arguments.optional_f64("big_delta");
    const auto small_delta = arguments.optional_f64("small_delta");
    const double b0_threshold = arguments.f64("b0_threshold");
    const std::string bvec_frame = arguments.text("bvec_frame");
    const std::uint32_t radial_order = arguments.u32("radial_order");
    const double zeta = arguments.f64("zeta");
    const std::string regularization = arguments.text("regularization");
    const std::string alpha_mode = arguments.text("alpha_mode");
    const double alpha = arguments.f64("alpha");
    const double alpha_ratio = arguments.f64("alpha_ratio");
    const std::uint64_t path_n_alphas = arguments.usize("path_n_alphas");
    const auto path_eps = arguments.optional_f64("path_eps");
    const double slack = arguments.f64("slack");
    const std::uint32_t max_iter = arguments.u32("max_iter");
    const double tol = arguments.f64("tol");
    const bool non_negative = arguments.boolean("non_negative");
    const double lambda_n = arguments.f64("lambda_n");
    const double lambda_l = arguments.f64("lambda_l");
    const std::uint64_t nonneg_max_iter = arguments.usize("nonneg_max_iter");
    const double nonneg_tol = arguments.f64("nonneg_tol");
    const double nonneg_epsilon = arguments.f64("nonneg_epsilon");
    const bool diagnostics = arguments.boolean("diagnostics");
    const auto n_threads = arguments.n_threads();
    check_b_values_argument(bvals);
    check_option_ranges(arguments);

    // Only "image-axis" (the default) and "world-ras" are accepted.
    BvecFrame frame = BvecFrame::ImageAxis;
    if (bvec_frame == "world-ras") {
      frame = BvecFrame::WorldRas;
    } else if (bvec_frame != "image-axis") {
      value_error_from_message("bvec_frame must be 'image-axis' or 'world-ras', got " + tul::quoted_text(bvec_frame));
    }

    ShoreFitOptions options;
    // alpha_mode is read only under l1, so with l2 or nonneg an unknown alpha_mode raises no
    // error.
    if (regularization == "nonneg") {
      options.regularization.choice =
          ShoreRegularization::NonNeg{IclsConfig{static_cast<std::size_t>(nonneg_max_iter), nonneg_tol, nonneg_epsilon}};
    } else if (regularization == "l2") {
      options.regularization.choice = ShoreRegularization::L2{};
    } else if (regularization == "l1") {
      const std::optional<AlphaMode> mode = alpha_mode_of(alpha_mode);
      if (!mode)
        value_error_from_message("alpha_mode must be fixed, alpha-ratio, path-bic or l2-anchored, got " +
                                 tul::quoted_text(alpha_mode));
      options.regularization.choice = ShoreRegularization::L1{
          alpha_strategy_from_options(*mode, alpha, alpha_ratio, path_n_alphas, path_eps, slack)};
    } else {
      value_error_from_message("regularization must be l1, l2 or nonneg, got " + tul::quoted_text(regularization));
    }
    // For example, 0 and 5 are refused and 6 is accepted; this is checked after the regularization
    // choice, so a bad regularization is reported first.
    if (radial_order == 0 || radial_order % 2 != 0)
      value_error_from_message("radial_order must be a positive even number, got " + std::to_string(radial_order));
    if (auto refusal = check_shore_zeta(zeta)) value_error_from_message(*refusal);

    // The gradient table combines bvals, bvecs, the b0 threshold and the optional pulse timings;
    // the SHORE timing check needs that table, so it comes after.
    DwiInput input = dwi_input_argument(
        data, mask, model_gradient_table_argument(bvals, bvecs, b0_threshold, big_delta, small_delta));
    if (auto refusal = check_shore_timing(input.gtab)) value_error_from_message(*refusal);
    // The frame reaches the fit only through this flag on the input.
    input.bvecs_world_ras = frame == BvecFrame::WorldRas;

    options.tol = tol;
    options.alpha = alpha;
    options.max_iter = max_iter;
    options.non_negative = non_negative;
    options.zeta = zeta;
    options.lambda_n = lambda_n;
    options.lambda_l = lambda_l;
    options.radial_order = radial_order;
    options.diagnostics = diagnostics;
    // The whole request is judged against the data shape before compute, so a refusal is raised
    // before any fitting work starts.
    value_or_raise(check_shore_fit_request(options, input.data.shape()));

    // Errors stay inside CoreResult until value_or_raise; the volume count comes from input, which
    // the fit does not consume.
    CoreResult<ShoreFitResult> fit = compute(n_threads, [&] { return fit_shore(input, options); });
    const std::size_t volumes = input.data.shape(3);
    return shore_fit_result_to_dict(value_or_raise(std::move(fit)), input.gtab, frame, volumes).release();
  });
}

}  // namespace orvane::py
