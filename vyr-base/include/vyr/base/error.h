// Errors as values: the I/O error that most operations return, and the
// fatal stop for conditions that cannot occur.
#pragma once

#include <cstdint>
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

// The typed failure under an error that reaches its caller as a text: its
// kind where it was known (that layer's label, such as the QUIC layer's
// "Handshake" or the net host's "Bound"), that layer's own text (empty when
// the error's message says it all) and the peer's application code where
// one came. Callers still show the message; a log or a test can tell
// failures apart by this.
struct ErrorCause {
  std::string kind;
  std::string message;
  std::optional<std::uint64_t> code;
  bool operator==(const ErrorCause&) const = default;
};

struct IoError {
  ErrorKind kind = ErrorKind::Other;
  std::optional<int> os_code;  // errno (or a platform code) when the OS reported one
  std::string message;
  std::optional<ErrorCause> cause;  // for an error that a lower layer typed

  // An error of kind Other carrying a text, and the failure underneath.
  static IoError other(std::string message);
  static IoError other(std::string message, ErrorCause cause);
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
