// Errors as values: the I/O error that most operations return, and the
// fatal stop for conditions that cannot occur.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vyr {

enum class ErrorKind {
  Other,
  InvalidData,
  InvalidInput,
  NotFound,
  PermissionDenied,
  AlreadyExists,
  TimedOut,
  UnexpectedEof,
  Interrupted,
};

// The name of a kind, as shown in diagnostics ("NotFound").
std::string_view kind_name(ErrorKind kind);

struct IoError {
  ErrorKind kind = ErrorKind::Other;
  std::optional<int> os_code;  // errno (or a platform code) when the OS reported one
  std::string message;

  // An error of kind Other carrying a text.
  static IoError other(std::string message);
  static IoError of(ErrorKind kind, std::string message);
  // An error reported by the OS; the message is strerror's text and the code.
  static IoError from_os(int code);
  // The error of the last failed call (errno).
  static IoError last_os_error();

  // The display text: the message, e.g. "No such file or directory (os error 2)".
  const std::string& display() const { return message; }
};

template <class T>
using IoResult = std::expected<T, IoError>;
using IoStatus = std::expected<void, IoError>;

// Writes the message to standard error and aborts: the form of every
// condition that cannot occur.
[[noreturn]] void fatal(std::string_view message);

}  // namespace vyr
