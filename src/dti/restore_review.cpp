#include "dti/restore_review.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/internal_failure.hpp"

namespace orvane {

namespace {

// A volume is a suspect when its log signal lies above the plain fit by more
// than this many of the plain fit's noise scales. A spike of ×2 in one
// volume of a clean voxel stands 7 or more above it; clean volumes stay
// below 5 almost always, and a false suspect only costs a refit that the
// tests below then turn down.
constexpr double kSuspectScales = 5.0;
// The refit confirms a suspect when it lies beyond this many of the refit's
// own noise scales.
constexpr double kConfirmScales = 3.0;
// A robust weight below this marks a rejected volume: |r| > 2σ.
constexpr double kRejectedWeight = 0.04;
// A fit that rejected the suspects is kept when its FA and MD are this close
// (relative) to the refit's.
constexpr double kAgreement = 0.02;

// Geman–McClure loss of one residual at scale σ.
double geman_mcclure(double r, double sigma) {
  const double u = r / sigma;
  const double u2 = u * u;
  return u2 / (1.0 + u2);
}

bool agrees(double value, double reference) { return std::abs(value - reference) <= kAgreement * std::abs(reference); }

}  // namespace

RestoreReview::RestoreReview(std::size_t n)
    : projection_(n * kTensorColumns),
      design_values_(n * kTensorColumns),
      y_(n),
      w0_(n),
      residual_(n),
      other_(n),
      magnitude_(n),
      selection_(n),
      suspect_(n),
      kept_signal_(n),
      kept_y_(n),
      kept_w0_(n),
      kept_design_(n),
      refit_(n, RestoreWorkspace::WithoutReview{}) {}

void RestoreReview::use_design(const DesignMatrix& design) {
  const std::size_t n = design.rows();
  require(projection_.size() == n * kTensorColumns, "restore review: sized for another volume count");
  // Voxels that share a design share its projection.
  const std::span<const double> values(design.column(0), n * kTensorColumns);
  if (designed_ && std::equal(values.begin(), values.end(), design_values_.begin())) return;
  std::copy(values.begin(), values.end(), design_values_.begin());
  designed_ = true;
  // AᵀA, summed in volume order; column i of (AᵀA)⁻¹Aᵀ is the solve with
  // volume i's row as the right-hand side.
  double lower[kNormalSums];
  double* out = lower;
  for (std::size_t k = 0; k < kTensorColumns; ++k) {
    for (std::size_t j = k; j < kTensorColumns; ++j) {
      double sum = 0.0;
      for (std::size_t i = 0; i < n; ++i) sum += design(i, j) * design(i, k);
      *out++ = sum;
    }
  }
  plain_ = true;
  for (std::size_t i = 0; i < n && plain_; ++i) {
    double row[kTensorColumns];
    for (std::size_t j = 0; j < kTensorColumns; ++j) row[j] = design(i, j);
    const auto column = solve_normal_sums(lower, row);
    plain_ = column.has_value();
    for (std::size_t j = 0; j < kTensorColumns && plain_; ++j) {
      projection_[j * n + i] = (*column)(static_cast<Eigen::Index>(j));
    }
  }
}

double RestoreReview::residuals(const DesignMatrix& design, std::span<const double> y, const TensorCoefficients& beta,
                                std::span<double> residual, double hint) {
  const std::size_t n = design.rows();
  predict_log_signal(design, beta, residual.first(n));
  for (std::size_t i = 0; i < n; ++i) {
    residual[i] = y[i] - residual[i];
    magnitude_[i] = std::abs(residual[i]);
  }
  double median = hint;
  return residual_noise_scale(std::span(magnitude_).first(n), std::span(selection_).first(n), median);
}

bool RestoreReview::grew_worse(const DesignMatrix& design, std::span<const double> y, std::span<const double> w0,
                               const TensorCoefficients& start, const TensorCoefficients& beta, double hint) {
  const std::size_t n = design.rows();
  const double sigma = residuals(design, y, beta, residual_, hint);
  double final_loss = 0.0;
  for (std::size_t i = 0; i < n; ++i) final_loss += w0[i] * geman_mcclure(residual_[i], sigma);
  predict_log_signal(design, start, std::span(residual_).first(n));
  for (std::size_t i = 0; i < n; ++i) residual_[i] = y[i] - residual_[i];
  double start_loss = 0.0;
  for (std::size_t i = 0; i < n; ++i) start_loss += w0[i] * geman_mcclure(residual_[i], sigma);
  return final_loss > start_loss;
}

RestoreVoxelFit RestoreReview::settle(std::span<const double> signal, const DesignMatrix& design,
                                      const RestoreOptions& options, const RestoreRun& run, const double* robust,
                                      const double* y, const double* w0, std::size_t stride) {
  const std::size_t n = design.rows();
  require(signal.size() == n && y_.size() == n, "restore review: sized for another volume count");
  RestoreVoxelFit fit = restore_fit_from(run.beta, robust, stride, n, options, run.iterations, run.converged);
  if (run.iterations == 0) {
    fit.converged = run.converged && !(fit.md < 0.0);
    return fit;
  }
  for (std::size_t i = 0; i < n; ++i) {
    y_[i] = y[i * stride];
    w0_[i] = w0[i * stride];
  }
  fit.converged = run.converged && !(fit.md < 0.0) && !grew_worse(design, y_, w0_, run.start, run.beta, run.median);

  // Suspects: volumes far above the plain log-linear fit.
  if (!plain_) return fit;
  TensorCoefficients plain;
  for (std::size_t j = 0; j < kTensorColumns; ++j) {
    const double* p = projection_.data() + j * n;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += p[i] * y_[i];
    plain(static_cast<Eigen::Index>(j)) = sum;
  }
  const double plain_scale = residuals(design, y_, plain, residual_, run.median);
  std::size_t suspects = 0;
  for (std::size_t i = 0; i < n; ++i) {
    suspect_[i] = residual_[i] > kSuspectScales * plain_scale ? 1 : 0;
    suspects += suspect_[i];
  }
  if (suspects == 0) return fit;

  // The fit without them: the reweighting over the other volumes, exactly as
  // if the series had none of the suspects.
  const std::size_t kept = n - suspects;
  kept_signal_.resize(kept);
  kept_y_.resize(kept);
  kept_w0_.resize(kept);
  kept_design_.resize(kept);
  for (std::size_t i = 0, k = 0; i < n; ++i) {
    if (suspect_[i]) continue;
    kept_signal_[k] = signal[i];
    kept_y_[k] = y_[i];
    kept_w0_[k] = w0_[i];
    for (std::size_t j = 0; j < kTensorColumns; ++j) kept_design_(k, j) = design(i, j);
    ++k;
  }
  refit_.resize(kept);
  const RestoreRun other = run_restore(kept_signal_, kept_design_, options, refit_);
  if (!other.solved) return fit;

  // The refit must reject every suspect by its own noise scale.
  predict_log_signal(design, other.beta, other_);
  for (std::size_t i = 0, k = 0; i < n; ++i) {
    other_[i] = y_[i] - other_[i];
    if (!suspect_[i]) magnitude_[k++] = std::abs(other_[i]);
  }
  double median = std::numeric_limits<double>::quiet_NaN();
  const double other_scale =
      residual_noise_scale(std::span(magnitude_).first(kept), std::span(selection_).first(kept), median);
  bool rejected = true;  // the fit rejected every suspect too
  for (std::size_t i = 0; i < n; ++i) {
    if (!suspect_[i]) continue;
    if (!(std::abs(other_[i]) > kConfirmScales * other_scale)) return fit;
    if (!(robust[i * stride] < kRejectedWeight)) rejected = false;
  }

  RestoreVoxelFit refit =
      restore_fit_from(other.beta, refit_.robust.data(), 1, kept, options, other.iterations, other.converged);
  refit.converged = other.converged && !(refit.md < 0.0) &&
                    (other.iterations == 0 ||
                     !grew_worse(kept_design_, kept_y_, kept_w0_, other.start, other.beta, other.median));
  // The suspects count with a robust weight of 0.
  if (0.0 < options.outlier_threshold) refit.n_outliers += static_cast<std::uint32_t>(suspects);
  refit.n_volumes = fit.n_volumes;

  if (rejected && agrees(fit.fa, refit.fa) && agrees(fit.md, refit.md)) return fit;
  if (refit.md < 0.0 && !(fit.md < 0.0)) return fit;
  if (rejected) return refit;

  // The fit kept a suspect that the refit rejects: the one that explains the
  // volumes better wins, by the unweighted loss (the base weights would
  // favour the spike), both at the smaller noise scale over all volumes.
  const double fit_scale = residuals(design, y_, run.beta, residual_, run.median);
  for (std::size_t i = 0; i < n; ++i) magnitude_[i] = std::abs(other_[i]);
  median = std::numeric_limits<double>::quiet_NaN();
  const double refit_scale =
      residual_noise_scale(std::span(magnitude_).first(n), std::span(selection_).first(n), median);
  const double common = std::min(fit_scale, refit_scale);
  double fit_loss = 0.0, refit_loss = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    fit_loss += geman_mcclure(residual_[i], common);
    refit_loss += geman_mcclure(other_[i], common);
  }
  return refit_loss < fit_loss ? refit : fit;
}

}  // namespace orvane
