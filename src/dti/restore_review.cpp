#include "dti/restore_review.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <Eigen/Cholesky>

#include "core/cholesky.hpp"
#include "core/internal_failure.hpp"
#include "dti/review_kernels.hpp"
#include "tul/eigen_blocking.hpp"

namespace orvane {

namespace {

// A b=0 volume: b·|g|² at most this share of the largest in the series ...
constexpr double kB0Share = 0.05;
// ... and at most this share of the largest above the smallest: the b=0
// volumes of a series sit together at its lowest b-value, while the first
// shell of a q-space grid lies at a few per cent of its largest (4 % for a
// grid of radius 5) and is diffusion-weighted.
constexpr double kB0Spread = 0.01;
// A robust weight below this marks a volume the fit rejects (|r| > 2σ) ...
constexpr double kRejectedWeight = 0.04;
// ... and a fit that rejects at least this share of its volumes has broken
// down: it is never converged.
constexpr double kBrokenDown = 0.4;
// log(1 + kSpikeShare), less a margin far above the rounding of logs and
// exponentials.
const double kLogSpikeFloor = std::log1p(RestoreReview::kSpikeShare) - 1e-9;
// The robust start takes its first plain fit again without the pull of the
// volumes more than 1.2 times above it (in the log: their targets replaced
// by the fit's values), so that several spikes cannot carry it; this many
// times.
const double kLogReplaceFloor = std::log(1.2);
constexpr int kReplacements = 2;
// The spikes are sought again from the fit without them until they no
// longer change, at most this many times.
constexpr int kMaxRounds = 10;
// The noise scale is never taken below this share of the largest signal:
// on noise-free data the residuals are rounding, which no volume stands out
// of.
constexpr double kMinRelativeScale = 1e-6;

// The element at index ⌊(n − 1)/2⌋ of the sorted values (the lower middle
// one): of two b=0 signals, a spike is the upper.
double lower_median(std::span<double> values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>((values.size() - 1) / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

}  // namespace

RestoreReview::RestoreReview(std::size_t n)
    : design_values_(n * kTensorColumns),
      b0_(n),
      start_use_(n),
      projection_(n * kRowStride),
      dw_intercept_(n),
      replaced_(n),
      used_rows_(n),
      signal_(n),
      y_(n),
      w0_(n),
      residual_(n),
      magnitude_(n),
      selection_(n),
      predicted_(n),
      weight_(n),
      spike_(n),
      next_spike_(n),
      b0_spike_(n),
      kept_signal_(n),
      kept_y_(n),
      kept_w0_(n),
      kept_design_(n),
      refit_(n, RestoreWorkspace::WithoutReview{}) {}

void RestoreReview::use_design(const DesignMatrix& design) {
  const std::size_t n = design.rows();
  require(b0_.size() == n, "restore review: sized for another volume count");
  const std::span<const double> values(design.column(0), n * kTensorColumns);
  if (designed_ && std::equal(values.begin(), values.end(), design_values_.begin())) return;
  std::copy(values.begin(), values.end(), design_values_.begin());
  designed_ = true;
  design_finite_ = std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
  // b·|g|² is minus the sum of the three diagonal columns.
  double largest = 0.0;
  double smallest = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    const double b = -(design(i, 1) + design(i, 2) + design(i, 3));
    largest = std::max(largest, b);
    smallest = std::min(smallest, b);
  }
  largest_b_ = largest;
  b0_count_ = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double b = -(design(i, 1) + design(i, 2) + design(i, 3));
    b0_[i] = largest > 0.0 && b <= kB0Share * largest && b - smallest <= kB0Spread * largest ? 1 : 0;
    b0_count_ += b0_[i];
  }
  find_s0_fixing(design);
  // The robust start's first fit: the columns from first_ on, over the
  // volumes it uses (with ln S0 held, its column is the identity's). Its
  // projection (AᵀA)⁻¹Aᵀ, volume i's column at projection_[i·8], is formed
  // once for the design: a fit is then one pass over the volumes.
  first_ = b0_count_ > 0 ? 1 : 0;
  std::fill(projection_.begin(), projection_.end(), 0.0);
  // Fewer volumes than coefficients (none at all, say): nothing to judge.
  startable_ = n >= kTensorColumns;
  if (!startable_) return;
  Eigen::Matrix<double, 7, Eigen::Dynamic> rows(7, static_cast<Eigen::Index>(n));
  for (std::size_t i = 0; i < n; ++i) {
    start_use_[i] = first_ == 1 && b0_[i] ? 0.0 : 1.0;
    for (std::size_t j = 0; j < kTensorColumns; ++j) {
      rows(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(i)) = j < first_ ? 0.0 : design(i, j) * start_use_[i];
    }
  }
  tul::fix_eigen_blocking();
  Eigen::Matrix<double, 7, 7> normal = rows * rows.transpose();
  if (first_ == 1) normal(0, 0) = 1.0;
  for (Eigen::Index d = 0; d < 7; ++d) {
    const double value = normal(d, d);
    normal(d, d) = (value == 0.0 || std::isnan(value)) ? 1e-12 : value + 1e-12 * std::abs(value);
  }
  const Eigen::LLT<Eigen::Matrix<double, 7, 7>> factor(normal);
  startable_ = factored(factor);
  if (!startable_) return;
  const Eigen::Matrix<double, 7, Eigen::Dynamic> projection = factor.solve(rows);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < kTensorColumns; ++j) {
      projection_[i * kRowStride + j] = projection(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(i));
    }
  }
}

