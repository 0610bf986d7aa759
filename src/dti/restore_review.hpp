#pragma once
// The review of a finished robust fit. The reweighting starts from a fit
// weighted by the measured signal squared, so a volume whose signal is
// spiked upwards weighs the more the larger its spike: the reweighting can
// settle on a fit that passes through such volumes and rejects the ones
// that agree. The review looks for volumes that stand far above a robust
// fit of the signal itself, and where it finds any, reports the fit of the
// series without them; it also keeps a fit with a negative mean
// diffusivity, or one that ended worse than it started, from being
// reported as converged. A lone b=0 volume carries S0 alone, so where the
// diffusion-weighted volumes fix S0 without it (two shells or more) it is
// judged against them too.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "dti/design_matrix.hpp"
#include "dti/restore_fit.hpp"

namespace orvane {

class RestoreReview {
 public:
  // A spike stands above the robust fit of the signal by more than this many
  // noise scales (1.4826 × the median residual magnitude) ...
  static constexpr double kSpikeScales = 5.5;
  // ... and by more than this share of the fitted signal. Noise of the signal
  // is nearly even across volumes, but near the noise floor its distribution
  // is skewed upwards; a b=0 volume that is merely noisy never doubles.
  static constexpr double kSpikeShare = 0.5;

  explicit RestoreReview(std::size_t n_volumes);

  // Takes the design of the fits to come: which volumes are b=0 volumes
  // (a b-value, b·|g|², at most 5 % of the largest and at most 1 % of the
  // largest above the smallest), and whether the diffusion-weighted volumes
  // fix S0 without a lone b=0 volume; kept for all the voxels that share the
  // design (a design equal to the last one given keeps them).
  void use_design(const DesignMatrix& design);

  // The reported fit of a voxel whose reweighting ended with `run` (solved),
  // its last robust weights at robust[i·stride]:
  // - with no reweighting (`max_iter` 0, or a starting fit that left no
  //   residual), that fit (fewer than 12 volumes: their plain fit, which
  //   is reviewed as below);
  // - otherwise the spikes are sought (spikes()): volumes whose signal lies
  //   above a robust fit of the signal by more than 5.5 noise scales (the
  //   median residual magnitude × 1.4826, corrected for the 7 fitted
  //   coefficients) and by more than half the fitted signal, found from a
  //   start that several spikes cannot carry (ln S0 from the median b=0
  //   signal, the lower middle one of an even count, the tensor from the diffusion-weighted volumes, without the
  //   pull of those more than 1.2 times above a first fit), then again
  //   from the fit without them, weighted by the fitted signal squared,
  //   until they no longer change; never every b=0 volume where the
  //   diffusion-weighted volumes cannot fix S0 on their own. Where they
  //   can and there is one b=0 volume, it is also judged against the fit
  //   of the diffusion-weighted volumes clear of the noise (b0_spikes()).
  //   With no spike, the fit is reported as it is, to the bit. With some,
  //   the fit of the series without them (the reweighting over the other
  //   volumes, bit for bit) is reported, its outliers counting the spikes
  //   too and n_volumes every volume; where that fit cannot be had (fewer
  //   than 7 volumes left, or its solve fails), the fit is reported but
  //   never as converged.
  // A failed tensor (failed_tensor(), on the design's largest b-value) is
  // never converged, whichever path reported it.
  // A reported fit after a reweighting is converged only when its tolerance
  // test ended the reweighting, its mean diffusivity is not negative, and
  // its base-weighted Geman–McClure loss at its final noise scale is not
  // above that of its starting fit; with a lone b=0 volume that the
  // diffusion-weighted volumes can judge, also only when it rejects fewer
  // than 40 % of the volumes. A fit that left no residual is converged
  // whatever the rounding of its mean diffusivity; a plain fit kept for
  // want of volumes, unless its tensor failed.
  // `design` is the one given to use_design; the voxel's log signal and
  // base weights, as the reweighting formed them, are at y[i·stride] and
  // w0[i·stride].
  RestoreVoxelFit settle(std::span<const double> signal, const DesignMatrix& design, const RestoreOptions& options,
                         const RestoreRun& run, const double* robust, const double* y, const double* w0,
                         std::size_t stride);

