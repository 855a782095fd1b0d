/*
 * Big-endian integer encoding and decoding, length-prefixed fields, a strict UTF-8 check and
 * lowercase hex conversion. The put_ functions append to a growing buffer. ByteReader walks a view
 * with a position: each read either consumes exactly what it returns or, on a short or bad read,
 * leaves the position where it was, so a caller can report or try another read without
 * resynchronizing. A field is a 4-byte big-endian length followed by that many bytes; put_field
 * writes it, and ByteReader::field and text read it back.
 */
#include "vyr/base/bytes.h"

namespace vyr {

void put_u32_be(Bytes& out, std::uint32_t v) {
  auto b = u32_be(v);
  out.insert(out.end(), b.begin(), b.end());
}

void put_u64_be(Bytes& out, std::uint64_t v) {
  auto b = u64_be(v);
  out.insert(out.end(), b.begin(), b.end());
}

void put_bytes(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

// Example: the two bytes of "hi" become 00 00 00 02 68 69.
void put_field(Bytes& out, ByteView b) {
  put_u32_be(out, static_cast<std::uint32_t>(b.size()));
  put_bytes(out, b);
}

bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size(), i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // C0 and C1 could only start overlong two-byte forms, and F5 to FF would lead past U+10FFFF,
    // so the ranges leave them out; a stray continuation byte (80 to BF) also falls to the else
    // branch.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Example: E0 80 80 decodes to 0 and is rejected as overlong, ED A0 80 gives the surrogate
    // D800, and F4 90 80 80 gives 110000, above the last code point.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::uint32_t get_u32_be(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

std::uint64_t get_u64_be(const std::uint8_t* p) {
  return (std::uint64_t{get_u32_be(p)} << 32) | get_u32_be(p + 4);
}

std::array<std::uint8_t, 4> u32_be(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

std::array<std::uint8_t, 8> u64_be(std::uint64_t v) {
  std::array<std::uint8_t, 8> out;
  // At i = 0 the shift is 56, so the most significant byte comes first.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  return out;
}

std::optional<std::uint8_t> ByteReader::u8() {
  auto b = take(1);
  if (!b) return std::nullopt;
  return (*b)[0];
}

std::optional<std::uint32_t> ByteReader::u32() {
  auto b = take(4);
  if (!b) return std::nullopt;
  return get_u32_be(b->data());
}

std::optional<std::uint64_t> ByteReader::u64() {
  auto b = take(8);
  if (!b) return std::nullopt;
  return get_u64_be(b->data());
}

std::optional<ByteView> ByteReader::take(std::size_t n) {
  if (n > remaining()) return std::nullopt;
  ByteView out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

// A length that runs past the end also rewinds over the 4-byte prefix, so a failed field consumes
// nothing.
std::optional<ByteView> ByteReader::field() {
  const std::size_t start = pos_;
  auto n = u32();
  if (!n) return std::nullopt;
  auto b = take(*n);
  if (!b) pos_ = start;
  return b;
}

std::optional<std::string_view> ByteReader::text() {
  const std::size_t start = pos_;
  auto b = field();
  if (!b) return std::nullopt;
  // Invalid UTF-8 rewinds to before the length prefix as well.
  if (!is_valid_utf8(as_text(*b))) {
    pos_ = start;
    return std::nullopt;
  }
  return as_text(*b);
}

std::string hex_lower(ByteView b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (std::uint8_t c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0x0f]);
  }
  return out;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Bytes> parse_hex(std::string_view text) {
  // An odd count can't form whole bytes. Upper- and lowercase digits are both accepted, so "0aFF"
  // gives 0A FF.
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

}  // namespace vyr
