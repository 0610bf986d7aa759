#include "frame/option_ranges.hpp"

#include <charconv>
#include <limits>
#include <system_error>

#include "core/format.hpp"
#include "core/internal_failure.hpp"
#include "frame/errors.hpp"
#include "multitissue/mtnormalise.hpp"
#include "multitissue/ss3t.hpp"
#include "qc/fixel_coherence.hpp"
#include "qc/outlier_slices.hpp"
#include "shore/basis.hpp"
#include "tul/fixel_qc.hpp"

namespace orvane::py {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The intervals the ranges are made of. An open infinite end admits every
// finite number and refuses the infinity.
constexpr OptionInterval at_least(double low) { return {low, false, kInf, true}; }
constexpr OptionInterval above(double low) { return {low, true, kInf, true}; }
constexpr OptionInterval closed(double low, double high) { return {low, false, high, false}; }
constexpr OptionInterval open(double low, double high) { return {low, true, high, true}; }
constexpr OptionInterval left_open(double low, double high) { return {low, true, high, false}; }
constexpr OptionInterval right_open(double low, double high) { return {low, false, high, true}; }
// The kept checks that let an infinity through.
constexpr OptionInterval at_least_or_inf(double low) { return {low, false, kInf, false}; }
constexpr OptionInterval above_or_inf(double low) { return {low, true, kInf, false}; }
constexpr OptionInterval any_finite() { return {-kInf, true, kInf, true}; }
constexpr OptionInterval at_most_from_minus_inf(double high) { return {-kInf, false, high, false}; }

// The message of the fixel QC's own refusal of an argument, "{}" the value.
std::string fixel_qc_refusal(std::string_view pattern) {
  return fixel_qc_error(tul::TulError::invalid_argument(std::string(pattern))).display();
}

// Each range follows from what the option means. Thresholds, tolerances,
// weights and regularisers are finite and not negative (a tolerance of 0
// runs every iteration); scales and floors are finite and positive;
// fractions and FA values lie in [0, 1], percentages in (0, 100] (or
// [0, 100] where 0 means none), angles between axes in [0, 90].
const std::vector<OptionRange>& rows() {
  static const std::vector<OptionRange> table = [] {
    // The checks the core makes of these options, with the core's own
    // messages, made here before any other work.
    const std::string axis(kSliceAxisRefusal);
    const std::string negative_sigma(kNegativeSigmaRefusal);
    const std::string wide_sigma = format_message(kWideSigmaRefusal, {format_message_number(kMaxSmoothingSigma), "{}"});
    return std::vector<OptionRange>{
        // Volumes with b at most the threshold are b=0; b-values are finite
        // and not negative, so is the threshold.
        {"", "b0_threshold", at_least(0.0), {}},
        // Quality control: the outlier-slice options.
        {"qc_assess", "slice_axis", closed(0.0, 2.0), {{closed(0.0, 2.0), axis}}},
        {"qc_outlier_slices", "axis", closed(0.0, 2.0), {{closed(0.0, 2.0), axis}}},
        {"qc_assess", "slice_smoothing_sigma", closed(0.0, kMaxSmoothingSigma),
         {{at_least_or_inf(0.0), negative_sigma}, {at_most_from_minus_inf(kMaxSmoothingSigma), wide_sigma}}},
        {"qc_outlier_slices", "smoothing_sigma", closed(0.0, kMaxSmoothingSigma),
         {{at_least_or_inf(0.0), negative_sigma}, {at_most_from_minus_inf(kMaxSmoothingSigma), wide_sigma}}},
        // A slice is an outlier when its robust deviation exceeds the
        // threshold: a positive number of deviations.
        {"qc_assess", "slice_threshold", above(0.0), {}},
        {"qc_outlier_slices", "threshold", above(0.0), {}},
        {"qc_fixel_coherence", "quantile", right_open(0.0, 1.0),
         {{right_open(0.0, 1.0), fixel_qc_refusal(tul::kQcQuantileRefusal)}}},
        {"qc_fixel_coherence", "angle_degrees", closed(0.0, 90.0),
         {{closed(0.0, 90.0), fixel_qc_refusal(tul::kQcAngleRefusal)}}},
        // The tensor fit: the relative change that ends the reweighting, the
        // robust weight (in (0, 1]) below which a volume is an outlier, and
        // the floor of the signal before its logarithm.
        {"dti_fit_restore", "tol", at_least(0.0), {}},
        {"dti_fit_restore", "outlier_threshold", closed(0.0, 1.0), {}},
        // The signal is float32: a floor above its largest value would
        // replace every signal and give an S0 beyond float32.
        {"dti_fit_restore", "min_signal", left_open(0.0, static_cast<double>(std::numeric_limits<float>::max())), {}},
        // SHORE: the pulse timing in seconds (the diffusion time
        // big_delta - small_delta/3 is checked with the table), the scale
        // (the core's one rule of it, see kShoreZetaLow).
        {"", "big_delta", above(0.0), {{any_finite(), std::string(kBigDeltaRefusal)}}},
        {"", "small_delta", at_least(0.0), {}},
        {"", "zeta", closed(kShoreZetaLow, kShoreZetaHigh),
         {{closed(kShoreZetaLow, kShoreZetaHigh), std::string(kShoreZetaRefusal)}}},
        // The L1 weights: a fixed weight, a ratio of the largest, a path of
        // at least two weights down to a ratio, the anchor's slack.
        {"shore_fit", "alpha", at_least(0.0), {}},
        {"shore_fit", "alpha_ratio", open(0.0, 1.0), {}},
        {"shore_fit", "path_n_alphas", at_least(2.0), {}},
        {"shore_fit", "path_eps", open(0.0, 1.0), {}},
        {"shore_fit", "slack", at_least(0.0), {{at_least_or_inf(0.0), "slack must be \u2265 0, got {}"}}},
        {"shore_fit", "tol", at_least(0.0), {}},
        {"shore_fit", "lambda_n", at_least(0.0), {}},
        {"shore_fit", "lambda_l", at_least(0.0), {}},
        {"shore_fit", "nonneg_tol", at_least(0.0), {}},
        {"shore_fit", "nonneg_epsilon", at_least(0.0), {}},
        // A scalar is rejected as an outlier beyond this many deviations.
        {"", "outlier_factor", above(0.0), {}},
        // Peaks: at least one asked for, a fraction of the largest, an angle
        // between axes.
        {"shore_export", "npeaks", at_least(1.0), {}},
        {"shore_export", "peak_relative_threshold", closed(0.0, 1.0), {}},
        {"shore_export", "peak_min_separation_deg", closed(0.0, 90.0), {}},
        // Response estimation: FA thresholds, percentages of voxels, and the
        // ratio of the largest eigenvalue to the mean of the other two.
        {"estimate_responses", "fa", closed(0.0, 1.0), {}},
        {"estimate_responses", "sfwm_pct", left_open(0.0, 100.0), {}},
        {"estimate_responses", "gm_pct", left_open(0.0, 100.0), {}},
        {"estimate_responses", "csf_pct", left_open(0.0, 100.0), {}},
        {"estimate_responses", "fa_wm_threshold", closed(0.0, 1.0), {}},
        {"estimate_responses", "fiber_dominance_ratio", at_least(1.0), {}},
        {"estimate_responses", "md_csf_pct", closed(0.0, 100.0), {}},
        // SS3T: at least two passes, the b=0 share in percent, the
        // constrained solver's tolerance and ridge.
        {"ss3t_fit", "niter", at_least(2.0), {{at_least(2.0), std::string(kSs3tNiterRefusal)}}},
        // The b=0 share ends where a larger one adds only rounding (see
        // kSs3tBzeroPctHigh).
        {"ss3t_fit", "bzero_pct", left_open(0.0, kSs3tBzeroPctHigh),
         {{above_or_inf(0.0), std::string(kSs3tBzeroPctRefusal)}}},
        {"ss3t_fit", "icls_tol", at_least(0.0), {}},
        {"ss3t_fit", "icls_epsilon", at_least(0.0), {}},
        // mtnormalise: the target of the tissue sum, the iteration counts.
        {"mtnormalise", "target_sum", above(0.0),
         {{above(0.0), std::string(kMtnormaliseTargetRefusal)}}},
        {"mtnormalise", "niter", at_least(1.0), {{at_least(1.0), std::string(kMtnormaliseIterationsRefusal)}}},
        {"mtnormalise", "balance_maxiter", at_least(1.0),
         {{at_least(1.0), std::string(kMtnormaliseIterationsRefusal)}}},
    };
  }();
  return table;
}

bool names_function(std::string_view functions, std::string_view function) {
  if (functions.empty()) return true;
  std::size_t start = 0;
  while (start <= functions.size()) {
    const std::size_t end = std::min(functions.find(' ', start), functions.size());
    if (functions.substr(start, end - start) == function) return true;
    start = end + 1;
  }
  return false;
}

// An integer read is shown exactly; a floating-point one is shown when
// refused (see `refused_value_text`).
std::optional<std::string> exact_value_text(const Arguments::NumberRead& number) {
  if (number.integer) return std::to_string(*number.integer);
  return std::nullopt;
}

// A refused value as its message shows it: six significant digits, unless
// those read back as a number the refusing interval admits ("got 100" for
// 99.99999999999999 refused by [100, 1e+20]); then the shortest digits that
// read back as the value itself (`format_debug_number`).
std::string refused_value_text(double value, const OptionInterval& refusing) {
  const std::string six = format_message_number(value);
  double shown = 0.0;
  const auto [end, ec] = std::from_chars(six.data(), six.data() + six.size(), shown);
  if (ec != std::errc() || end != six.data() + six.size() || !refusing.contains(shown)) return six;
  return format_debug_number(value);
}

std::string end_text(double value) { return format_message_number(value); }

}  // namespace

