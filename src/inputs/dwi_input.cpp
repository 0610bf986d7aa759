/*
 * Checks that the signal's last axis matches the gradient table's length and that the mask grid
 * matches the signal's first three axes, then copies both views into owned arrays and fills the
 * input record, returning the first failure's message instead.
 */
#include "inputs/dwi_input.hpp"

#include "core/format.hpp"

namespace orvane {

std::optional<std::string> check_volume_count(std::size_t volumes, std::size_t bvals) {
  if (volumes == bvals) return std::nullopt;
  return format_message("data has {} volumes but the gradient table has {}",
                        {std::to_string(volumes), std::to_string(bvals)});
}

std::optional<std::string> check_mask_grid(const Shape<3>& mask, const Shape<4>& data) {
  const Shape<3> spatial{data[0], data[1], data[2]};
  // Data of shape (96, 96, 60, 65) needs a mask of shape (96, 96, 60).
  if (mask == spatial) return std::nullopt;
  return format_message("mask shape {} does not match data spatial shape {}",
                        {format_shape(mask), format_shape(spatial)});
}

std::variant<DwiInput, std::string> dwi_input_from_arrays(const StridedView<float, 4>& data,
                                                         const StridedView<bool, 3>& mask, GradientTable gtab) {
  // The volume count is checked first, so its message is the one returned when both checks fail.
  if (auto message = check_volume_count(data.shape(3), gtab.size())) return *message;
  if (auto message = check_mask_grid(mask.shape(), data.shape())) return *message;
  return assemble_dwi_input(to_owned(data), to_owned(mask), std::move(gtab));
}

DwiInput assemble_dwi_input(NdArray<float, 4> data, NdArray<bool, 3> mask, GradientTable gtab) {
  DwiInput input;
  // Copied before the table is moved into the record, which would leave `gtab` unspecified.
  input.frame_directions = gtab.bvecs;
  input.gtab = std::move(gtab);
  input.data = std::move(data);
  input.mask = std::move(mask);
  return input;
}

}  // namespace orvane
