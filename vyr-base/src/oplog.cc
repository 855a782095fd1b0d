/*
 * Writes operator log lines to stderr with control bytes escaped, one line per call, under a
 * shared mutex. While the tap is open, it also keeps a copy of each line without its newline.
 */
#include "vyr/base/oplog.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "oplog_tap.h"

namespace vyr::oplog {

namespace {

// A function-local static is built on first use, so any caller finds the mutex ready.
std::mutex& log_mutex() {
  static std::mutex mu;
  return mu;
}
std::vector<std::string>* captured = nullptr;  // guarded by log_mutex()

}  // namespace

void line(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 1);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // A newline becomes \x0a and DEL becomes \x7f, so each call yields exactly one physical line.
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  out += '\n';
  std::lock_guard lock(log_mutex());
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
  if (captured) captured->emplace_back(out, 0, out.size() - 1);
}

namespace tap {

void open() {
  std::lock_guard lock(log_mutex());
  if (!captured) captured = new std::vector<std::string>();
}

void close() {
  std::lock_guard lock(log_mutex());
  delete captured;
  captured = nullptr;
}

std::vector<std::string> lines() {
  std::lock_guard lock(log_mutex());
  return captured ? *captured : std::vector<std::string>{};
}

}  // namespace tap

}  // namespace vyr::oplog