bool OptionInterval::contains(double value) const {
  // Written so that NaN fails both tests.
  const bool above_low = low_open ? value > low : value >= low;
  const bool below_high = high_open ? value < high : value <= high;
  return above_low && below_high;
}

const std::vector<OptionRange>& option_ranges() { return rows(); }

const OptionRange* option_range(std::string_view function, std::string_view option) {
  // A row for the function by name wins over a row for every function.
  const OptionRange* general = nullptr;
  for (const OptionRange& row : rows()) {
    if (row.option != option) continue;
    if (row.functions.empty()) {
      if (!general) general = &row;
    } else if (names_function(row.functions, function)) {
      return &row;
    }
  }
  return general;
}

std::string option_requirement(const OptionInterval& range, bool integer) {
  const bool low_finite = range.low > -kInf;
  const bool high_finite = range.high < kInf;
  if (low_finite && high_finite) {
    return format_message("lie in {}{}, {}{}", {range.low_open ? "(" : "[", end_text(range.low),
                                                 end_text(range.high), range.high_open ? ")" : "]"});
  }
  // One end: an integer option says so, as a floating-point one says that
  // it must be finite.
  if (low_finite) {
    const std::string kind = integer ? "an integer " : !range.high_open ? "" : "a finite number ";
    return "be " + kind + (range.low_open ? "> " : "\u2265 ") + end_text(range.low);
  }
  if (high_finite) {
    const std::string kind = integer ? "an integer " : !range.low_open ? "" : "a finite number ";
    return "be " + kind + (range.high_open ? "< " : "\u2264 ") + end_text(range.high);
  }
  return range.low_open && range.high_open ? "be a finite number" : "be a number";
}

