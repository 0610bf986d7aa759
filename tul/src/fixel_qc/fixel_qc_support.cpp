/*
 * Builds and checks the grid and fixel-run descriptions that the QC modes walk. The grid's extents
 * come from the header and are checked for 32-bit coordinates, size overflow and mask length. The
 * per-voxel fixel offsets and directions are decoded from the container's bytes. Failed checks go
 * through require rather than being returned as errors.
 */
#include "fixel_qc/fixel_qc_support.hpp"

#include <limits>

#include "tul/internal_failure.hpp"
#include "tul/container_access.hpp"
#include "tul/little_endian.hpp"

namespace tul {

bool GridShape::step_inside(const std::array<std::uint32_t, 3>& p, const GridStep& step,
                            std::size_t& neighbour) const {
  const std::array<std::size_t, 3> extent{nx, ny, nz};
  std::array<std::size_t, 3> q{};
  for (int a = 0; a < 3; ++a) {
    // Summed in signed 64-bit arithmetic, so a -1 step at coordinate 0 gives -1 instead of
    // wrapping; neighbour is written only when all three axes stay inside.
    const std::int64_t c = static_cast<std::int64_t>(p[a]) + step[a];
    if (c < 0 || static_cast<std::uint64_t>(c) >= extent[a]) return false;
    q[a] = static_cast<std::size_t>(c);
  }
  neighbour = index(q[0], q[1], q[2]);
  return true;
}

GridShape grid_shape(const TulContainer& container) {
  const auto& dims = container.header.dimensions;
  // Voxel coordinates are kept as 32-bit values.
  constexpr std::uint64_t kMaxExtent = std::uint64_t{1} << 32;
  require(dims[0] <= kMaxExtent && dims[1] <= kMaxExtent && dims[2] <= kMaxExtent,
          "grid extent beyond 32-bit voxel coordinates");
  GridShape grid;
  grid.nx = dims[0];
  grid.ny = dims[1];
  grid.nz = dims[2];
  std::size_t yz = 0;
  // ny * nz is formed first and then multiplied by nx, so grid.size is set only when neither
  // product overflows; the mask must then have one entry per grid cell.
  require(!__builtin_mul_overflow(grid.ny, grid.nz, &yz) && !__builtin_mul_overflow(grid.nx, yz, &grid.size),
          "grid size overflows");
  require(container.mask.size() == grid.size, "mask length does not match DIMENSIONS");
  return grid;
}

GridShape grid_shape_of(const MaskVoxelIndex& index) {
  GridShape grid;
  grid.nx = index.dims[0];
  grid.ny = index.dims[1];
  grid.nz = index.dims[2];
  grid.size = index.grid_rows.size();
  std::size_t size = 0;
  // Multiplies in the other order from grid_shape; either way the product must equal
  // grid_rows.size().
  require(!__builtin_mul_overflow(grid.nx, grid.ny, &size) && !__builtin_mul_overflow(size, grid.nz, &size) &&
              size == grid.size,
          "voxel index does not cover its grid");
  return grid;
}

FixelLayout fixel_layout(const TulContainer& container, std::size_t voxel_rows) {
  FixelLayout layout;
  const auto& offset_bytes = container.offsets;
  require(offset_bytes.size() % 4 == 0, "offsets are not whole 32-bit values");
  // One offset per voxel row plus a closing one, read as little-endian 32-bit values.
  require(offset_bytes.size() / 4 == voxel_rows + 1, "offset rows do not match the masked voxels");

  layout.offsets.resize(voxel_rows + 1);
  load_le_block(offset_bytes.data(), layout.offsets.size(), layout.offsets.data());
  const Float3Rows rows = directions_rows(container);
  const std::size_t fixels = rows.size();
  layout.directions.resize(fixels);
  for (std::size_t i = 0; i < fixels; ++i) layout.directions[i] = rows[i];

  require(layout.offsets.front() == 0, "the first offset is not 0");
  for (std::size_t k = 0; k < voxel_rows; ++k) {
    require(layout.offsets[k] <= layout.offsets[k + 1], "offsets decrease");
  }
  require(layout.offsets.back() == fixels, "the last offset does not match the fixel count");
  return layout;
}

std::array<double, 3> world_step(const std::array<std::array<double, 3>, 3>& linear, const GridStep& step) {
  std::array<double, 3> w{};
  for (int r = 0; r < 3; ++r) {
    w[r] = linear[r][0] * step[0] + linear[r][1] * step[1] + linear[r][2] * step[2];
  }
  return w;
}

}  // namespace tul