 private:
  // Marks the spikes in `spike_` and returns their count; `signal_` and
  // `y_` hold the voxel's floored signal and its log.
  std::size_t spikes(const DesignMatrix& design);
  // Rounds of spikes(): spikes sought from `beta` (from the robust start,
  // or the fit without spike_'s volumes) until they no longer change; false
  // when a NaN judges nothing.
  bool seek_spikes(const DesignMatrix& design, TensorCoefficients& beta, bool from_start);
  // The judgement of a lone b=0 volume (restore_review_lone_b0.cpp).
  // Finds shells_fix_s0_ and dw_intercept_ for the b=0 volumes of `design`.
  void find_s0_fixing(const DesignMatrix& design);
  // Marks the lone b=0 volume where it stands out of the fit without it
  // (the diffusion-weighted volumes whose fitted signal lies 5 noise scales
  // above 0, weighted by it squared, where they fix S0): above its S0 by
  // 5.5 times the noise of both together, and by half the S0 unless the
  // reweighting rejected 40 % of the volumes. Returns the count; `beta`
  // receives that fit where there is one.
  std::size_t b0_spikes(const DesignMatrix& design, TensorCoefficients& beta);
  // The noise scale of the signal residual magnitudes in `magnitude_`
  // (1.4826 × their median, corrected for the 7 coefficients, at least a
  // millionth of the largest signal); with a `hint`, the search starts
  // from the median it holds (the last voxel's at the same step), and keeps
  // this one there for the next.
  double signal_noise_scale(std::size_t n, double* hint);
  // The robust starting fit of spikes() into `beta`; false when it cannot
  // be solved.
  bool robust_start(const DesignMatrix& design, TensorCoefficients& beta);
  // Residual magnitudes of y − A·beta into `magnitude_`, and their noise
  // scale.
  double log_noise_scale(const DesignMatrix& design, std::span<const double> y, const TensorCoefficients& beta,
                         double hint);
  // The converged flag of a fit that `run` ended with, as settle() states
  // it; `y` and `w0` are the log signal and base weights of `design`'s rows.
  bool converged(const RestoreRun& run, const RestoreVoxelFit& fit, const DesignMatrix& design,
                 std::span<const double> y, std::span<const double> w0);
  bool grew_worse(const DesignMatrix& design, std::span<const double> y, std::span<const double> w0,
                  const TensorCoefficients& start, const TensorCoefficients& beta, double hint);
  RestoreVoxelFit refit_without_spikes(std::span<const double> signal, const DesignMatrix& design,
                                       const RestoreOptions& options, const RestoreVoxelFit& fit,
                                       std::size_t spike_count);

  std::vector<double> design_values_;  // the design the b=0 volumes were found for
  bool designed_ = false;              // design_values_ holds a design
  bool design_finite_ = false;         // every value of that design is finite
  std::vector<std::uint8_t> b0_;       // volume i is a b=0 volume
  std::size_t b0_count_ = 0;
  // The largest b-value of that design: the scale a failed tensor's
  // negative eigenvalue is judged on (failed_tensor()).
  double largest_b_ = 0.0;
  // The robust start's first fit: from coefficient first_ on (1: ln S0 is
  // held), over the volumes whose start_use_ is 1, by the projection
  // (volume i's column at projection_[i·kRowStride]); false startable_: its
  // normal matrix is not positive definite, and the review finds nothing.
  static constexpr std::size_t kRowStride = 8;
  std::size_t first_ = 0;
  bool startable_ = false;
  std::vector<double> start_use_, projection_;
  // Whether the series has one b=0 volume and diffusion-weighted volumes
  // that fix S0 on their own (then that volume may be a spike), and their
  // plain estimate of ln S0 as Σ dw_intercept_[i]·y_i (0 for the b=0
  // volume).
  bool shells_fix_s0_ = false;
  std::vector<double> dw_intercept_;
  std::vector<std::size_t> replaced_;
  std::vector<std::size_t> used_rows_;  // the volumes b0_spikes() fits S0 with
  // The last voxel's first median of the signal residuals: a hint for this
  // voxel's search (neighbouring voxels are alike); the answer never depends
  // on it.
  double median_hint_ = std::numeric_limits<double>::quiet_NaN();
  // The same for the noise scale of b0_spikes().
  double check_median_hint_ = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> signal_, y_, w0_, residual_, magnitude_, selection_, predicted_, weight_;
  double signal_peak_ = 0.0;  // the largest of signal_
  // What predicted_ holds for the coefficients seek_spikes() last returned:
  // nothing of use, their log signal, or their signal (review_exp of it).
  enum class Held { kNothing, kLogSignal, kSignal };
  Held held_ = Held::kNothing;
  std::vector<std::uint8_t> spike_, next_spike_;
  std::vector<std::uint8_t> b0_spike_;  // the b=0 volumes b0_spikes() found
  // The voxel's reweighting rejected 40 % of the volumes or more.
  bool broken_down_ = false;
  std::vector<double> kept_signal_, kept_y_, kept_w0_;
  DesignMatrix kept_design_;
  RestoreWorkspace refit_;
};

}  // namespace orvane
