/*
 * Fits a single-shell series, with one b=0 and one DWI shell, voxel by voxel as an isotropic GM
 * amplitude, an isotropic CSF amplitude and WM spherical-harmonic coefficients, given a response
 * function per tissue. build_ss3t_model checks the options and responses, weights the b=0 rows,
 * divides the responses by a power of two, and builds two constrained least-squares solvers
 * (GM+CSF, and GM+WM with WM constraints at sphere directions) and a forward model per tissue.
 * build_ss3t_plan makes one such model per candidate WM lmax. Per voxel, each candidate alternates
 * a WM solve on the signal less CSF with a GM+CSF solve on the signal less WM, keeping its state
 * in a workspace of its own. The candidate of lowest BIC is chosen and its amplitudes are brought
 * back to the input units.
 */
#include "multitissue/ss3t.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <limits>
#include <memory>
#include <utility>

#include "core/format.hpp"
#include "core/internal_failure.hpp"
#include "core/sizes.hpp"
#include "tul/sh_basis.hpp"
#include "tul/formats/dsistudio_odf8.hpp"
#include "tul/eigen_blocking.hpp"

namespace orvane {

namespace {

// Two b-values at most this far apart fall into one shell, so a b=1000 series whose volumes were
// acquired at 990 to 1010 still forms one DWI shell.
constexpr double kShellTolerance = 50.0;  // s/mm²

// Reports the per-row coefficient count the response implies: a declared lmax of 4 gives lmax / 2
// + 1 = 3, and a row of 6 values gives 6.
Result<Ok, ResponseFileError> check_isotropic(const ResponseFunction& response, const char* name) {
  if (response.lmax != 0) {
    // The declared lmax is tested before the rows, so a response that is wrong on both counts is
    // reported by its lmax.
    return unexpected(ResponseFileError{name, ResponseFileError::NotIsotropic{response.lmax / 2 + 1}});
  }
  // Declared isotropic with wider rows: the fit would read the l=0 column
  // and ignore the others without a word.
  for (const std::vector<double>& row : response.coeffs) {
    if (row.size() > 1) return unexpected(ResponseFileError{name, ResponseFileError::NotIsotropic{row.size()}});
  }
  return Ok{};
}

// A NaN or infinite coefficient would reach the solves' normal matrices,
// where it is found only as a matrix that is not positive definite.
Result<Ok, ResponseFileError> check_finite(const ResponseFunction& response, const char* name) {
  // Scans row by row and stops at the first value that is NaN or infinite, reporting its row, its
  // column and the value itself.
  for (std::size_t row = 0; row < response.coeffs.size(); ++row) {
    const std::vector<double>& values = response.coeffs[row];
    for (std::size_t k = 0; k < values.size(); ++k) {
      if (!std::isfinite(values[k])) {
        return unexpected(ResponseFileError{name, ResponseFileError::NotFinite{row, k, values[k]}});
      }
    }
  }
  return Ok{};
}

// The GM+CSF solver's constraints: one row for each of its two unknowns, each row reading that
// unknown alone, with no mixing of the two amplitudes.
Eigen::MatrixXd identity_constraints() { return Eigen::MatrixXd::Identity(2, 2); }

// Whether the values a voxel's fit reports are all finite once narrowed to
// the float32 of the volume's maps. A NaN or infinite sample goes through
// the solves as NaN, which no constraint test catches, so the solves say
// converged; a value beyond float32's range reads as infinite in the maps.
// Neither is a fit to vouch for. The BIC is left out: −∞ is its score of a
// residual of zero.
bool reads_finite(const Ss3tVoxelFit& fit) {
  // The value is narrowed first, so a finite double such as 1e39 tests as infinite here, exactly
  // as it will read in a float32 map.
  auto finite = [](double value) { return std::isfinite(static_cast<float>(value)); };
  return std::all_of(fit.wm.begin(), fit.wm.end(), finite) && finite(fit.gm) && finite(fit.csf) &&
         finite(fit.residual_l2);
}

}  // namespace

// The checks run in a fixed order, GM isotropy, CSF isotropy, the WM b=0 row, then finiteness of
// all three. A NaN sitting in an extra GM column is therefore reported as a shape error, not as a
// non-finite value.
Result<Ok, ResponseFileError> check_ss3t_responses(const ResponseFunction& wm, const ResponseFunction& gm,
                                                   const ResponseFunction& csf) {
  if (auto gm_check = check_isotropic(gm, "gm response"); !gm_check) return unexpected(gm_check.error());
  if (auto csf_check = check_isotropic(csf, "csf response"); !csf_check) return unexpected(csf_check.error());
  // At b=0 the signal carries no direction, so the WM b=0 row may have a value only in its l=0
  // column.
  if (!wm.coeffs.empty()) {
    const std::vector<double>& b0 = wm.coeffs[0];
    for (std::size_t k = 1; k < b0.size(); ++k) {
      // NaN is not 0.0 either.
      if (!(b0[k] == 0.0)) {
        return unexpected(ResponseFileError{"wm response", ResponseFileError::AnisotropicB0Row{k, b0[k]}});
      }
    }
  }
  const std::pair<const ResponseFunction*, const char*> named[] = {
      {&wm, "wm response"}, {&gm, "gm response"}, {&csf, "csf response"}};
  for (const auto& [response, name] : named) {
    if (auto finite = check_finite(*response, name); !finite) return unexpected(finite.error());
  }
  return Ok{};
}

// Returns 2^(e_m − e_o) from the two binary exponents, so that magnitude / scale lies in the same
// binade as the octave. For example, magnitude 3000 has exponent 12 and octave 1.0 has exponent 1,
// giving 2^11 = 2048, and 3000 / 2048 ≈ 1.46 lies in [1, 2). Because the result is a power of two,
// dividing by it and multiplying back is exact.
double power_of_two_scale(double magnitude, double octave) {
  // Zero, a negative value, NaN and infinity all get the neutral scale 1.0. This covers a response
  // or signal that is all zero or has no finite value at all.
  if (!(magnitude > 0.0) || !std::isfinite(magnitude)) return 1.0;
  int magnitude_exponent = 0;
  int octave_exponent = 0;
  std::frexp(magnitude, &magnitude_exponent);  // magnitude in [2^(e−1), 2^e)
  std::frexp(octave, &octave_exponent);
  // The clamp keeps ldexp within the double range, subnormals included, even for extreme pairs of
  // exponents.
  const int exponent = std::clamp(magnitude_exponent - octave_exponent, -1000, 1000);
  return std::ldexp(1.0, exponent);
}

// One scale shared by all three tissues, taken from the largest finite magnitude among all their
// coefficients, so that the ratios between tissues stay unchanged.
double ss3t_response_scale(const Ss3tResponses& responses) {
  double largest = 0.0;
  for (const ResponseFunction* r : {&responses.wm, &responses.gm, &responses.csf}) {
    for (const std::vector<double>& row : r->coeffs) {
      for (double value : row) {
        if (std::isfinite(value)) largest = std::max(largest, std::abs(value));
      }
    }
  }
  return power_of_two_scale(largest, kSs3tResponseOctave);
}

// Non-finite samples are skipped when the largest magnitude is taken; they still enter the solves
// unchanged.
double ss3t_signal_scale(std::span<const double> signal) {
  double largest = 0.0;
  for (double value : signal) {
    if (std::isfinite(value)) largest = std::max(largest, std::abs(value));
  }
  return power_of_two_scale(largest, kSs3tSignalOctave);
}

// Works on a copy. Row 0 of each response is its b=0 shell, and these rows get the same weight as
// the b=0 rows of the signal, so that model and data stay weighted alike.
Ss3tResponses scale_b0_rows(const Ss3tResponses& responses, double b0_weight) {
  Ss3tResponses scaled = responses;
  for (ResponseFunction* r : {&scaled.wm, &scaled.gm, &scaled.csf}) {
    if (r->coeffs.empty()) continue;
    for (double& value : r->coeffs[0]) value *= b0_weight;
  }
  return scaled;
}

// Builds a block-diagonal matrix that matches the unknown order {GM, WM…} of the WM+GM solver. Its
// first row reads the GM amplitude alone. Each further row evaluates the WM harmonics at one of
// the first half of the built-in sphere vertices.
Eigen::MatrixXd wm_constraint_matrix(std::uint64_t lmax, std::size_t n_wm_coefficients) {
  const std::span<const tul::SphereVertex> vertices = tul::builtin_odf8_vertices();
  const std::span<const tul::Direction> hemisphere = vertices.first(vertices.size() / 2);
  const tul::ShMatrix y = tul::tournier07_basis_matrix(hemisphere, lmax);
  // Stops if the basis width for this lmax differs from the coefficient count the caller passes
  // in; otherwise the WM columns would be misaligned.
  require(static_cast<std::size_t>(y.cols()) == n_wm_coefficients, "constraint matrix: WM coefficient count");
  const Eigen::Index n = static_cast<Eigen::Index>(n_wm_coefficients);
  Eigen::MatrixXd c = Eigen::MatrixXd::Zero(1 + y.rows(), 1 + n);
  c(0, 0) = 1.0;
  for (Eigen::Index i = 0; i < y.rows(); ++i)
    for (Eigen::Index j = 0; j < n; ++j) c(1 + i, 1 + j) = static_cast<double>(y(i, j));
  return c;
}

namespace {

// The sizes a WM degree implies, checked before any matrix of it is built:
// the WM result volume (one value per coefficient and grid voxel) and the
// WM+GM solver's design, constraint and normal matrices. A size that cannot
// be expressed is an error; one that cannot be had ends the call as an
// allocation failure before any voxel work.
CoreResult<Ok> check_wm_sizes(const DwiInput& input, std::uint64_t lmax) {
  // The whole check works on byte counts only, before any matrix is allocated, so a degree that is
  // too large fails quickly however big the grid is.
  const std::string degree = "ss3t: lmax_wm " + std::to_string(lmax);
  const std::optional<std::uint64_t> count = tul::sh_coefficient_count(lmax, false);
  if (!count) {
    return unexpected(CoreError::other(degree + " gives more SH coefficients than a size can hold"));
  }
  // One column for GM and one for each WM coefficient, the unknowns of the WM+GM solve.
  const CheckedSize columns = CheckedSize(static_cast<std::size_t>(*count)) + 1;  // GM and the WM coefficients
  const std::string what = degree + " gives " + std::to_string(*count) + " WM coefficients";
  const Shape<4>& shape = input.data.shape();
  const std::size_t constraint_rows = tul::builtin_odf8_vertices().size() / 2 + 1;
  const CheckedSize volume = CheckedSize(shape[0]) * shape[1] * shape[2] * columns * sizeof(float);
  // Counts three square matrices of the unknowns, plus the design matrix and the constraint
  // matrix, which share the column count and have one row per volume and one per constraint.
  const CheckedSize matrices =
      (columns * columns * 3 + (CheckedSize(shape[3]) + constraint_rows) * columns) * sizeof(double);
  const CheckedSize total = volume + matrices;
  // CheckedSize carries an overflow through the products above, so an unrepresentable size shows
  // up here as not addressable, and not as a wrapped small number.
  if (!total.addressable()) {
    return unexpected(CoreError::other(what + ", too many for the fit's matrices to be addressed"));
  }
  ensure_allocatable(total.value(), what + "; the fit needs " + byte_count_text(total.value()) +
                                        ", more than can be allocated");
  return Ok{};
}

// What a solver that refused its normal equations was given: the message
// names these inputs instead of the solver's own text.
struct UndeterminedTissues {
  // The references and the span point into build_ss3t_model's arguments and locals. A value is
  // built and used only within that call, for the error text.
  const Ss3tResponses& responses;
  const Ss3tOptions& options;
  std::span<const Shell> shells;  // the b=0 shell, then the DWI shell
  std::uint64_t lmax = 0;
  std::size_t n_wm = 0;
};

// The l=0 values of a response at the two shells: "[1, 0.4]".
std::string l0_values_text(const ResponseFunction& response) {
  std::string text = "[";
  for (std::size_t row = 0; row < response.coeffs.size(); ++row) {
    if (row > 0) text += ", ";
    // Each row is non-empty here, because build_ss3t_model refuses empty rows before any solver is
    // built.
    text += format_message_number(response.coeffs[row].front());
  }
  return text + "]";
}

// Whether HᵀH could be formed at all: a b=0 weight so large that the sums
// of squares overflow leaves the solver an infinite or NaN matrix.
bool normal_matrix_finite(const Eigen::MatrixXd& design) {
  // Called before the product so that Eigen's blocking setup is in place for it.
  tul::fix_eigen_blocking();
  const Eigen::MatrixXd gram = design.transpose() * design;
  return gram.allFinite();
}

CoreError overflowing_weight_error(const UndeterminedTissues& what, std::string_view unknowns) {
  return CoreError::other(format_message(
      "ss3t: bzero_pct {} weighs the {} b=0 volumes so heavily that the normal equations of the {} overflow "
      "(icls_epsilon {}); lower bzero_pct",
      {format_message_number(what.options.bzero_pct), std::to_string(what.shells[0].indices.size()),
       std::string(unknowns), format_message_number(what.options.icls.epsilon)}));
}

// GM and CSF are both isotropic: over the DWI shell their columns are
// constant, so only their ratios of b=0 to DWI values tell them apart.
CoreError undetermined_gm_csf_error(const UndeterminedTissues& what, const Eigen::MatrixXd& design) {
  // An overflowing Gram matrix is reported as a b=0 weight problem first; only a finite one that
  // is still singular is blamed on the responses.
  if (!normal_matrix_finite(design)) return overflowing_weight_error(what, "GM and CSF amplitudes");
  return CoreError::other(format_message(
      "ss3t: the gm response {} and the csf response {} (l=0 values at b=0 and b={}) with bzero_pct {} and "
      "icls_epsilon {} do not determine the GM and CSF amplitudes: the normal equations are singular; the two "
      "tissues differ only in their ratio of b=0 to DWI values, so give responses that are not proportional and a "
      "bzero_pct that leaves both shells a weight, or raise icls_epsilon",
      {l0_values_text(what.responses.gm), l0_values_text(what.responses.csf), format_message_number(what.shells[1].mean),
       format_message_number(what.options.bzero_pct), format_message_number(what.options.icls.epsilon)}));
}

CoreError undetermined_wm_gm_error(const UndeterminedTissues& what, const Eigen::MatrixXd& design) {
  const std::string unknowns =
      format_message("GM amplitude and the {} WM coefficients", {std::to_string(what.n_wm)});
  // The same split as for GM and CSF: overflow caused by bzero_pct first, a genuinely singular
  // system second.
  if (!normal_matrix_finite(design)) return overflowing_weight_error(what, unknowns);
  return CoreError::other(format_message(
      "ss3t: the {} DWI directions, the wm response (lmax {}), the gm response {}, bzero_pct {} and icls_epsilon {} "
      "do not determine the {} of lmax {}: the normal equations are singular; the wm response needs a value other "
      "than 0 at every even degree up to {}, the directions must determine SH of that degree, and the gm values "
      "must not be proportional to the wm l=0 values; or raise icls_epsilon, or lower the lmax",
      {std::to_string(what.shells[1].indices.size()), std::to_string(what.responses.wm.lmax),
       l0_values_text(what.responses.gm), format_message_number(what.options.bzero_pct),
       format_message_number(what.options.icls.epsilon), unknowns, std::to_string(what.lmax),
       std::to_string(what.lmax)}));
}

}  // namespace

CoreResult<Ss3tModel> build_ss3t_model(const DwiInput& input, const Ss3tResponses& responses,
                                       std::uint64_t requested_lmax, const Ss3tOptions& options) {
  // The refusals run before any grouping or allocation. NaN bzero_pct fails the > 0 test and is
  // refused as well.
  if (options.niter < 2) {
    return unexpected(
        CoreError::other(format_message(kSs3tNiterRefusal, {std::to_string(options.niter)})));
  }
  if (!(options.bzero_pct > 0.0)) {
    return unexpected(
        CoreError::other(format_message(kSs3tBzeroPctRefusal,
                                        {format_message_number(options.bzero_pct)})));
  }
  if (options.bzero_pct > kSs3tBzeroPctHigh) {
    return unexpected(CoreError::other(
        format_message(kSs3tBzeroPctRangeRefusal, {format_message_number(options.bzero_pct)})));
  }
  if (auto checked = check_ss3t_responses(responses.wm, responses.gm, responses.csf); !checked) {
    return unexpected(response_error_to_module_error(checked.error()));
  }

  const GradientTable& table = input.gtab;
  const std::vector<Shell> shells = group_shells(table, kShellTolerance);
  // Demands exactly two shells, the first at or below the b=0 threshold and the second above it.
  // The negated comparisons also refuse a NaN shell mean.
  if (shells.size() != 2 || !(shells[0].mean <= table.b0_threshold) || !(table.b0_threshold < shells[1].mean)) {
    return unexpected(CoreError::other(format_message(
        "ss3t: need exactly one b=0 shell and one DWI shell, got shells with mean b-values {}",
        {shell_means_text(shells)})));
  }
  const std::pair<const ResponseFunction*, const char*> named[] = {
      {&responses.wm, "wm"}, {&responses.gm, "gm"}, {&responses.csf, "csf"}};
  for (const auto& [response, name] : named) {
    // Each response must give one row per shell, b=0 first, to match the two shells found in the
    // data.
    if (response->coeffs.size() != 2) {
      return unexpected(CoreError::other(
          format_message("ss3t: the {} response must have exactly 2 shells (b=0 and a single DWI shell), got {}",
                         {name, std::to_string(response->coeffs.size())})));
    }
  }
  // A row without its l=0 coefficient would give the tissue a zero column:
  // the tissue would come out 0 everywhere.
  for (const auto& [response, name] : named) {
    for (std::size_t row = 0; row < response->coeffs.size(); ++row) {
      if (response->coeffs[row].empty()) {
        return unexpected(CoreError::other(
            format_message("ss3t: {} response row {} has no coefficients (each shell needs at least its l=0 one)",
                           {name, std::to_string(row)})));
      }
    }
  }
  // The WM lmax actually used is capped by the degree the WM response file declares;
  // lmax_clamp_warnings reports each cap later.
  const std::uint64_t lmax = std::min(responses.wm.lmax, requested_lmax);
  if (lmax % 2 != 0) {
    return unexpected(CoreError::other(format_message("ss3t: lmax_wm must be even, got {}", {std::to_string(lmax)})));
  }
  // Runs after the lmax is fixed and before any matrix of that degree is built.
  if (auto sizes = check_wm_sizes(input, lmax); !sizes) return unexpected(sizes.error());

  const std::size_t n_volumes = table.size();
  const double n_b0 = static_cast<double>(shells[0].indices.size());
  const double n_dwi = static_cast<double>(shells[1].indices.size());
  // Chosen so that the b=0 volumes together weigh bzero_pct percent of the DWI volumes: n_b0 · w²
  // = bzero_pct / 100 · n_dwi. With bzero_pct 10, 6 b=0 and 60 DWI volumes, w = sqrt(10 · 60 /
  // 600) = 1.
  const double b0_weight = std::sqrt((options.bzero_pct * n_dwi) / (n_b0 * 100.0));
  // Divided by a power of two, exactly; see kSs3tResponseOctave.
  const double response_scale = ss3t_response_scale(responses);
  // The responses are divided first and their b=0 rows weighted after, so the model stays
  // consistent with a signal that is first divided by its own scale and then weighted per row.
  Ss3tResponses in_fit_units = responses;
  for (ResponseFunction* r : {&in_fit_units.wm, &in_fit_units.gm, &in_fit_units.csf}) {
    for (std::vector<double>& row : r->coeffs) {
      for (double& value : row) value /= response_scale;
    }
  }
  const Ss3tResponses scaled = scale_b0_rows(in_fit_units, b0_weight);

  std::vector<double> row_weights(n_volumes, 1.0);
  // begin_ss3t_candidate multiplies each signal sample by its row's weight, the same weight
  // scale_b0_rows gave the b=0 rows of the responses.
  for (std::size_t v : shells[0].indices) row_weights[v] = b0_weight;

  const std::vector<ShellDirections> groups = shell_direction_groups(table.bvecs, shells);
  // The isotropic tissues use degree 0 only; WM uses the capped lmax.
  const TissueSh gm{&scaled.gm, 0};
  const TissueSh csf{&scaled.csf, 0};
  const TissueSh wm{&scaled.wm, lmax};

  // The unknowns come in the order GM, CSF: begin_ss3t_candidate and end_ss3t_wm_solve read x[0]
  // as GM and x[1] as CSF.
  const TissueSh gm_csf_tissues[] = {gm, csf};
  auto gm_csf_solver =
      icls_from_design(forward_design_matrix(n_volumes, groups, gm_csf_tissues),
                       std::make_shared<const Eigen::MatrixXd>(identity_constraints()), options.icls);
  const UndeterminedTissues what{responses, options, shells, lmax, 0};
  if (!gm_csf_solver) {
    // The design matrix is built again for the message, since the first one was passed to the
    // solver builder.
    return unexpected(undetermined_gm_csf_error(what, forward_design_matrix(n_volumes, groups, gm_csf_tissues)));
  }

  const std::size_t n_wm = tul::tournier07_coefficient_count(lmax);
  // GM comes first so that wm_constraint_matrix's row 0 reads it, and x[1] onwards holds the WM
  // coefficients.
  const TissueSh wm_gm_tissues[] = {gm, wm};
  auto wm_gm_solver =
      icls_from_design(forward_design_matrix(n_volumes, groups, wm_gm_tissues),
                       std::make_shared<const Eigen::MatrixXd>(wm_constraint_matrix(lmax, n_wm)), options.icls);
  if (!wm_gm_solver) {
    const UndeterminedTissues wm_what{responses, options, shells, lmax, n_wm};
    return unexpected(undetermined_wm_gm_error(wm_what, forward_design_matrix(n_volumes, groups, wm_gm_tissues)));
  }

  // The forward models, one per tissue, subtract each tissue's fitted signal from the weighted
  // signal in the residual steps below.
  return Ss3tModel{
      .row_weights = std::move(row_weights),
      .gm_csf_solver = std::move(gm_csf_solver).value(),
      .wm_gm_solver = std::move(wm_gm_solver).value(),
      .csf_forward = build_forward_model(n_volumes, groups, csf),
      .wm_forward = build_forward_model(n_volumes, groups, wm),
      .gm_forward = build_forward_model(n_volumes, groups, gm),
      .n_volumes = n_volumes,
      .lmax = lmax,
      .requested_lmax = requested_lmax,
      .n_wm_coefficients = n_wm,
      .b0_weight = b0_weight,
      .niter = options.niter,
      .response_scale = response_scale,
  };
}

CoreResult<Ss3tPlan> build_ss3t_plan(const DwiInput& input, const Ss3tResponses& responses,
                                     const Ss3tOptions& options) {
  // A fixed lmax gives one candidate; the path-BIC strategy gives its list, in the given order,
  // which the chosen index later maps back through requested_lmaxes.
  std::vector<std::uint64_t> candidates;
  if (const auto* fixed = std::get_if<LmaxStrategy::Fixed>(&options.lmax_strategy.choice)) {
    candidates.push_back(fixed->lmax);
  } else {
    candidates = std::get<LmaxStrategy::PathBic>(options.lmax_strategy.choice).candidates;
  }
  if (candidates.empty()) {
    return unexpected(CoreError::other("ss3t: lmax_wm strategy must have at least one candidate"));
  }
  Ss3tPlan plan;
  for (std::uint64_t requested : candidates) {
    auto model = build_ss3t_model(input, responses, requested, options);
    // One candidate that cannot be modelled ends the whole plan with that candidate's error.
    if (!model) return unexpected(model.error());
    plan.widest_wm_coefficients = std::max(plan.widest_wm_coefficients, model->n_wm_coefficients);
    plan.models.push_back(std::move(model).value());
  }
  plan.requested_lmaxes = std::move(candidates);
  // All models share the input and the responses, so the volume count and the response scale of
  // the first model hold for every model.
  plan.n_volumes = plan.models.front().n_volumes;
  plan.response_scale = plan.models.front().response_scale;
  return plan;
}

std::vector<std::string> lmax_clamp_warnings(std::span<const Ss3tModel> models, std::uint64_t declared_wm_lmax) {
  std::vector<std::string> warnings;
  for (const Ss3tModel& model : models) {
    // Only models whose lmax was lowered below the request warn, one line per such candidate.
    if (model.lmax >= model.requested_lmax) continue;
    warnings.push_back(format_message("WM response file declares lmax={}, requested lmax_wm={} — clamping to {}.",
                                      {std::to_string(declared_wm_lmax), std::to_string(model.requested_lmax),
                                       std::to_string(model.lmax)}));
  }
  return warnings;
}

Ss3tWorkspace new_ss3t_workspace(const Ss3tModel& model) {
  // The two solver workspaces are sized by their solver; the two vectors are the weighted signal
  // and the residual, one entry per volume.
  Ss3tWorkspace workspace{
      IclsWorkspace(model.gm_csf_solver.coefficient_count(), model.gm_csf_solver.constraint_count()),
      IclsWorkspace(model.wm_gm_solver.coefficient_count(), model.wm_gm_solver.constraint_count()),
      std::vector<double>(model.n_volumes, 0.0),
      std::vector<double>(model.n_volumes, 0.0),
      {},
  };
  workspace.fit.wm.assign(model.n_wm_coefficients, 0.0);
  return workspace;
}

void begin_ss3t_candidate(std::span<const double> signal, double signal_scale, const Ss3tModel& model,
                          Ss3tWorkspace& workspace, Ss3tCandidateFit& fit) {
  require(signal.size() == model.n_volumes, "ss3t: signal length must equal the model's volume count");
  std::vector<double>& weighted = workspace.weighted_signal;
  require(weighted.size() == model.n_volumes && workspace.residual.size() == model.n_volumes,
          "ss3t: workspace made for this model");
  // Divided by the voxel's power-of-two scale, then weighted per row like the model's rows, so
  // signal and model share units and weights.
  for (std::size_t i = 0; i < signal.size(); ++i) weighted[i] = (signal[i] / signal_scale) * model.row_weights[i];

  // The first GM and CSF estimates come from the whole signal, with no WM yet; WM starts at zero.
  const IclsStatus status = icls_solve_in(model.gm_csf_solver, weighted, workspace.gm_csf_workspace);
  fit.gm = workspace.gm_csf_workspace.x()[0];
  fit.csf = workspace.gm_csf_workspace.x()[1];
  fit.iterations = status.iterations;
  fit.converged = status.converged;
  fit.wm.assign(model.n_wm_coefficients, 0.0);
}

void prepare_ss3t_wm_solve(const Ss3tModel& model, Ss3tWorkspace& workspace, const Ss3tCandidateFit& fit) {
  std::vector<double>& residual = workspace.residual;
  std::copy(workspace.weighted_signal.begin(), workspace.weighted_signal.end(), residual.begin());
  // The WM+GM solve sees the weighted signal less the current CSF estimate.
  forward_accumulate(model.csf_forward, std::span<const double>(&fit.csf, 1), -1.0, residual);
}

void end_ss3t_wm_solve(const Ss3tModel& model, Ss3tWorkspace& workspace, Ss3tCandidateFit& fit,
                       const IclsStatus& wm_status) {
  // x[0] is this solve's GM estimate; GM is taken from the GM+CSF solve.
  const std::span<const double> x = workspace.wm_gm_workspace.x();
  // Only the WM part of x is kept, written into the first n_wm_coefficients entries of fit.wm.
  std::copy(x.begin() + 1, x.begin() + 1 + static_cast<std::ptrdiff_t>(model.n_wm_coefficients), fit.wm.begin());

  std::vector<double>& residual = workspace.residual;
  std::copy(workspace.weighted_signal.begin(), workspace.weighted_signal.end(), residual.begin());
  forward_accumulate(model.wm_forward, fit.wm, -1.0, residual);
  // GM and CSF are then refitted on the signal less the new WM, which closes one round of the
  // alternation.
  const IclsStatus iso_status = icls_solve_in(model.gm_csf_solver, residual, workspace.gm_csf_workspace);
  fit.gm = workspace.gm_csf_workspace.x()[0];
  fit.csf = workspace.gm_csf_workspace.x()[1];

  // The iteration counts of all solves are summed, and the candidate counts as converged only if
  // every solve converged.
  fit.iterations += wm_status.iterations + iso_status.iterations;
  fit.converged = fit.converged && wm_status.converged && iso_status.converged;
}

void finish_ss3t_candidate(const Ss3tModel& model, Ss3tWorkspace& workspace, Ss3tCandidateFit& fit) {
  std::vector<double>& residual = workspace.residual;
  // The residual is the weighted signal less all three fitted tissues, so residual_l2 is in the
  // solver's weighted, scaled units.
  std::copy(workspace.weighted_signal.begin(), workspace.weighted_signal.end(), residual.begin());
  forward_accumulate(model.csf_forward, std::span<const double>(&fit.csf, 1), -1.0, residual);
  forward_accumulate(model.gm_forward, std::span<const double>(&fit.gm, 1), -1.0, residual);
  forward_accumulate(model.wm_forward, fit.wm, -1.0, residual);
  double sum = 0.0;
  for (double r : residual) sum += r * r;
  fit.residual_l2 = std::sqrt(sum);
}

void fit_ss3t_candidate(std::span<const double> signal, double signal_scale, const Ss3tModel& model,
                        Ss3tWorkspace& workspace, Ss3tCandidateFit& fit) {
  begin_ss3t_candidate(signal, signal_scale, model, workspace, fit);
  // niter is at least 2 by build_ss3t_model's check, so each voxel gets at least two WM and GM+CSF
  // rounds after the first GM+CSF solve.
  for (std::uint32_t round = 0; round < model.niter; ++round) {
    prepare_ss3t_wm_solve(model, workspace, fit);
    const IclsStatus wm_status = icls_solve_in(model.wm_gm_solver, workspace.residual, workspace.wm_gm_workspace);
    end_ss3t_wm_solve(model, workspace, fit, wm_status);
  }
  finish_ss3t_candidate(model, workspace, fit);
}

Ss3tCandidateFit fit_ss3t_candidate(std::span<const double> signal, double signal_scale, const Ss3tModel& model,
                                    Ss3tWorkspace& workspace) {
  Ss3tCandidateFit fit;
  fit_ss3t_candidate(signal, signal_scale, model, workspace, fit);
  return fit;
}

void fit_ss3t_voxel(std::span<const double> signal, const Ss3tPlan& plan, std::span<Ss3tWorkspace> workspaces,
                    Ss3tVoxelFit& fit) {
  require(workspaces.size() == plan.models.size(), "ss3t: one workspace per model");
  // One scale for the voxel, shared by every candidate, so their residuals are compared in the
  // same units.
  const double signal_scale = ss3t_signal_scale(signal);
  for (std::size_t i = 0; i < plan.models.size(); ++i) {
    fit_ss3t_candidate(signal, signal_scale, plan.models[i], workspaces[i], workspaces[i].fit);
  }
  choose_ss3t_candidate(plan, signal_scale, workspaces, fit);
}

void choose_ss3t_candidate(const Ss3tPlan& plan, double signal_scale, std::span<const Ss3tWorkspace> workspaces,
                           Ss3tVoxelFit& fit) {
  require(workspaces.size() == plan.models.size(), "ss3t: one workspace per model");
  const double n = static_cast<double>(plan.n_volumes);
  const double ln_n = std::log(n);
  // BIC = (n_wm + 2)·ln n + n·ln(rss / n). With n = 66, ln n ≈ 4.19, so 17 more WM coefficients
  // must lower n·ln(rss / n) by about 71 to pay for themselves. A residual of exactly zero scores
  // −∞.
  auto bic_of = [&](const Ss3tModel& model, double residual_l2) {
    const double rss = residual_l2 * residual_l2;
    return rss > 0.0 ? static_cast<double>(model.n_wm_coefficients + 2) * ln_n + n * std::log(rss / n)
                     : -std::numeric_limits<double>::infinity();
  };
  // Chosen in the solver's units, so that the choice does not depend on
  // the signal's scale.
  double best_bic = std::numeric_limits<double>::infinity();
  std::size_t best = plan.models.size();
  for (std::size_t i = 0; i < plan.models.size(); ++i) {
    const double bic = bic_of(plan.models[i], workspaces[i].fit.residual_l2);
    // The strict comparison keeps the earliest of tied candidates, and a NaN score never wins.
    if (bic < best_bic) {
      best_bic = bic;
      best = i;
    }
  }
  // Only an infinite residual scores +∞; when every candidate does, the
  // first one stands, with its score.
  if (best == plan.models.size()) best = 0;

  // Back to the units of the inputs: powers of two, so exactly.
  const Ss3tCandidateFit& chosen = workspaces[best].fit;
  // The solve worked on signal / signal_scale with responses / response_scale, so the amplitudes
  // are multiplied by signal_scale / response_scale to return to input units.
  const double amplitude_scale = signal_scale / plan.response_scale;
  // Padded with zeros to the widest candidate, so every voxel reports the same number of WM
  // coefficients whichever lmax won.
  fit.wm.assign(plan.widest_wm_coefficients, 0.0);
  std::transform(chosen.wm.begin(), chosen.wm.end(), fit.wm.begin(),
                 [&](double c) { return c * amplitude_scale; });
  fit.gm = chosen.gm * amplitude_scale;
  fit.csf = chosen.csf * amplitude_scale;
  fit.iterations = chosen.iterations;
  fit.residual_l2 = chosen.residual_l2 * signal_scale;
  // A converged candidate whose values overflow or turn non-finite once narrowed to float32 is
  // reported as not converged.
  fit.converged = chosen.converged && reads_finite(fit);
  fit.chosen_lmax = plan.requested_lmaxes[best];
  // The reported score is recomputed from the residual in input units, so it differs from the
  // score used in the choice by n·ln(signal_scale²).
  fit.bic = bic_of(plan.models[best], fit.residual_l2);
}

Ss3tVoxelFit fit_ss3t_voxel(std::span<const double> signal, const Ss3tPlan& plan,
                            std::span<Ss3tWorkspace> workspaces) {
  Ss3tVoxelFit fit;
  fit_ss3t_voxel(signal, plan, workspaces, fit);
  return fit;
}

}  // namespace orvane