namespace {

// The refusal of a value by its option's row: a kept check's message, else
// the one pattern; nothing when the row admits the value.
std::optional<std::string> row_refusal(const OptionRange& row, std::string_view option, double value,
                                       const std::optional<std::string>& exact, bool integer) {
  const auto shown = [&](const OptionInterval& refusing) { return exact ? *exact : refused_value_text(value, refusing); };
  for (const KeptOptionCheck& kept : row.kept) {
    if (kept.interval.contains(value)) continue;
    if (kept.message.find("{}") == std::string::npos) return kept.message;
    return format_message(kept.message, {shown(kept.interval)});
  }
  if (row.range.contains(value)) return std::nullopt;
  return format_message("{} must {}, got {}",
                        {std::string(option), option_requirement(row.range, integer), shown(row.range)});
}

}  // namespace

std::string unheld_number_refusal(std::string_view function, std::string_view option, double value,
                                  const std::string& shown, std::optional<std::uint64_t> integer_max) {
  const bool integer = integer_max.has_value();
  if (const OptionRange* row = option_range(function, option)) {
    if (auto refusal = row_refusal(*row, option, value, shown, integer)) return *refusal;
  }
  // The bound of the type: integers from 0 to the largest the body takes
  // (shown exactly), floating-point numbers finite.
  std::string requirement;
  if (!integer) {
    requirement = option_requirement(any_finite(), false);
  } else if (value < 0.0) {
    requirement = option_requirement(at_least(0.0), true);
  } else {
    requirement = "be an integer \u2264 " + std::to_string(*integer_max);
  }
  return format_message("{} must {}, got {}", {std::string(option), requirement, shown});
}

std::optional<std::string> option_ranges_refusal(const Arguments& arguments) {
  const std::string& function = arguments.spec().name;
  for (const Arguments::NumberRead& number : arguments.numbers_read()) {
    const OptionRange* row = option_range(function, number.name);
    if (!row) {
      require(number.integer.has_value(), "a floating-point option has no range");
      continue;
    }
    if (auto refusal =
            row_refusal(*row, number.name, number.value, exact_value_text(number), number.integer.has_value())) {
      return refusal;
    }
  }
  return std::nullopt;
}

void check_option_ranges(const Arguments& arguments) {
  if (auto refusal = option_ranges_refusal(arguments)) value_error_from_message(*refusal);
}

}  // namespace orvane::py
