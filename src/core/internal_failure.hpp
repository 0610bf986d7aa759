#pragma once
// A broken internal invariant: ends the current call only (the module frame
// turns it into the Python `InternalFailure` exception). The core shares the
// container library's type, so one failure kind crosses both.
#include <string>

#include "tul/internal_failure.hpp"

namespace orvane {

using tul::InternalFailure;

// Checked in every build type: a release build must not drop the check.
inline void require(bool condition, const char* what) { tul::require(condition, what); }
inline void require(bool condition, const std::string& what) {
  if (!condition) throw InternalFailure(what);
}

}  // namespace orvane
