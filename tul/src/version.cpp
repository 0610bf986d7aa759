/*
 * Reports the library version as a string literal with static storage, which callers must not
 * free.
 */
#include "tul/version.hpp"

namespace tul {
const char* library_version() { return "0.1.0"; }
}  // namespace tul
