// Byte buffers, big-endian integers, length-prefixed fields and hex text:
// the building blocks of every wire format of the system.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vyr {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Well-formed UTF-8: no overlong forms, surrogates or code points beyond
// U+10FFFF.
bool is_valid_utf8(std::string_view text);

void put_u32_be(Bytes& out, std::uint32_t v);
void put_u64_be(Bytes& out, std::uint64_t v);
void put_bytes(Bytes& out, ByteView b);
// A variable field: its byte count as u32 big-endian, then the bytes. The
// caller keeps fields below 4 GiB.
void put_field(Bytes& out, ByteView b);
inline void put_field(Bytes& out, std::string_view s) { put_field(out, as_bytes(s)); }

std::uint32_t get_u32_be(const std::uint8_t* p);
std::uint64_t get_u64_be(const std::uint8_t* p);
std::array<std::uint8_t, 4> u32_be(std::uint32_t v);
std::array<std::uint8_t, 8> u64_be(std::uint64_t v);

// Reads a byte view front to back. Every read checks the remaining length
// first and never reserves memory from a count the input claims.
class ByteReader {
 public:
  explicit ByteReader(ByteView data) : data_(data) {}
  std::optional<std::uint8_t> u8();
  std::optional<std::uint32_t> u32();
  std::optional<std::uint64_t> u64();
  // The next n bytes, as a view into the input.
  std::optional<ByteView> take(std::size_t n);
  // The next N bytes, copied.
  template <std::size_t N>
  std::optional<std::array<std::uint8_t, N>> array() {
    auto b = take(N);
    if (!b) return std::nullopt;
    std::array<std::uint8_t, N> out;
    std::copy(b->begin(), b->end(), out.begin());
    return out;
  }
  // A length-prefixed field (u32 count, then that many bytes). A failed
  // read consumes nothing.
  std::optional<ByteView> field();
  // A length-prefixed field whose bytes are valid UTF-8.
  std::optional<std::string_view> text();
  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }
  bool empty() const { return remaining() == 0; }
  ByteView rest() const { return data_.subspan(pos_); }

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

// Lower-case hex text of the bytes, two characters per byte.
std::string hex_lower(ByteView b);
// Hex text (either case) of exactly 2*n characters into bytes; none otherwise.
std::optional<Bytes> parse_hex(std::string_view text);

}  // namespace vyr
