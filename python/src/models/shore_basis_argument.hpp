// The SHORE basis that a coefficient volume argument is read with.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shore/basis.hpp"

namespace orvane::py {

// The checks shared by the functions that read a coefficient volume: ζ,
// then the channel count; a refusal raises ValueError.
ShoreBasis basis_for_channels(std::size_t channels, std::uint32_t radial_order, double zeta);

}  // namespace orvane::py
