// The SHORE basis that a coefficient volume argument is read with, and
// the mask that goes with such a volume.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/array.hpp"
#include "shore/basis.hpp"

namespace orvane::py {

// The checks shared by the functions that read a coefficient volume: ζ,
// then the channel count; a refusal raises ValueError.
ShoreBasis basis_for_channels(std::size_t channels, std::uint32_t radial_order, double zeta);

// A mask of a coefficient volume covers its grid exactly: one of another
// shape (larger too) would select voxels by position in the wrong grid.
void check_mask_matches_grid(const Shape<3>& mask, const Shape<4>& coefficients);

}  // namespace orvane::py
