// The operator log's tap: while it is open, every line written is also kept
// (the test toolkit's log capture reads the lines of concurrent tasks).
#pragma once

#include <string>
#include <vector>

namespace vyr::oplog::tap {

// Starts keeping lines, unless already keeping them.
void open();
// Stops keeping lines and drops those kept.
void close();
// The lines kept so far, oldest first.
std::vector<std::string> lines();

}  // namespace vyr::oplog::tap
