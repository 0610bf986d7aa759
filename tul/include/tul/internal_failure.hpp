#pragma once
// A broken internal invariant of the container library. It ends only the
// current call: the module boundary turns every std::exception it catches into
// the Python-level internal failure, so this type needs nothing from Python.
#include <stdexcept>
#include <string>

namespace tul {

class InternalFailure : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] inline void fail(const std::string& what) { throw InternalFailure(what); }

// Checked in every build type: a release build must not drop the check.
inline void require(bool condition, const char* what) {
  if (!condition) throw InternalFailure(what);
}
inline void require(bool condition, const std::string& what) {
  if (!condition) throw InternalFailure(what);
}

}  // namespace tul
