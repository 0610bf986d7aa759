/*
 * Defines NumPy's shared API pointer here; import_numpy fills it once.
 */
#define ORVANE_NUMPY_API_DEFINITION
#include "frame/numpy_api.hpp"

namespace orvane::py {
bool import_numpy() { return _import_array() >= 0; }
}  // namespace orvane::py
