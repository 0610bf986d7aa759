/*
 * Builds the SHORE basis for a coefficient volume after checking ζ and then the channel count, and
 * checks a mask against that volume's grid. Each refusal raises ValueError; only the first three
 * axes of the coefficient shape are compared with the mask.
 */
#include "models/shore_basis_argument.hpp"

#include <optional>
#include <string>

#include "core/format.hpp"
#include "core/internal_failure.hpp"
#include "frame/errors.hpp"

namespace orvane::py {

ShoreBasis basis_for_channels(std::size_t channels, std::uint32_t radial_order, double zeta) {
  if (auto refusal = check_shore_zeta(zeta)) value_error_from_message(*refusal);
  // A radial order whose count cannot be represented gives nullopt, which never equals the channel
  // count, so it is refused as well.
  if (shore_coefficient_count(radial_order) != std::optional<std::size_t>(channels)) {
    value_error_from_message(format_message("coefficients have {} channels but a radial-order-{} SHORE basis has {}",
                                            {std::to_string(channels), std::to_string(radial_order),
                                             shore_coefficient_count_text(radial_order)}));
  }
  ShoreBasis basis = shore_basis_new(radial_order, zeta);
  // Checks that the enumerated basis agrees with the closed-form count already matched above.
  require(basis.size() == channels, "SHORE coefficient count disagrees with its closed form");
  return basis;
}

void check_mask_matches_grid(const Shape<3>& mask, const Shape<4>& coefficients) {
  if (mask[0] != coefficients[0] || mask[1] != coefficients[1] || mask[2] != coefficients[2]) {
    value_error_from_message("mask does not match the coefficient grid");
  }
}

}  // namespace orvane::py