bool RestoreReview::robust_start(const DesignMatrix& design, TensorCoefficients& beta) {
  const std::size_t n = design.rows();
  if (!startable_) return false;
  // ln S0 from the median b=0 signal, the tensor from the diffusion-weighted
  // volumes with it held; without b=0 volumes, all seven from every volume.
  double log_s0 = 0.0;
  if (first_ == 1) {
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (b0_[i]) selection_[k++] = y_[i];
    }
    log_s0 = lower_median(std::span(selection_).first(k));
  }
  // The target z = y − ln S0 over the volumes used (0 elsewhere), and its
  // plain fit.
  for (std::size_t i = 0; i < n; ++i) residual_[i] = (y_[i] - log_s0) * start_use_[i];
  double fitted[kRowStride];
  row_sums(projection_.data(), residual_.data(), n, fitted);
  // Volumes well above that fit could be spikes that carry it: the fit is
  // taken again with their targets replaced by its own values, twice (each
  // time from the last fit), which all but removes their pull.
  {
    TensorCoefficients first_fit = Eigen::Map<const TensorCoefficients>(fitted);
    predict_log_signal(design, first_fit, predicted_);
    // How far each volume used lies above the fit (the others, at −∞, are
    // never replaced).
    double* excess = predicted_.data();
    const double* z = residual_.data();
    const double* use = start_use_.data();
    constexpr double kBelowAll = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i) excess[i] = use[i] != 0.0 ? z[i] - excess[i] : kBelowAll;
    if (std::any_of(excess, excess + n, [](double e) { return std::isnan(e); })) return false;
    std::size_t k = 0;
    std::size_t* replaced = replaced_.data();
    for (std::size_t i = 0; i < n; ++i) {
      // Without a branch: which volumes lie above is anyone's guess.
      replaced[k] = i;
      k += excess[i] < kLogReplaceFloor ? 0 : 1;
    }
    double step[kRowStride];
    std::copy(fitted, fitted + kRowStride, step);
    for (int pass = 0; pass < kReplacements; ++pass) {
      // fit = P·z − Σ over the replaced volumes of P_i·(z_i − a_i·fit)
      double next[kRowStride];
      std::copy(fitted, fitted + kRowStride, next);
      for (std::size_t r = 0; r < k; ++r) {
        const std::size_t i = replaced_[r];
        double eta = 0.0;
        for (std::size_t j = 0; j < kTensorColumns; ++j) eta += design(i, j) * step[j];
        const double above = residual_[i] - eta;
        const double* p = projection_.data() + i * kRowStride;
        for (std::size_t j = 0; j < kRowStride; ++j) next[j] -= p[j] * above;
      }
      std::copy(next, next + kRowStride, step);
    }
    std::copy(step, step + kRowStride, fitted);
  }
  beta = Eigen::Map<const TensorCoefficients>(fitted);
  if (first_ == 1) beta(0) = log_s0;
  return true;
}

namespace {

// Whether a fit over n of `total` volumes, robust weights at robust[i·stride],
// rejects 40 % of them or more, `dropped` left out of it counting too.
bool broken_down(const double* robust, std::size_t stride, std::size_t n, std::size_t dropped, std::size_t total) {
  std::size_t rejected = dropped;
  for (std::size_t i = 0; i < n; ++i) rejected += robust[i * stride] < kRejectedWeight ? 1 : 0;
  return static_cast<double>(rejected) >= kBrokenDown * static_cast<double>(total);
}

}  // namespace

std::size_t RestoreReview::spikes(const DesignMatrix& design) {
  std::fill(spike_.begin(), spike_.end(), std::uint8_t{0});
  std::fill(b0_spike_.begin(), b0_spike_.end(), std::uint8_t{0});
  TensorCoefficients beta;
  if (!robust_start(design, beta)) return 0;
  if (!seek_spikes(design, beta, true)) return 0;
  // Where the diffusion-weighted volumes fix S0 on their own, the b=0
  // volumes are judged against the fit without them too: the start took
  // ln S0 from them, so one lone spiked b=0 volume carries it.
  if (shells_fix_s0_ && b0_spikes(design, beta) > 0 && !seek_spikes(design, beta, false)) return 0;
  return static_cast<std::size_t>(std::count(spike_.begin(), spike_.end(), std::uint8_t{1}));
}

