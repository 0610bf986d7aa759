#include "frame/inputs.hpp"

#include "frame/errors.hpp"

namespace orvane::py {

GradientTable gradient_table_argument(const StridedView<double, 1>& bvals, const StridedView<double, 2>& bvecs,
                                      double b0_threshold, std::optional<double> big_delta,
                                      std::optional<double> small_delta) {
  auto outcome = gradient_table_from_arrays(bvals, bvecs, b0_threshold, big_delta, small_delta);
  if (auto* message = std::get_if<GradientTableMessage>(&outcome)) value_error_from_message(message->text);
  if (auto* error = std::get_if<CoreError>(&outcome)) value_error_from_core_error(*error);
  return std::move(std::get<GradientTable>(outcome));
}

GradientTable model_gradient_table_argument(const StridedView<double, 1>& bvals, const StridedView<double, 2>& bvecs,
                                            double b0_threshold, std::optional<double> big_delta,
                                            std::optional<double> small_delta) {
  GradientTable table = gradient_table_argument(bvals, bvecs, b0_threshold, big_delta, small_delta);
  if (auto refusal = settle_model_gradients(table)) value_error_from_message(*refusal);
  return table;
}

DwiInput dwi_input_argument(const StridedView<float, 4>& data, const StridedView<bool, 3>& mask, GradientTable gtab) {
  auto input = dwi_input_from_arrays(data, mask, std::move(gtab));
  if (auto* message = std::get_if<std::string>(&input)) value_error_from_message(*message);
  return std::move(std::get<DwiInput>(input));
}

}  // namespace orvane::py
