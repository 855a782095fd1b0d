/*
 * Writes one log line to stderr. Control bytes are escaped as \xNN, so a message can never split
 * into several lines. A static mutex keeps lines from concurrent callers from interleaving.
 */
#include "vyr/daemon/oplog.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace vyr::oplog {

void line(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 1);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // A tab (0x09) becomes "\x09", and DEL becomes "\x7f". Bytes from 0x80 up pass unchanged, so
    // UTF-8 text survives.
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  out += '\n';
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace vyr::oplog