double RestoreReview::signal_noise_scale(std::size_t n, double* hint) {
  // Residuals of a fit of 7 coefficients spread less than the noise: by
  // √((n − 7)/n) on average.
  const double dof_correction =
      n > kTensorColumns ? std::sqrt(static_cast<double>(n) / static_cast<double>(n - kTensorColumns)) : 1.0;
  const double floor = kMinRelativeScale * signal_peak_;
  double median = hint != nullptr ? *hint : std::numeric_limits<double>::quiet_NaN();
  residual_noise_scale(magnitude_, selection_, median);
  if (hint != nullptr) *hint = median;
  return std::max(1.4826 * median * dof_correction, floor);
}

bool RestoreReview::seek_spikes(const DesignMatrix& design, TensorCoefficients& beta, bool from_start) {
  const std::size_t n = design.rows();
  for (int round = 0; round < kMaxRounds; ++round) {
    predict_log_signal(design, beta, predicted_);
    held_ = Held::kLogSignal;
    // A spike lies above 1.5 times the fitted signal: where no log signal
    // does (with a margin far above rounding), there is none to find.
    if (round == 0 && from_start) {
      double highest = -std::numeric_limits<double>::infinity();
      for (std::size_t i = 0; i < n; ++i) highest = std::max(highest, y_[i] - predicted_[i]);
      if (highest < kLogSpikeFloor) return true;
    }
    signal_residuals(predicted_.data(), signal_.data(), predicted_.data(), residual_.data(), magnitude_.data(), n);
    held_ = Held::kSignal;
    const double sigma = signal_noise_scale(n, round == 0 && from_start ? &median_hint_ : nullptr);
    // A NaN anywhere judges nothing.
    if (!(sigma < std::numeric_limits<double>::infinity())) return false;
    std::size_t next = 0, b0_spikes = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // A b=0 volume found against the fit without the b=0 volumes stays one.
      next_spike_[i] =
          b0_spike_[i] | (residual_[i] > kSpikeScales * sigma && residual_[i] > kSpikeShare * predicted_[i] ? 1 : 0);
      next += next_spike_[i];
      b0_spikes += next_spike_[i] & b0_[i];
    }
    // Every b=0 volume is never left out where the diffusion-weighted
    // volumes cannot fix S0 (one shell): S0 would rest on the tensor alone.
    if (!shells_fix_s0_ && b0_count_ > 0 && b0_spikes == b0_count_) {
      for (std::size_t i = 0; i < n; ++i) next_spike_[i] &= static_cast<std::uint8_t>(1 - b0_[i]);
      next -= b0_spikes;
    }
    if (std::equal(spike_.begin(), spike_.end(), next_spike_.begin())) break;
    std::copy(next_spike_.begin(), next_spike_.end(), spike_.begin());
    if (next == 0) break;
    // The fit without them, weighted by the fitted signal squared (the
    // measured one would favour whatever spike is left).
    for (std::size_t i = 0; i < n; ++i) weight_[i] = spike_[i] ? 0.0 : predicted_[i] * predicted_[i];
    const auto next_beta = solve_weighted_normal_equations(design, y_, weight_);
    if (!next_beta) break;
    beta = *next_beta;
    held_ = Held::kNothing;
  }
  return true;
}

double RestoreReview::log_noise_scale(const DesignMatrix& design, std::span<const double> y,
                                      const TensorCoefficients& beta, double hint) {
  const std::size_t n = design.rows();
  predict_log_signal(design, beta, std::span(residual_).first(n));
  for (std::size_t i = 0; i < n; ++i) {
    residual_[i] = y[i] - residual_[i];
    magnitude_[i] = std::abs(residual_[i]);
  }
  double median = hint;
  return residual_noise_scale(std::span(magnitude_).first(n), std::span(selection_).first(n), median);
}

bool RestoreReview::grew_worse(const DesignMatrix& design, std::span<const double> y, std::span<const double> w0,
                               const TensorCoefficients& start, const TensorCoefficients& beta, double hint) {
  const std::size_t n = design.rows();
  const double sigma = log_noise_scale(design, y, beta, hint);
  // The terms side by side, their sums in volume order.
  geman_mcclure_terms(residual_.data(), w0.data(), sigma, weight_.data(), n);
  double final_loss = 0.0;
  for (std::size_t i = 0; i < n; ++i) final_loss += weight_[i];
  predict_log_signal(design, start, std::span(residual_).first(n));
  for (std::size_t i = 0; i < n; ++i) residual_[i] = y[i] - residual_[i];
  geman_mcclure_terms(residual_.data(), w0.data(), sigma, weight_.data(), n);
  double start_loss = 0.0;
  for (std::size_t i = 0; i < n; ++i) start_loss += weight_[i];
  return final_loss > start_loss;
}

