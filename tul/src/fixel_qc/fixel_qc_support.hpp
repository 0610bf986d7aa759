#pragma once
// Helpers private to the fixel QC modes: the grid's extents, the fixel runs
// decoded from the container's bytes, world steps and message numbers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tul/container.hpp"
#include "tul/fixel_qc.hpp"

namespace tul {

// Ascending order with NaN after every number: a strict weak order, so the
// selections stay well defined whatever the list holds.
bool ascending_nan_last(float a, float b);

// The grid of a container: its extents and X*Y*Z, which must match the mask.
struct GridShape {
  std::size_t nx = 0, ny = 0, nz = 0;
  std::size_t size = 0;

  std::size_t index(std::size_t x, std::size_t y, std::size_t z) const { return (x * ny + y) * nz + z; }
  // Whether (x, y, z) + step stays inside the grid; if so, its grid index.
  bool step_inside(const std::array<std::uint32_t, 3>& p, const GridStep& step, std::size_t& neighbour) const;
};
GridShape grid_shape(const TulContainer& container);
// The grid a voxel index was built over.
GridShape grid_shape_of(const MaskVoxelIndex& index);

// The fixel runs of the container: fixels offsets[k] .. offsets[k+1]-1
// belong to voxel row k. Decoding checks the container's invariants (offsets
// that start at 0, do not decrease and end at the fixel count; whole
// elements): a container that breaks them is a broken invariant.
struct FixelLayout {
  std::vector<std::uint32_t> offsets;
  std::vector<std::array<float, 3>> directions;

  std::size_t fixel_count() const { return directions.size(); }
  std::size_t begin(std::size_t row) const { return offsets[row]; }
  std::size_t end(std::size_t row) const { return offsets[row + 1]; }
};
FixelLayout fixel_layout(const TulContainer& container, std::size_t voxel_rows);

// A direction or step in double precision, and its dot product.
using Vec3 = std::array<double, 3>;

inline double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// L * step, each component summed in axis order.
std::array<double, 3> world_step(const std::array<std::array<double, 3>, 3>& linear, const GridStep& step);

}  // namespace tul
