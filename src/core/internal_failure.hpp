#pragma once
// A broken internal invariant: ends the current call only (the module frame
// turns it into the Python `InternalFailure` exception).
#include <stdexcept>
#include <string>

namespace orvane {

class InternalFailure : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Checked in every build type: a release build must not drop the check.
inline void require(bool condition, const char* what) {
  if (!condition) throw InternalFailure(what);
}
inline void require(bool condition, const std::string& what) {
  if (!condition) throw InternalFailure(what);
}

}  // namespace orvane
