#pragma once
// A value or an error: the way every operation of the core reports failure.
// The core shares the container library's result type.
#include "core/internal_failure.hpp"
#include "tul/result.hpp"

namespace orvane {

template <class T, class E>
using Result = tul::Result<T, E>;
using tul::Ok;
using tul::Unexpected;
using tul::unexpected;

}  // namespace orvane
