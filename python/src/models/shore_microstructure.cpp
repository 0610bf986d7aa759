// The body of `shore_microstructure`: the six microstructure maps of a SHORE
// coefficient volume as float32 grids.
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "frame/option_ranges.hpp"
#include "shore/basis.hpp"
#include "core/format.hpp"
#include "frame/arguments.hpp"
#include "frame/arrays.hpp"
#include "frame/results.hpp"
#include "inputs/voxels.hpp"
#include "shore/microstructure_maps.hpp"
#include "models/entries.hpp"
#include "models/shore_basis_argument.hpp"
#include "module/function_table.hpp"
#include "tul/message.hpp"

namespace orvane::py {

namespace {


// One axis per voxel: present when its three components are finite and
// not all zero.
std::vector<VoxelAxis> voxel_axes(const StridedView<float, 4>& directions, const std::vector<Voxel>& voxels) {
  std::vector<VoxelAxis> axes(voxels.size());
  for (std::size_t i = 0; i < voxels.size(); ++i) {
    const Voxel& v = voxels[i];
    const float x = directions(v[0], v[1], v[2], 0);
    const float y = directions(v[0], v[1], v[2], 1);
    const float z = directions(v[0], v[1], v[2], 2);
    const bool finite = std::isfinite(x) && std::isfinite(y) && std::isfinite(z);
    const bool zero = x == 0.0f && y == 0.0f && z == 0.0f;
    if (finite && !zero) axes[i] = VoxelAxis{true, x, y, z};
  }
  return axes;
}

// The basis' k channels of every listed voxel, row i holding voxel i's, as
// a (voxels, 1, 1, k) array. Only these values are ever read, so nothing
// else of the volume is copied (nor are fresh pages zeroed for it).
NdArray<float, 4> listed_coefficients(const StridedView<float, 4>& view, const std::vector<Voxel>& voxels,
                                      std::size_t k) {
  NdArray<float, 4> rows(Shape<4>{voxels.size(), 1, 1, k}, NdArray<float, 4>::Uninitialized{});
  float* const out = rows.data();
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, voxels.size()),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t i = range.begin(); i != range.end(); ++i) {
                        const Voxel& v = voxels[i];
                        for (std::size_t c = 0; c < k; ++c) out[i * k + c] = view(v[0], v[1], v[2], c);
                      }
                    });
  return rows;
}

// The nearest single-precision value, an infinity beyond the range (the
// halfway point between the largest float and 2^128 already rounds up).
float narrow_to_float(double v) {
  constexpr double kOverflow = 3.4028235677973366e38;
  constexpr float kInf = std::numeric_limits<float>::infinity();
  if (v >= kOverflow) return kInf;
  if (v <= -kOverflow) return -kInf;
  return static_cast<float>(v);
}

}  // namespace

PyObject* shore_microstructure_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments arguments(function_spec(Function::shore_microstructure), args, kwargs);
    const auto coefficients_view = arguments.array<float, 4>("coefficients");
    const std::uint32_t radial_order = arguments.u32("radial_order");
    const double zeta = arguments.f64("zeta");
    const auto mask = arguments.array<bool, 3>("mask");
    const auto directions = arguments.optional_array<float, 4>("directions");
    const std::string units = arguments.text("units");
    const std::optional<double> factor = arguments.optional_f64("outlier_factor");
    const std::optional<std::size_t> n_threads = arguments.n_threads();
    check_option_ranges(arguments);

    const Shape<4>& shape = coefficients_view.shape();
    const Shape<3> grid{shape[0], shape[1], shape[2]};
    if (auto refusal = check_shore_zeta(zeta)) value_error_from_message(*refusal);
    // Where the mask and the directions lie on one grid, the coefficients
    // are the ones that differ.
    if (directions && mask.shape() != grid) {
      const Shape<4>& d = directions->shape();
      if (d[0] == mask.shape(0) && d[1] == mask.shape(1) && d[2] == mask.shape(2)) {
        value_error_from_message(
            format_message("coefficient grid {} does not match the grid {} that the mask and directions share",
                           {format_shape(grid), format_shape(mask.shape())}));
      }
    }
    check_mask_matches_grid(mask.shape(), shape);
    const ShoreBasis basis = basis_for_channels(shape[3], radial_order, zeta);

    if (directions) {
      const Shape<4>& d = directions->shape();
      if (d[0] < grid[0] || d[1] < grid[1] || d[2] < grid[2] || d[3] < 3) {
        value_error_from_message(
            format_message("directions must cover the coefficient grid with 3 components ({}), got {}",
                           {format_shape({grid[0], grid[1], grid[2], 3}), format_shape(d)}));
      }
    }

    const std::vector<Voxel> voxels = masked_voxels(mask);
    std::optional<std::vector<VoxelAxis>> axes;
    if (directions) axes = voxel_axes(*directions, voxels);

    MicrostructureOptions options;
    if (units == "um") {
      options.units = MicrostructureUnits::um;
    } else if (units == "mm") {
      options.units = MicrostructureUnits::mm;
    } else {
      value_error_from_message("units must be 'um' or 'mm', got " + tul::quoted_text(units));
    }
    if (factor) options.outlier_factor = narrow_to_float(*factor);
    options.quiet = true;

    // The computation reads only this copy of the listed voxels'
    // coefficients, never the caller's memory; voxel i of the list is row i.
    const NdArray<float, 4> coefficients = listed_coefficients(coefficients_view, voxels, basis.indices.size());
    std::vector<Voxel> rows(voxels.size());
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = Voxel{i, 0, 0};
    std::array<std::optional<NdArray<float, 3>>, std::size(kMicrostructureScalarNames)> grids;
    compute(n_threads, [&] {
      std::optional<std::span<const VoxelAxis>> axis_list;
      if (axes) axis_list = std::span<const VoxelAxis>(*axes);
      const MicrostructureMaps maps =
          microstructure_maps(basis, StridedView<float, 4>(coefficients), rows, axis_list, options);
      // Each map into a zero-filled grid of its own, the six side by side.
      tbb::parallel_for(std::size_t{0}, grids.size(), [&](std::size_t s) {
        const std::vector<float>& values = microstructure_list(maps, s);
        NdArray<float, 3> grid_values(grid);
        for (std::size_t i = 0; i < voxels.size(); ++i) grid_values(voxels[i][0], voxels[i][1], voxels[i][2]) = values[i];
        grids[s] = std::move(grid_values);
      });
      return 0;
    });

    Ref result = new_dict();
    for (std::size_t s = 0; s < grids.size(); ++s) {
      set_item(result.get(), kMicrostructureScalarNames[s], to_numpy(std::move(*grids[s])));
    }
    return result.release();
  });
}

}  // namespace orvane::py
