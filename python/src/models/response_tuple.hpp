#pragma once
// A response as Python sees it: (coeffs (shells, coefficients), lmax).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "frame/arguments.hpp"
#include "frame/ref.hpp"
#include "multitissue/response.hpp"

namespace orvane::py {

Ref response_to_tuple(const ResponseFunction& response);

// A response argument as the fits and exports read it: every row copied,
// `lmax` as given.
ResponseFunction response_of(const ResponseArgument& argument);

// The refusal of an lmax that is not the degree of a response's c > 0
// columns, or nothing. Row entry k is the zonal coefficient of degree 2k, so
// c columns hold the degrees up to 2(c - 1), and an lmax of 2(c - 1) or
// 2(c - 1) + 1 names them; any other lmax would have a fit read degrees the
// rows do not hold (as zeros) or leave some of them unread, and a text say
// a degree its rows contradict, without a word. `what` names the lmax as
// the message shows it ("wm lmax", "lmax").
std::optional<std::string> response_degree_refusal(std::string_view what, std::uint64_t columns, std::uint64_t lmax);

// Refuses a WM response whose `lmax` is not the degree of its columns (the
// refusal above, naming "{name} lmax"). An array without columns is left
// to the fit's own check of empty rows.
void check_wm_response_degree(std::string_view name, const ResponseArgument& argument);

}  // namespace orvane::py
