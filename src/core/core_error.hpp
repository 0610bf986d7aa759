#pragma once
// The processing core's error value.
#include <string>
#include <system_error>

#include "core/result.hpp"

namespace orvane {

class CoreError {
 public:
  enum class Kind { Io, Dimension, Other };

  static CoreError io(std::error_code code, std::string detail = {});
  static CoreError dimension(std::string message);
  static CoreError other(std::string message);

  Kind kind() const { return kind_; }
  // The wrapped operating-system error of an `Io` error; empty otherwise.
  std::error_code source() const { return source_; }
  const std::string& message() const { return message_; }
  // "I/O error: {}", "dimension mismatch: {}" or the message alone.
  std::string display() const;

 private:
  CoreError(Kind kind, std::string message, std::error_code source = {})
      : kind_(kind), message_(std::move(message)), source_(source) {}
  Kind kind_;
  std::string message_;
  std::error_code source_;
};

template <class T>
using CoreResult = Result<T, CoreError>;

}  // namespace orvane
