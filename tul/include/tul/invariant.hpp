#pragma once
// Broken internal invariants of the container library. They end only the
// current call: the module frame reports any escaping exception as its
// internal-failure exception.
#include <stdexcept>
#include <string>

namespace tul {

class InvariantFailure : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Checked in every build type.
inline void require(bool condition, const char* what) {
  if (!condition) throw InvariantFailure(what);
}
inline void require(bool condition, const std::string& what) {
  if (!condition) throw InvariantFailure(what);
}

}  // namespace tul
