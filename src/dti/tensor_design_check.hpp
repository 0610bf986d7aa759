#pragma once
// Whether a gradient table can determine a diffusion tensor at all. The
// tensor fit has 7 unknowns (ln S0 and the 6 components), so its design
// must have 7 independent columns: a b=0 volume or a second b-value besides
// 6 directions on distinct axes that lie neither in one plane nor on one
// cone through the origin. A table short of that still solves (the normal
// matrix is nudged, or rounding leaves it barely positive definite), and
// gives tensors that mean nothing, many of them reported converged.
#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "inputs/gradient_table.hpp"

namespace orvane {

// The least ratio of the design's smallest singular value to its largest
// that determines a tensor. Sound schemes sit at 0.04 or above (6 classic
// directions and one b=0: 0.16); a table that cannot determine a tensor
// sits at 0 up to rounding, and one written to a few decimals of such a
// table (a cone rounded to 3 decimals: about 2e-4) well below this.
inline constexpr double kMinTensorDesignRatio = 1e-3;

// The smallest singular value over the largest of the 7-column tensor design
// of the volumes (b-value b, direction g, as settle_gradients reads them:
// b·|g|² and g/|g|), each b in units of the largest one, so that the ratio
// does not depend on the b-values' scale:
//   [1, b·gx², b·gy², b·gz², 2b·gx·gy, 2b·gx·gz, 2b·gy·gz].
// 0 with fewer than 7 volumes, or where no b-value is above 0.
double tensor_design_ratio(std::span<const double> bvals, std::span<const Vec3> bvecs);

// The refusal of a settled table (settle_gradients) whose design ratio is
// below kMinTensorDesignRatio, saying why; nothing for a table that
// determines a tensor.
std::optional<std::string> undetermined_tensor_refusal(const GradientTable& table);

}  // namespace orvane
