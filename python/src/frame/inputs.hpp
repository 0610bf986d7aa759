#pragma once
// The diffusion inputs of a body, built from its arguments; every refusal
// becomes the ValueError the boundary reports.
#include <optional>

#include "core/array.hpp"
#include "inputs/dwi_input.hpp"
#include "inputs/gradient_table.hpp"

namespace orvane::py {

// A `bvecs` that is not (N, 3) is the bare message; a length mismatch the
// CoreError's display text.
GradientTable gradient_table_argument(const StridedView<double, 1>& bvals, const StridedView<double, 2>& bvecs,
                                      double b0_threshold, std::optional<double> big_delta = std::nullopt,
                                      std::optional<double> small_delta = std::nullopt);

// The table of a model fit or prediction: `gradient_table_argument`, then
// `settle_model_gradients`, whose refusal is a bare ValueError.
GradientTable model_gradient_table_argument(const StridedView<double, 1>& bvals, const StridedView<double, 2>& bvecs,
                                            double b0_threshold, std::optional<double> big_delta = std::nullopt,
                                            std::optional<double> small_delta = std::nullopt);

// Checks data and mask against the table and copies them; the two check
// messages are bare ValueErrors.
DwiInput dwi_input_argument(const StridedView<float, 4>& data, const StridedView<bool, 3>& mask, GradientTable gtab);

}  // namespace orvane::py
