#pragma once
// The container library's error value: a kind and the payload's own text.
// Its display text is the kind's prefix followed by that text.
#include <string>
#include <string_view>
#include <system_error>

namespace tul {

class TulError {
 public:
  enum class Kind { Io, Hdf5, Zip, Json, Format, UnsupportedDtype, InvalidArgument, FileNotFound };

  // An operating-system I/O error, optionally followed by what it was applied to.
  static TulError io(std::error_code code, std::string_view detail = {});
  static TulError hdf5(std::string message) { return TulError(Kind::Hdf5, std::move(message)); }
  static TulError zip(std::string message) { return TulError(Kind::Zip, std::move(message)); }
  static TulError json(std::string message) { return TulError(Kind::Json, std::move(message)); }
  static TulError format(std::string message) { return TulError(Kind::Format, std::move(message)); }
  static TulError unsupported_dtype(std::string message) {
    return TulError(Kind::UnsupportedDtype, std::move(message));
  }
  static TulError invalid_argument(std::string message) {
    return TulError(Kind::InvalidArgument, std::move(message));
  }
  static TulError file_not_found(std::string path) { return TulError(Kind::FileNotFound, std::move(path)); }

  Kind kind() const { return kind_; }
  // The payload's text, without the kind's prefix.
  const std::string& message() const { return message_; }
  // The operating-system error of an `Io` error; empty for the other kinds.
  std::error_code source() const { return source_; }
  // "format error: ...", "invalid argument: ..." and so on.
  std::string display() const;

  friend bool operator==(const TulError&, const TulError&) = default;

 private:
  TulError(Kind kind, std::string message, std::error_code source = {})
      : kind_(kind), message_(std::move(message)), source_(source) {}

  Kind kind_;
  std::string message_;
  std::error_code source_;
};

// "I/O error: ", "HDF5 error: ", ... : the prefix of each kind's display text.
std::string_view tul_error_prefix(TulError::Kind kind);

}  // namespace tul
