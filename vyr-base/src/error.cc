/*
 * Names error kinds, builds IoError values from a message or from an OS error number, and provides
 * fatal, which reports a message and aborts. An OS error keeps its number in os_code, takes its
 * kind from a fixed errno table, and gets a message made of the system text followed by the
 * number.
 */
#include "vyr/base/error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vyr {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Other: return "Other";
    case ErrorKind::InvalidData: return "InvalidData";
    case ErrorKind::InvalidInput: return "InvalidInput";
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::PermissionDenied: return "PermissionDenied";
    case ErrorKind::AlreadyExists: return "AlreadyExists";
    case ErrorKind::TimedOut: return "TimedOut";
    case ErrorKind::UnexpectedEof: return "UnexpectedEof";
    case ErrorKind::Interrupted: return "Interrupted";
  }
  // Reached only for a value outside the listed enumerators.
  return "Other";
}

IoError IoError::other(std::string message) { return of(ErrorKind::Other, std::move(message)); }

IoError IoError::other(std::string message, ErrorCause cause) {
  IoError e = other(std::move(message));
  e.cause = std::move(cause);
  return e;
}

IoError IoError::of(ErrorKind kind, std::string message) {
  IoError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

static ErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT: return ErrorKind::NotFound;
    case EACCES:
    case EPERM: return ErrorKind::PermissionDenied;
    case EEXIST: return ErrorKind::AlreadyExists;
    case ETIMEDOUT:
    // EAGAIN counts as a timeout, just as ETIMEDOUT does.
    case EAGAIN: return ErrorKind::TimedOut;
    case EINVAL: return ErrorKind::InvalidInput;
    case EINTR: return ErrorKind::Interrupted;
    default: return ErrorKind::Other;
  }
}

IoError IoError::from_os(int code) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  IoError e;
  e.kind = kind_of_errno(code);
  e.os_code = code;
  // Example: ENOENT gives kind NotFound and, on Linux, a message ending in "(os error 2)".
  e.message = std::string(text) + " (os error " + std::to_string(code) + ")";
  return e;
}

// errno is read at once, so this must be called before any other call can change it.
IoError IoError::last_os_error() { return from_os(errno); }

void fatal(std::string_view message) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  // abort does not flush stdio streams, so this flush is what gets the message out first.
  std::fflush(stderr);
  std::abort();
}

}  // namespace vyr
