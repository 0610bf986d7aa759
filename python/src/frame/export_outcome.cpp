/*
 * Turns an old export folder left behind on disk into a RuntimeWarning.
 */
#include "frame/export_outcome.hpp"

#include "frame/errors.hpp"

namespace orvane::py {

void warn_of_leftovers(const Placed& placed) {
  if (placed.left_behind) warn(PyExc_RuntimeWarning, left_behind_warning(*placed.left_behind));
}

}  // namespace orvane::py
