#pragma once
// The sizes a SHORE fit request implies, checked before anything is built:
// coefficients per voxel, the coefficient volume, the design and solver
// matrices, and the per-voxel weight path of the path strategies.
#include <array>
#include <cstddef>

#include "core/core_error.hpp"
#include "core/result.hpp"
#include "shore/shore_fit.hpp"

namespace orvane {

// Fails (kind `Other`) when a size of the request cannot be expressed;
// throws `AllocationRefused` when the fit's largest buffers cannot be
// reserved. `data_shape` is the series' (X, Y, Z, N).
CoreResult<Ok> check_shore_fit_request(const ShoreFitOptions& options, const std::array<std::size_t, 4>& data_shape);

}  // namespace orvane
