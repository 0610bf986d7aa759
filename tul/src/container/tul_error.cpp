/*
 * Builds I/O errors from a system error code, and renders any error as its kind's prefix followed
 * by its message.
 */
#include "tul/tul_error.hpp"

#include "tul/internal_failure.hpp"

namespace tul {

TulError TulError::io(std::error_code code, std::string_view detail) {
  // The code's system message comes first; a non-empty detail follows after ": ", and an empty one
  // adds no separator.
  std::string text = code.message();
  if (!detail.empty()) {
    text += ": ";
    text += detail;
  }
  return TulError(Kind::Io, std::move(text), code);
}

std::string_view tul_error_prefix(TulError::Kind kind) {
  switch (kind) {
    case TulError::Kind::Io:
      return "I/O error: ";
    case TulError::Kind::Hdf5:
      return "HDF5 error: ";
    case TulError::Kind::Zip:
      return "ZIP error: ";
    case TulError::Kind::Json:
      return "JSON error: ";
    case TulError::Kind::Format:
      return "format error: ";
    case TulError::Kind::UnsupportedDtype:
      return "unsupported dtype: ";
    case TulError::Kind::InvalidArgument:
      return "invalid argument: ";
    case TulError::Kind::FileNotFound:
      return "file not found: ";
  }
  // Reached only with a kind outside those listed.
  fail("unknown container error kind");
}

std::string TulError::display() const {
  // E.g. a Format error displays as "format error: " followed by its message.
  std::string text(tul_error_prefix(kind_));
  text += message_;
  return text;
}

}  // namespace tul
