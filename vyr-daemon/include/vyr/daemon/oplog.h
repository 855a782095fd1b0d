// Operator log lines on standard error: one whole line per call, never
// interleaved with lines of other threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vyr::oplog {

// Writes the line and a line feed. Control characters inside the line (a
// peer-chosen label, say) are shown as \xNN so that no text can start a
// line of its own.
void line(std::string_view text);

// While one exists, every line written is also kept here (tests read the
// lines of concurrent tasks as they come).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<std::string> lines() const;
  // The lines that start with the prefix.
  std::vector<std::string> with_prefix(std::string_view prefix) const;
};

}  // namespace vyr::oplog
