#pragma once
// The diffusion inputs of a body, built from its arguments; every refusal
// becomes the ValueError the boundary reports.
#include <optional>
#include <string>
#include <vector>

#include "core/array.hpp"
#include "inputs/dwi_input.hpp"
#include "inputs/gradient_table.hpp"

namespace orvane::py {

// Every body that takes `bvals` passes them through here before any other
// use of them, after its last argument conversion: the rule of
// `b_values_refusal`, whose refusal is a bare ValueError. So one message
// refuses a negative, NaN or infinite b-value in every function, before any
// work and before any other check of the table, the data or the mask.
void check_b_values_argument(const StridedView<double, 1>& bvals);

// `check_b_values_argument` first; then a `bvecs` that is not (N, 3) is the
// bare message, a length mismatch the CoreError's display text.
GradientTable gradient_table_argument(const StridedView<double, 1>& bvals, const StridedView<double, 2>& bvecs,
                                      double b0_threshold, std::optional<double> big_delta = std::nullopt,
                                      std::optional<double> small_delta = std::nullopt);

// A table read as every function reads its vectors (`settle_gradients`), with
// the warnings of a function that reports them.
struct GradientsArgument {
  GradientTable table;
  std::vector<std::string> warnings;
};

// The table of a model fit or prediction: `gradient_table_argument`, then
// `settle_gradients`, whose refusal is a bare ValueError.
GradientsArgument model_gradients_argument(const StridedView<double, 1>& bvals, const StridedView<double, 2>& bvecs,
                                           double b0_threshold, std::optional<double> big_delta = std::nullopt,
                                           std::optional<double> small_delta = std::nullopt);

// The same for a function without a warnings list.
GradientTable model_gradient_table_argument(const StridedView<double, 1>& bvals, const StridedView<double, 2>& bvecs,
                                            double b0_threshold, std::optional<double> big_delta = std::nullopt,
                                            std::optional<double> small_delta = std::nullopt);

// The table of the quality control, read as the models read it (without
// timing of its own).
GradientsArgument qc_gradients_argument(const StridedView<double, 1>& bvals, const StridedView<double, 2>& bvecs,
                                        double b0_threshold);

// Checks data and mask against the table and copies them; the two check
// messages are bare ValueErrors.
DwiInput dwi_input_argument(const StridedView<float, 4>& data, const StridedView<bool, 3>& mask, GradientTable gtab);

}  // namespace orvane::py
