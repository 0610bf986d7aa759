#pragma once
// Tensor-fit maps of a 1 x 1 x n line of voxels, for the tests that give
// response estimation the maps beside the signal instead of fitting them.
#include <array>
#include <cstddef>

#include "dti/tensor_maps.hpp"

namespace orvane::test {

// The maps of n voxels, every value 0.
inline TensorMaps line_tensor_maps(std::size_t n) {
  TensorMaps maps;
  maps.s0 = NdArray<float, 3>({1, 1, n});
  maps.fa = NdArray<float, 3>({1, 1, n});
  maps.md = NdArray<float, 3>({1, 1, n});
  maps.tensor = NdArray<float, 4>({1, 1, n, 6});
  maps.principal_dir = NdArray<float, 4>({1, 1, n, 3});
  return maps;
}

// Voxel v: its S0, FA, MD and diagonal tensor, and a principal direction
// along x of length `direction_x` (the core scales it).
inline void set_line_voxel(TensorMaps& maps, std::size_t v, double s0, double fa, double md,
                           const std::array<double, 3>& diagonal, float direction_x) {
  maps.s0(0, 0, v) = static_cast<float>(s0);
  maps.fa(0, 0, v) = static_cast<float>(fa);
  maps.md(0, 0, v) = static_cast<float>(md);
  maps.tensor(0, 0, v, 0) = static_cast<float>(diagonal[0]);
  maps.tensor(0, 0, v, 3) = static_cast<float>(diagonal[1]);
  maps.tensor(0, 0, v, 5) = static_cast<float>(diagonal[2]);
  maps.principal_dir(0, 0, v, 0) = direction_x;
}

}  // namespace orvane::test
