#pragma once
// Ridge solves of several voxels side by side. A lone solve is a few long
// chains of dependent additions (the products Hᵀy and Hx, the two triangular
// substitutions), so the processor mostly waits on the previous addition;
// with kTikhonovLanes voxels in the lanes of each step the waits are filled
// by the other voxels. Every lane performs exactly the operations, in
// exactly the order, of tikhonov_solve_with_residual on its voxel alone: its
// coefficients and residual have the same bits.
#include <array>
#include <cstddef>
#include <vector>

#include "solver/tikhonov.hpp"

namespace orvane {

inline constexpr std::size_t kTikhonovLanes = 8;

// A worker's buffers for one solver's design, sized once; a solve then
// allocates nothing. Values are stored index-major, lane-minor: entry i of
// lane v at [i * kTikhonovLanes + v].
struct TikhonovLanes {
  explicit TikhonovLanes(const Tikhonov& solver);

  std::vector<double> y;            // the signals, one per lane (rows of H)
  std::vector<double> coefficients; // the solutions, one per lane (columns of H)
  std::array<double, kTikhonovLanes> residual_l2{};  // ‖Hx − y‖ of each lane
};

// Solves every lane of `lanes.y` (a lane nobody filled just solves its
// zeros) into `lanes.coefficients` and `lanes.residual_l2`. The buffers must
// be the ones made for this solver.
void tikhonov_solve_lanes(const Tikhonov& solver, TikhonovLanes& lanes);

}  // namespace orvane
