#pragma once
// A response as Python sees it: (coeffs (shells, coefficients), lmax).
#include "frame/ref.hpp"
#include "multitissue/response.hpp"

namespace orvane::py {

Ref response_to_tuple(const ResponseFunction& response);

}  // namespace orvane::py
