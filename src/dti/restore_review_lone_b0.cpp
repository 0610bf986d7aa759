// The review's judgement of a lone b=0 volume. It alone carries S0 in a fit
// that starts from the median b=0 signal, so a spike in it passes as the
// voxel's S0; where the diffusion-weighted volumes fix S0 on their own (two
// shells or more), they judge it: the fit without it predicts its signal,
// and it is a spike where it stands above that prediction by far more than
// the noise of both.
#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include "core/cholesky.hpp"
#include "dti/restore_review.hpp"
#include "dti/review_kernels.hpp"

namespace orvane {

namespace {

// The diffusion-weighted volumes fix S0 on their own (two shells or more)
// when their plain log-linear fit gives ln S0 a variance at most this many
// times the noise variance of one log signal: no worse than one b=0 volume.
constexpr double kMaxS0Variance = 1.0;
// Where they do, the b=0 volumes are checked against the fit without them
// when one lies this far above the diffusion-weighted volumes' plain
// estimate of ln S0 (a bound far below that of a spike).
const double kLogB0Check = std::log(1.2);
// The diffusion-weighted volumes that judge the b=0 volumes have a fitted
// signal above this many noise scales.
constexpr double kClearOfNoise = 5.0;

}  // namespace

void RestoreReview::find_s0_fixing(const DesignMatrix& design) {
  const std::size_t n = design.rows();
  shells_fix_s0_ = false;
  std::fill(dw_intercept_.begin(), dw_intercept_.end(), 0.0);
  // Several b=0 volumes judge each other (the start takes their median);
  // a lone one is judged by the diffusion-weighted volumes, where they can.
  if (b0_count_ != 1 || n - b0_count_ < kTensorColumns) return;
  Eigen::Matrix<double, 7, 7> normal = Eigen::Matrix<double, 7, 7>::Zero();
  for (std::size_t i = 0; i < n; ++i) {
    if (b0_[i]) continue;
    Eigen::Matrix<double, 7, 1> row;
    for (std::size_t j = 0; j < kTensorColumns; ++j) row(static_cast<Eigen::Index>(j)) = design(i, j);
    normal += row * row.transpose();
  }
  const Eigen::LLT<Eigen::Matrix<double, 7, 7>> factor(normal);
  if (!factored(factor)) return;
  // x = (AᵀA)⁻¹e₀: x₀ is the variance factor of ln S0, and volume i's share
  // of the estimate is its row times x.
  const Eigen::Matrix<double, 7, 1> x = factor.solve(Eigen::Matrix<double, 7, 1>::Unit(0));
  if (!(x(0) <= kMaxS0Variance)) return;
  shells_fix_s0_ = true;
  for (std::size_t i = 0; i < n; ++i) {
    if (b0_[i]) continue;
    double share = 0.0;
    for (std::size_t j = 0; j < kTensorColumns; ++j) share += design(i, j) * x(static_cast<Eigen::Index>(j));
    dw_intercept_[i] = share;
  }
}

std::size_t RestoreReview::b0_spikes(const DesignMatrix& design, TensorCoefficients& beta) {
  const std::size_t n = design.rows();
  // Only where a b=0 volume lies well above the diffusion-weighted volumes'
  // plain estimate of ln S0 (which the fit below then sharpens).
  double log_s0 = 0.0;
  for (std::size_t i = 0; i < n; ++i) log_s0 += dw_intercept_[i] * y_[i];
  double highest = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    if (b0_[i] && !spike_[i]) highest = std::max(highest, y_[i] - log_s0);
  }
  if (!(highest >= kLogB0Check)) return 0;
  // The fit of the diffusion-weighted volumes that are no spikes, weighted
  // by the signal of the fit so far squared (the weights of log signals
  // whose noise is σ / signal), gives the noise scale; then again over
  // those whose fitted signal stands clear of the noise (near it, the log
  // of the measured signal is biased upwards, and the fit's S0 downwards).
  // (seek_spikes() may have left beta's fitted signal, or its log, at hand.)
  if (held_ == Held::kNothing) predict_log_signal(design, beta, predicted_);
  if (held_ != Held::kSignal) {
    signal_residuals(predicted_.data(), signal_.data(), predicted_.data(), residual_.data(), magnitude_.data(), n);
  }
  for (std::size_t i = 0; i < n; ++i) weight_[i] = spike_[i] || b0_[i] ? 0.0 : predicted_[i] * predicted_[i];
  const auto first = solve_weighted_normal_equations(design, y_, weight_);
  if (!first) return 0;
  predict_log_signal(design, *first, predicted_);
  signal_residuals(predicted_.data(), signal_.data(), predicted_.data(), residual_.data(), magnitude_.data(), n);
  const double sigma = signal_noise_scale(n, &check_median_hint_);
  if (!(sigma < std::numeric_limits<double>::infinity())) return 0;
  // Near the noise floor (CSF at high b) few volumes stand clear of it: the
  // sums run over those alone, which gives them the same bits where every
  // log signal is finite.
  std::size_t used_count = 0;
  bool finite = design_finite_;
  for (std::size_t i = 0; i < n; ++i) {
    const bool used = !spike_[i] && !b0_[i] && predicted_[i] > kClearOfNoise * sigma;
    weight_[i] = used ? predicted_[i] * predicted_[i] : 0.0;
    used_rows_[used_count] = i;
    used_count += used ? 1 : 0;
    finite = finite && std::isfinite(y_[i]);
  }
  double lower[kNormalSums], rhs[kTensorColumns];
  if (finite) {
    weighted_normal_sums(design, y_, weight_, std::span<const std::size_t>(used_rows_).first(used_count), lower, rhs);
  } else {
    weighted_normal_sums(design, y_, weight_, lower, rhs);
  }
  // The fit, and (AᵀWA)⁻¹ e₀: its first entry is the variance of the fit's
  // ln S0 in units of σ².
  const double unit[kTensorColumns] = {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  TensorCoefficients without, spread;
  if (!solve_normal_sums(lower, rhs, unit, without, spread) || !(spread(0) >= 0.0)) return 0;
  const double log_variance = spread(0);
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!b0_[i]) continue;
    // The fitted signal of the b=0 volume alone, as predict_log_signal()
    // and signal_residuals() give it.
    double eta = design(i, 0) * without(0);
    for (std::size_t j = 1; j < kTensorColumns; ++j) eta += design(i, j) * without(static_cast<Eigen::Index>(j));
    const double p = review_exp(eta);
    const double residual = signal_[i] - p;
    // The noise of the b=0 signal and that of the fitted S0 together.
    const double scale = sigma * std::sqrt(1.0 + p * p * log_variance);
    const bool above = residual > kSpikeScales * scale && (broken_down_ || residual > kSpikeShare * p);
    b0_spike_[i] = static_cast<std::uint8_t>(above ? 1 : 0);
    spike_[i] |= b0_spike_[i];
    count += above ? 1 : 0;
  }
  if (count > 0) beta = without;
  return count;
}

}  // namespace orvane
