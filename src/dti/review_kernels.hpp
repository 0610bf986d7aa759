#pragma once
// The element-wise loops of the review of a robust fit, several volumes side
// by side in vector lanes, each computed as a lone double would be (the same
// bits at every vector width):
// - the residuals of a fit in the signal itself (not its log), by which the
//   review judges volumes: the fitted signal exp(η) against the measured
//   one. The exponential is this file's own, in plain arithmetic; it is
//   within a few units in the last place of the library's, which the
//   review's judgement (by noise scales) cannot tell apart;
// - the terms of a base-weighted Geman–McClure loss;
// - sums of rows of 8 weighted by one value each.
#include <cstddef>

namespace orvane {

// exp(x) for one value: x clamped to [−708, 709] (so never 0 or ∞); a NaN
// gives a NaN.
double review_exp(double x);

// predicted_i = review_exp(eta_i), residual_i = signal_i − predicted_i,
// magnitude_i = |residual_i|, for i < n. `eta` may be `predicted`.
void signal_residuals(const double* eta, const double* signal, double* predicted, double* residual,
                      double* magnitude, std::size_t n);

// out_j = Σ_i rows[8·i + j] · z_i over the n rows, for j < 8, each sum in row
// order (the 8 sums side by side).
void row_sums(const double* rows, const double* z, std::size_t n, double* out);

// terms_i = w0_i · u²/(1 + u²) with u = residual_i / sigma, for i < n.
void geman_mcclure_terms(const double* residual, const double* w0, double sigma, double* terms, std::size_t n);

}  // namespace orvane
