// Keeps the operator log's lines while it exists, so that a test reads the
// lines of concurrent tasks as they come.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vyr::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines() const;
  // The lines that start with the prefix.
  std::vector<std::string> with_prefix(std::string_view prefix) const;
};

}  // namespace vyr::testing