bool RestoreReview::converged(const RestoreRun& run, const RestoreVoxelFit& fit, const DesignMatrix& design,
                              std::span<const double> y, std::span<const double> w0) {
  // Whatever ended the fit, a failed tensor is no converged one.
  if (failed_tensor(fit, largest_b_)) return false;
  // A plain fit kept for want of volumes is final: the failed-tensor rule
  // above is its only test, so the rounding of a constant voxel's exact fit
  // (an MD of −2.5e-14) is no failure here either.
  if (run.too_few) return true;
  if (!run.converged) return false;
  // A fit that left no residual is exact, whatever the rounding of its mean
  // diffusivity.
  if (run.exact) return true;
  return !(fit.md < 0.0) && (run.iterations == 0 || !grew_worse(design, y, w0, run.start, run.beta, run.median));
}

RestoreVoxelFit RestoreReview::refit_without_spikes(std::span<const double> signal, const DesignMatrix& design,
                                                    const RestoreOptions& options, const RestoreVoxelFit& fit,
                                                    std::size_t spike_count) {
  const std::size_t n = design.rows(), kept = n - spike_count;
  // A fit that passes through a spike is never converged, even where no
  // fit without them can be had.
  RestoreVoxelFit leaning = fit;
  leaning.converged = false;
  if (kept < kTensorColumns) return leaning;
  kept_signal_.resize(kept);
  kept_y_.resize(kept);
  kept_w0_.resize(kept);
  kept_design_.resize(kept);
  for (std::size_t i = 0, k = 0; i < n; ++i) {
    if (spike_[i]) continue;
    kept_signal_[k] = signal[i];
    kept_y_[k] = y_[i];
    kept_w0_[k] = w0_[i];
    for (std::size_t j = 0; j < kTensorColumns; ++j) kept_design_(k, j) = design(i, j);
    ++k;
  }
  // Exactly the reweighting of a series without them.
  refit_.resize(kept);
  const RestoreRun other = run_restore(kept_signal_, kept_design_, options, refit_);
  if (!other.solved) return leaning;
  RestoreVoxelFit refit =
      restore_fit_from(other.beta, refit_.robust.data(), 1, kept, options, other.iterations, other.converged);
  refit.converged = converged(other, refit, kept_design_, kept_y_, kept_w0_) &&
                    !(shells_fix_s0_ && broken_down(refit_.robust.data(), 1, kept, spike_count, n));
  // The spikes count with a robust weight of 0.
  if (0.0 < options.outlier_threshold) refit.n_outliers += static_cast<std::uint32_t>(spike_count);
  refit.n_volumes = fit.n_volumes;
  return refit;
}

RestoreVoxelFit RestoreReview::settle(std::span<const double> signal, const DesignMatrix& design,
                                      const RestoreOptions& options, const RestoreRun& run, const double* robust,
                                      const double* y, const double* w0, std::size_t stride) {
  const std::size_t n = design.rows();
  require(signal.size() == n && y_.size() == n, "restore review: sized for another volume count");
  RestoreVoxelFit fit = restore_fit_from(run.beta, robust, stride, n, options, run.iterations, run.converged);
  for (std::size_t i = 0; i < n; ++i) {
    y_[i] = y[i * stride];
    w0_[i] = w0[i * stride];
    // The floored signal, as the reweighting took it (a NaN takes the floor).
    signal_[i] = signal[i] > options.min_signal ? signal[i] : options.min_signal;
  }
  signal_peak_ = n > 0 ? *std::max_element(signal_.begin(), signal_.end()) : 0.0;
  fit.converged = converged(run, fit, design, y_, w0_);
  // Without a reweighting (max_iter 0, or a start with no residual) there is
  // no fit to have leaned on a spike; the plain fit of a short series,
  // weighted by the measured signal squared, leans on any.
  if (run.iterations == 0 && !run.too_few) return fit;
  // A fit that rejects a large share of the volumes has broken down: the
  // b=0 volumes it passes through are then judged without the margin of a
  // spike (see b0_spikes()).
  broken_down_ = broken_down(robust, stride, n, 0, n);
  // Where a lone b=0 volume faces shells that fix S0 without it, a fit that
  // rejects that many volumes is one the b=0 volume carried (rejecting a
  // whole shell), or one no tensor joins to it: never converged.
  if (shells_fix_s0_) fit.converged = fit.converged && !broken_down_;
  const std::size_t spike_count = spikes(design);
  if (spike_count == 0) return fit;
  return refit_without_spikes(signal, design, options, fit, spike_count);
}

}  // namespace orvane
