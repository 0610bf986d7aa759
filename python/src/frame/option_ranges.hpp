#pragma once
// The range of every numeric option of the module's functions, and the one
// check of them that every body runs after its last argument conversion (in
// a function given b-values, right after their check) and before any other
// work.
//
// A value outside its option's range is refused with the ValueError
// "{option} must {requirement}, got {value}" ("tol must be a finite number
// ≥ 0, got NaN", "alpha_ratio must lie in (0, 1), got 1"). NaN lies in no
// range. An option that had a check of its own before this table keeps that
// check's message for the values it refused ("ss3t: bzero_pct must be > 0,
// got 0"); the table's range refuses the rest.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/arguments.hpp"

namespace orvane::py {

// An interval of the real line; an infinite end that is closed admits that
// infinity, an open one only finite numbers.
struct OptionInterval {
  double low = 0.0;
  bool low_open = false;
  double high = 0.0;
  bool high_open = false;
  bool contains(double value) const;
};

// A check an option had before the table, kept with its message: `message`
// holds one "{}" for the value, or none.
struct KeptOptionCheck {
  OptionInterval interval;
  std::string message;
};

struct OptionRange {
  // The functions the row applies to, separated by spaces; empty for every
  // function with a parameter of this name.
  std::string_view functions;
  std::string_view option;
  OptionInterval range;
  std::vector<KeptOptionCheck> kept;
};

// Every row.
const std::vector<OptionRange>& option_ranges();

// The row of an option of a function, or null.
const OptionRange* option_range(std::string_view function, std::string_view option);

// The requirement of a range as messages show it: "be a finite number > 0",
// "lie in [0, 1]", "be an integer ≥ 2" (an integer option).
std::string option_requirement(const OptionInterval& range, bool integer);

// The refusal of a number the body's type cannot hold, made as it is read:
// an int below 0 or above `integer_max` for an integer option (`value` the
// int as a double, ±inf beyond the doubles), or an int beyond the doubles for
// a floating-point one (`value` ±inf, `integer_max` empty); `shown` is the
// int as messages show it. The option's row refuses it with its own message
// when the value lies outside the row's range; otherwise the refusal states
// the type's bound: "max_iter must be an integer ≥ 0, got -1", "lmax must be
// an integer ≤ 4294967295, got 4294967296", "zeta must be a finite number,
// got an integer of 1025 bits".
std::string unheld_number_refusal(std::string_view function, std::string_view option, double value,
                                  const std::string& shown, std::optional<std::uint64_t> integer_max);

// The refusal of the first number the body read (in the order read) that
// lies outside its range; nothing when all lie inside. A floating-point
// option without a row is a broken invariant.
std::optional<std::string> option_ranges_refusal(const Arguments& arguments);

// Raises the refusal above as a ValueError.
void check_option_ranges(const Arguments& arguments);

}  // namespace orvane::py
