#include "vyr/base/text.h"

#include <cstdint>

namespace vyr::text {

namespace {

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Length of the white-space character at the front of s, or 0.
std::size_t space_at_front(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  if (b(0) < 0x80) return is_white_space(b(0)) ? 1 : 0;
  if (b(0) >= 0xC2 && b(0) <= 0xDF && s.size() >= 2) {
    std::uint32_t cp = ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    return is_white_space(cp) ? 2 : 0;
  }
  if (b(0) >= 0xE0 && b(0) <= 0xEF && s.size() >= 3) {
    std::uint32_t cp = ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    return is_white_space(cp) ? 3 : 0;
  }
  return 0;  // no white-space character needs four bytes
}

// Length of the white-space character at the end of s, or 0.
std::size_t space_at_back(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view tail = s.substr(s.size() - len);
    if ((static_cast<unsigned char>(tail[0]) & 0xC0) == 0x80) continue;  // not a lead byte
    return space_at_front(tail) == len ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  while (std::size_t n = space_at_front(s)) s.remove_prefix(n);
  while (std::size_t n = space_at_back(s)) s.remove_suffix(n);
  return s;
}

}  // namespace vyr::text
