/*
 * Copies a 4x4 float64 view element by element into a fixed Affine array, and raises a ValueError
 * naming the shape for any other shape.
 */
#include "frame/affine.hpp"

#include "core/format.hpp"
#include "frame/errors.hpp"

namespace orvane::py {

Affine extract_affine(const StridedView<double, 2>& view) {
  if (view.shape(0) != 4 || view.shape(1) != 4) {
    value_error_from_message("affine must be 4x4, got " + format_shape(view.shape()));
  }
  Affine a;
  for (std::size_t r = 0; r < 4; ++r) {
    for (std::size_t c = 0; c < 4; ++c) a[r][c] = view(r, c);
  }
  return a;
}

}  // namespace orvane::py
