/*
 * The tap is open for the capture's whole lifetime, and each read takes a fresh snapshot of every
 * captured line.
 */
#include "vyr/testing/log_capture.h"

#include "oplog_tap.h"

namespace vyr::testing {

LogCapture::LogCapture() { oplog::tap::open(); }

LogCapture::~LogCapture() { oplog::tap::close(); }

std::vector<std::string> LogCapture::lines() const { return oplog::tap::lines(); }

std::vector<std::string> LogCapture::with_prefix(std::string_view prefix) const {
  std::vector<std::string> out;
  // The match is case-sensitive, and the original order of the lines is kept.
  for (auto& l : lines())
    if (l.starts_with(prefix)) out.push_back(l);
  return out;
}

}  // namespace vyr::testing
