// Node identity: the Ed25519 key pair that names a node, and the text form
// of its public key.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "vyr/base/bytes.h"

namespace vyr::identity {

using Key32 = std::array<std::uint8_t, 32>;

struct IdentityError {
  enum class Kind { BadHex, BadLength, BadPublicKey };
  Kind kind;
  std::uint64_t expected = 0;  // BadLength only
  std::uint64_t got = 0;       // BadLength only

  static IdentityError bad_hex() { return {Kind::BadHex}; }
  static IdentityError bad_length(std::uint64_t expected, std::uint64_t got) {
    return {Kind::BadLength, expected, got};
  }
  static IdentityError bad_public_key() { return {Kind::BadPublicKey}; }

  // "invalid hex", "bad length: expected 32 bytes, got 31", "invalid ed25519 public key"
  std::string display() const;
  // "BadHex", "BadLength { expected: 32, got: 31 }", "BadPublicKey"
  std::string debug() const;
  bool operator==(const IdentityError&) const = default;
};

class NodePublicKey {
 public:
  // Accepts exactly the encodings of a curve point (see identity.cc); the
  // bytes are kept unchanged.
  static std::expected<NodePublicKey, IdentityError> from_bytes(const Key32& bytes);
  static std::expected<NodePublicKey, IdentityError> from_bytes(ByteView bytes);

  const Key32& to_bytes() const { return bytes_; }
  std::string to_hex() const;

  bool operator==(const NodePublicKey&) const = default;

 private:
  explicit NodePublicKey(const Key32& bytes) : bytes_(bytes) {}
  Key32 bytes_;
};

class NodeIdentity {
 public:
  // 32 bytes from the operating system's random source.
  static NodeIdentity generate();
  // RFC 8032 section 5.1.5 key derivation; every 32-byte value is accepted.
  static NodeIdentity from_secret_bytes(const Key32& secret);

  Key32 secret_bytes() const { return secret_; }
  NodePublicKey public_key() const { return public_; }

 private:
  NodeIdentity(const Key32& secret, const NodePublicKey& pub) : secret_(secret), public_(pub) {}
  Key32 secret_;
  NodePublicKey public_;
};

// Lower-case hex, two characters per byte.
std::string to_hex(ByteView bytes);

}  // namespace vyr::identity
