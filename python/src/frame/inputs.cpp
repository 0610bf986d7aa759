/*
 * Turns a body's diffusion arrays into a checked gradient table or input, raising every refusal as
 * a ValueError. gradient_table_argument checks the b-values before it builds the table. The model
 * and QC readers then pass the table through settle_gradients and gather its warning about volumes
 * read as b=0. dwi_input_argument checks data and mask against a table that is already built.
 */
#include "frame/inputs.hpp"

#include "frame/errors.hpp"

namespace orvane::py {

void check_b_values_argument(const StridedView<double, 1>& bvals) {
  if (auto refusal = b_values_refusal(bvals)) value_error_from_message(*refusal);
}

GradientTable gradient_table_argument(const StridedView<double, 1>& bvals, const StridedView<double, 2>& bvecs,
                                      double b0_threshold, std::optional<double> big_delta,
                                      std::optional<double> small_delta) {
  check_b_values_argument(bvals);
  auto outcome = gradient_table_from_arrays(bvals, bvecs, b0_threshold, big_delta, small_delta);
  if (auto* message = std::get_if<GradientTableMessage>(&outcome)) value_error_from_message(message->text);
  if (auto* error = std::get_if<CoreError>(&outcome)) value_error_from_core_error(*error);
  // Both refusal alternatives have raised above, so the variant holds the table here.
  return std::move(std::get<GradientTable>(outcome));
}

namespace {

GradientsArgument settled_gradients(GradientTable table) {
  std::vector<std::size_t> read_as_b0;
  // When settle_gradients does not refuse, it fills read_as_b0, which feeds the warning below.
  if (auto refusal = settle_gradients(table, read_as_b0)) value_error_from_message(*refusal);
  // The table moves into the argument, so the threshold is read from argument.table after this.
  GradientsArgument argument{std::move(table), {}};
  // An empty result adds nothing, so warnings may stay empty.
  if (auto warning = read_as_b0_warning(read_as_b0, argument.table.b0_threshold)) {
    argument.warnings.push_back(std::move(*warning));
  }
  return argument;
}

}  // namespace

GradientsArgument model_gradients_argument(const StridedView<double, 1>& bvals, const StridedView<double, 2>& bvecs,
                                           double b0_threshold, std::optional<double> big_delta,
                                           std::optional<double> small_delta) {
  return settled_gradients(gradient_table_argument(bvals, bvecs, b0_threshold, big_delta, small_delta));
}

GradientTable model_gradient_table_argument(const StridedView<double, 1>& bvals, const StridedView<double, 2>& bvecs,
                                            double b0_threshold, std::optional<double> big_delta,
                                            std::optional<double> small_delta) {
  // The warnings are dropped here and only the settled table is kept.
  return model_gradients_argument(bvals, bvecs, b0_threshold, big_delta, small_delta).table;
}

GradientsArgument qc_gradients_argument(const StridedView<double, 1>& bvals, const StridedView<double, 2>& bvecs,
                                        double b0_threshold) {
  // No pulse timing is passed, so big_delta and small_delta keep their empty defaults.
  return settled_gradients(gradient_table_argument(bvals, bvecs, b0_threshold));
}

DwiInput dwi_input_argument(const StridedView<float, 4>& data, const StridedView<bool, 3>& mask, GradientTable gtab) {
  auto input = dwi_input_from_arrays(data, mask, std::move(gtab));
  // A string alternative is the check's message; otherwise the variant holds the copied input.
  if (auto* message = std::get_if<std::string>(&input)) value_error_from_message(*message);
  return std::move(std::get<DwiInput>(input));
}

}  // namespace orvane::py
