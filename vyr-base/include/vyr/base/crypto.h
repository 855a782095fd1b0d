// Thin wrappers over Nettle and the OS random source. Nothing here is a
// primitive of our own.
#pragma once

#include <array>
#include <cstdint>

#include "vyr/base/bytes.h"

namespace vyr::crypto {

using Digest32 = std::array<std::uint8_t, 32>;
using Digest64 = std::array<std::uint8_t, 64>;
using Digest20 = std::array<std::uint8_t, 20>;

Digest20 sha1(ByteView data);
Digest32 sha256(ByteView data);
Digest64 sha512(ByteView data);

// Incremental SHA-256 for inputs assembled from several pieces.
class Sha256 {
 public:
  Sha256();
  Sha256& update(ByteView data);
  Sha256& update(std::string_view text) { return update(as_bytes(text)); }
  Digest32 finish();

 private:
  alignas(8) std::uint8_t ctx_[128];
};

Digest20 hmac_sha1(ByteView key, ByteView data);
Digest32 hmac_sha256(ByteView key, ByteView data);

// Incremental HMAC-SHA-256 (keys of any length).
class HmacSha256 {
 public:
  explicit HmacSha256(ByteView key);
  HmacSha256& update(ByteView data);
  HmacSha256& update(std::string_view text) { return update(as_bytes(text)); }
  // A length-prefixed field, as put_field writes it.
  HmacSha256& update_field(ByteView data);
  HmacSha256& update_field(std::string_view text) { return update_field(as_bytes(text)); }
  Digest32 finish();

 private:
  alignas(8) std::uint8_t ctx_[512];
};

// HKDF-SHA-256 (RFC 5869). An empty salt means no salt (HashLen zero bytes).
// length is at most 255 * 32.
Bytes hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);

// Constant-time equality; views of different lengths are unequal (the length
// itself is not secret).
bool ct_equal(ByteView a, ByteView b);

// Bytes from the operating system's random source; a failure of the source
// is fatal.
void random_bytes(std::span<std::uint8_t> out);
template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> a;
  random_bytes(a);
  return a;
}

// Standard base64 with padding.
std::string base64_encode(ByteView data);

// Overwrites memory that held a secret so that the compiler cannot drop it.
void wipe(std::span<std::uint8_t> secret);

}  // namespace vyr::crypto
