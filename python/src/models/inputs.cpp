// The bodies of the module frame's own functions: `version` and
// `affine_rotation`.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "frame/affine.hpp"
#include "core/format.hpp"
#include "frame/arguments.hpp"
#include "frame/errors.hpp"
#include "frame/results.hpp"
#include "models/entries.hpp"
#include "module/function_table.hpp"

namespace orvane::py {

// The version is a fixed string, and the call reads no arguments.
PyObject* version_entry(PyObject*, PyObject*) {
  return call_guarded([] { return new_str("0.1.0").release(); });
}

PyObject* affine_rotation_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments arguments(function_spec(Function::affine_rotation), args, kwargs);
    const Affine a = extract_affine(arguments.array<double, 2>("affine"));
    // Every entry of the 3x3 part must be finite, since one NaN would spread through its column's
    // norm.
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::size_t j = 0; j < 3; ++j) {
        if (!std::isfinite(a[i][j])) {
          value_error_from_message("affine has a NaN or infinite value in its 3x3 part, so it has no rotation");
        }
      }
    }
    NdArray<double, 2> rotation({3, 3});
    // Each column is scaled to unit length, so the result is the 3x3 part with each column's
    // length divided out.
    for (std::size_t j = 0; j < 3; ++j) {
      double column[3] = {a[0][j], a[1][j], a[2][j]};
      const double largest = std::max({std::fabs(column[0]), std::fabs(column[1]), std::fabs(column[2])});
      if (largest == 0.0) {
        value_error_from_message(format_message(
            "affine column {} of its 3x3 part is zero, so voxel axis {} has no direction to normalise",
            {std::to_string(j), std::to_string(j)}));
      }
      double s = (column[0] * column[0] + column[1] * column[1]) + column[2] * column[2];
      // A square sum that overflows or leaves the normal range is taken of
      // the column scaled by a power of two (exact) to its largest entry.
      if (!(s >= std::numeric_limits<double>::min() && s <= std::numeric_limits<double>::max())) {
        const int exponent = std::ilogb(largest);
        // After scaling, the largest entry lies in [1, 2), so the sum lies between 1 and 12. For
        // 1e200 the exponent is 664 and the column becomes about (1.31, 0, 0).
        for (double& value : column) value = std::scalbn(value, -exponent);
        s = (column[0] * column[0] + column[1] * column[1]) + column[2] * column[2];
      }
      // An exact power-of-two scale leaves the direction unchanged, so dividing by this norm gives
      // the same unit column.
      const double factor = 1.0 / std::sqrt(s);
      for (std::size_t i = 0; i < 3; ++i) rotation(i, j) = column[i] * factor;
    }
    return to_numpy(std::move(rotation)).release();
  });
}

}  // namespace orvane::py
