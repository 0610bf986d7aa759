#pragma once
// Arrays and strided views: the core uses the container library's types, so
// an array passes between the layers without a conversion.
#include "core/internal_failure.hpp"
#include "tul/array.hpp"

namespace orvane {

using tul::element_count;
using tul::NdArray;
using tul::Shape;
using tul::StridedView;
using tul::to_owned;

}  // namespace orvane
