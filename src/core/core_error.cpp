#include "core/core_error.hpp"

namespace orvane {

CoreError CoreError::io(std::error_code code, std::string detail) {
  // The I/O error's own text is the operating system's message, optionally
  // followed by what the failed operation was applied to.
  std::string text = code.message();
  if (!detail.empty()) text += ": " + detail;
  return CoreError(Kind::Io, std::move(text), code);
}

CoreError CoreError::dimension(std::string message) {
  return CoreError(Kind::Dimension, std::move(message));
}

CoreError CoreError::other(std::string message) { return CoreError(Kind::Other, std::move(message)); }

std::string CoreError::display() const {
  switch (kind_) {
    case Kind::Io:
      return "I/O error: " + message_;
    case Kind::Dimension:
      return "dimension mismatch: " + message_;
    case Kind::Other:
      break;
  }
  return message_;
}

}  // namespace orvane
