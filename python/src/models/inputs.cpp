// The bodies of the module frame's own functions: `version` and
// `affine_rotation`.
#include <cmath>

#include "frame/affine.hpp"
#include "frame/arguments.hpp"
#include "frame/results.hpp"
#include "models/entries.hpp"
#include "module/function_table.hpp"

namespace orvane::py {

PyObject* version_entry(PyObject*, PyObject*) {
  return call_guarded([] { return new_str("0.1.0").release(); });
}

PyObject* affine_rotation_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments arguments(function_spec(Function::affine_rotation), args, kwargs);
    const Affine a = extract_affine(arguments.array<double, 2>("affine"));
    NdArray<double, 2> rotation({3, 3});
    for (std::size_t j = 0; j < 3; ++j) {
      const double s = (a[0][j] * a[0][j] + a[1][j] * a[1][j]) + a[2][j] * a[2][j];
      // A zero or NaN column gets factor 0 (a NaN element stays NaN).
      const double factor = s > 0.0 ? 1.0 / std::sqrt(s) : 0.0;
      for (std::size_t i = 0; i < 3; ++i) rotation(i, j) = a[i][j] * factor;
    }
    return to_numpy(std::move(rotation)).release();
  });
}

}  // namespace orvane::py
