// The epoch file. Its text is not canonical (white space, a '+', leading
// zeros); the program checks the reading against a second reading of its
// own: UTF-8, Unicode white space trimmed at both ends, then an optional
// '+' and decimal digits of at most u64 range; anything else reads as 0.
// The decimal text of a read value, with white space or a '+' around it,
// reads back to the value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "vyr/base/bytes.h"
#include "vyr/store/perch.h"

namespace {

using vyr::perch::EpochFile;

// Unicode's White_Space property.
bool is_space(char32_t c) {
  static constexpr char32_t kSpaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                         0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                         0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                         0x2029, 0x202F, 0x205F, 0x3000};
  return std::find(std::begin(kSpaces), std::end(kSpaces), c) != std::end(kSpaces);
}

// Code points of valid UTF-8, each with the byte length of its sequence.
std::vector<std::pair<char32_t, std::size_t>> code_points(std::string_view s) {
  std::vector<std::pair<char32_t, std::size_t>> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : b & (0x3F >> (len - 1));
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.emplace_back(c, len);
    i += len;
  }
  return out;
}

std::uint64_t expected_epoch(std::string_view text) {
  if (!vyr::is_valid_utf8(text)) return 0;
  const auto cps = code_points(text);
  std::size_t b = 0, e = cps.size(), from = 0, to = text.size();
  while (b < e && is_space(cps[b].first)) from += cps[b++].second;
  while (e > b && is_space(cps[e - 1].first)) to -= cps[--e].second;
  std::string_view number = text.substr(from, to - from);
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty() || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  while (number.size() > 1 && number.front() == '0') number.remove_prefix(1);
  constexpr std::string_view kMax = "18446744073709551615";
  if (number.size() > kMax.size() || (number.size() == kMax.size() && number > kMax)) return 0;
  return std::stoull(std::string(number));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const std::uint64_t epoch = EpochFile::parse(text);
  FUZZ_CHECK(epoch == expected_epoch(text));
  const std::string decimal = std::to_string(epoch);
  FUZZ_CHECK(EpochFile::parse(decimal) == epoch);
  FUZZ_CHECK(EpochFile::parse("\u3000+" + decimal + "\r\n") == epoch);
  return 0;
}
