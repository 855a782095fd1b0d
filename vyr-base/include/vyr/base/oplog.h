// Operator log lines on standard error: one whole line per call, never
// interleaved with lines of other threads.
#pragma once

#include <string_view>

namespace vyr::oplog {

// Writes the line and a line feed. Control characters inside the line (a
// peer-chosen label, say) are shown as \xNN so that no text can start a
// line of its own.
void line(std::string_view text);

}  // namespace vyr::oplog
