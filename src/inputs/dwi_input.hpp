#pragma once
// The input record of the model fits: signal, mask and acquisition, copied
// out of the caller's arrays so the fit can run without the interpreter.
#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/array.hpp"
#include "inputs/gradient_table.hpp"

namespace orvane {

using Mat3 = std::array<std::array<double, 3>, 3>;

struct DwiInput {
  GradientTable gtab;
  // The directions the gradient-deviation correction corrects.
  std::vector<Vec3> frame_directions;
  NdArray<float, 4> data;  // (X, Y, Z, N)
  NdArray<bool, 3> mask;   // (X, Y, Z)
  // Applied to a corrected direction as unit(Fᵀ·v); the identity here.
  Mat3 frame_matrix{{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}};
  // Set when the caller declared the directions to be in world RAS; a record
  // of the caller's word only, which no fit reads.
  bool bvecs_world_ras = false;
};

// Checks the volume count and the mask grid, then copies. On failure the
// message is the one the caller raises as a bare ValueError.
std::variant<DwiInput, std::string> dwi_input_from_arrays(const StridedView<float, 4>& data,
                                                         const StridedView<bool, 3>& mask, GradientTable gtab);

DwiInput assemble_dwi_input(NdArray<float, 4> data, NdArray<bool, 3> mask, GradientTable gtab);

// The two consistency messages shared with the QC computations.
std::optional<std::string> check_volume_count(std::size_t volumes, std::size_t bvals);
std::optional<std::string> check_mask_grid(const Shape<3>& mask, const Shape<4>& data);

}  // namespace orvane
