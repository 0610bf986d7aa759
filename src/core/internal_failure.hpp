#pragma once
// A broken internal invariant: ends the current call only (the module frame
// turns it into the Python `InternalFailure` exception). The core shares the
// container library's type, so one failure kind crosses both.
#include "tul/internal_failure.hpp"

namespace orvane {

using tul::InternalFailure;
using tul::require;

}  // namespace orvane
