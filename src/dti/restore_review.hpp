#pragma once
// The review of a finished robust fit. The reweighting starts from a fit
// weighted by the measured signal squared, so a volume whose signal is
// spiked upwards weighs the more the larger its spike: the reweighting can
// settle on a fit that passes through it and rejects the volumes that agree.
// The review looks for such a volume with a plain (unweighted) log-linear
// fit, refits without it, and reports the refit where the fit leaned on it;
// it also keeps a fit with a negative mean diffusivity, or one that ended
// worse than it started, from being reported as converged.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dti/design_matrix.hpp"
#include "dti/restore_fit.hpp"

namespace orvane {

class RestoreReview {
 public:
  explicit RestoreReview(std::size_t n_volumes);

  // Takes the design of the fits to come: the plain fit's projection
  // (AᵀA)⁻¹Aᵀ, formed once for all the voxels that share the design (a
  // design equal to the last one given keeps its projection).
  void use_design(const DesignMatrix& design);

  // The reported fit of a voxel whose reweighting ended with `run` (solved),
  // its last robust weights at robust[i·stride]:
  // - with no reweighting (`max_iter` 0, or a starting fit that left no
  //   residual), that fit;
  // - otherwise, volumes whose log signal lies above the plain log-linear
  //   fit by more than 5 of that fit's noise scales are suspects. The fit
  //   without them (the reweighting over the other volumes) replaces the
  //   fit when it puts every suspect beyond 3 of its own noise scales, gives
  //   no negative mean diffusivity where the fit gave none, and either the
  //   fit rejected every suspect too (robust weight below 0.04) yet its FA
  //   or MD differ from the refit's by more than 2 %, or the fit kept a
  //   suspect and the refit's Geman–McClure loss (unweighted, both at the
  //   smaller of their noise scales over all volumes) is the lower.
  //   A replacing refit reports its own iterations, its outliers plus the
  //   suspects, and every volume in n_volumes.
  // The reported fit is converged only when its tolerance test ended the
  // reweighting, its mean diffusivity is not negative, and (after a
  // reweighting) its base-weighted Geman–McClure loss at its final noise
  // scale is not above that of its starting fit.
  // `design` is the one given to use_design; the voxel's log signal and
  // base weights, as the reweighting formed them, are at y[i·stride] and
  // w0[i·stride].
  RestoreVoxelFit settle(std::span<const double> signal, const DesignMatrix& design, const RestoreOptions& options,
                         const RestoreRun& run, const double* robust, const double* y, const double* w0,
                         std::size_t stride);

 private:
  // residual = y − A·beta over `design`'s rows; returns the noise scale of
  // the magnitudes (reordering `magnitude_`), its median searched from
  // `hint` (when not NaN).
  double residuals(const DesignMatrix& design, std::span<const double> y, const TensorCoefficients& beta,
                   std::span<double> residual, double hint);
  bool grew_worse(const DesignMatrix& design, std::span<const double> y, std::span<const double> w0,
                  const TensorCoefficients& start, const TensorCoefficients& beta, double hint);

  std::vector<double> projection_;     // (AᵀA)⁻¹Aᵀ, coefficient j of volume i at [j·n + i]
  std::vector<double> design_values_;  // the design the projection was formed for
  bool designed_ = false;              // design_values_ holds a design
  bool plain_ = false;                 // AᵀA is positive definite
  std::vector<double> y_, w0_, residual_, other_, magnitude_, selection_;
  std::vector<std::uint8_t> suspect_;
  std::vector<double> kept_signal_, kept_y_, kept_w0_;
  DesignMatrix kept_design_;
  RestoreWorkspace refit_;
};

}  // namespace orvane
