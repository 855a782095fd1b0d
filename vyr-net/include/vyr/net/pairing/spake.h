// SPAKE2 (RFC 9382) over the edwards25519 group on libsodium's group
// operations, and the responder's step of the pairing ceremony on top of it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vyr/base/bytes.h"
#include "vyr/net/pairing/transcript.h"
#include "vyr/proto/identity.h"

namespace vyr::spake {

// RFC 9382's fixed points for edwards25519, compressed.
inline constexpr std::string_view kPointMHex =
    "d048032c6ea0b6d697ddc2e86bda85a33adac920f1bf18e1b0c6d166a5cecdaf";
inline constexpr std::string_view kPointNHex =
    "d3bfb518f44f3430f29d0c92af503865a1ed3281dc69b35dd868ba85f886c4ab";
// HKDF info of the password scalar.
inline constexpr std::string_view kPasswordInfo = "vyr-core/pair/spake2-password/v1";

inline constexpr std::uint8_t kSideA = 0x41;
inline constexpr std::uint8_t kSideB = 0x42;
inline constexpr std::size_t kMessageLen = 33;

enum class Side { A, B };

// w: HKDF-SHA-256 of the password (no salt, kPasswordInfo) to 64 bytes,
// reduced modulo the group order. The caller wipes it.
std::array<std::uint8_t, 32> password_scalar(ByteView password);

// One side of one exchange. Holds its secret scalars until finished or
// destroyed; both are wiped then.
class Party {
 public:
  // Starts a side with the password and the identities of sides A and B.
  static Party start(Side side, ByteView password, ByteView id_a, ByteView id_b);

  Party(Party&& other) noexcept;
  Party& operator=(Party&&) = delete;
  Party(const Party&) = delete;
  ~Party();

  // The outgoing message: the side marker, then the 32-byte element.
  const Bytes& message() const { return message_; }

  // The 32-byte session key from the peer's message, or one of the error
  // texts "invalid length", "bad side" and "corrupt message". Usable once.
  std::expected<Bytes, std::string> finish(ByteView peer_message);

 private:
  Party() = default;
  void wipe();

  Side side_ = Side::A;
  bool finished_ = false;
  std::array<std::uint8_t, 32> scalar_{};  // x or y
  std::array<std::uint8_t, 32> w_{};
  std::array<std::uint8_t, 32> own_element_{};
  Bytes id_a_;
  Bytes id_b_;
  Bytes message_;
};

struct SpakeError {
  enum class Kind { ConfirmationFailed, Handshake };
  Kind kind = Kind::ConfirmationFailed;
  std::string text;  // Handshake only

  static SpakeError confirmation_failed() { return {Kind::ConfirmationFailed, {}}; }
  static SpakeError handshake(std::string text) { return {Kind::Handshake, std::move(text)}; }
  std::string display() const;
  bool operator==(const SpakeError&) const = default;
};

// Between the responder's SPAKE2 step and the check of the joiner's tag.
struct ResponderSpake {
  transcript::PairingContext context;
  Bytes session_key;
  Bytes initiator_msg;
  Bytes responder_msg;
  transcript::Tag tag{};

  explicit ResponderSpake(transcript::PairingContext ctx) : context(std::move(ctx)) {}
  ResponderSpake(ResponderSpake&&) = default;
  ResponderSpake& operator=(ResponderSpake&&) = default;
  ~ResponderSpake() { crypto::wipe(session_key); }
};

struct ConfirmedSpake {
  Bytes session_key;
  identity::NodePublicKey joiner;

  ConfirmedSpake(Bytes key, identity::NodePublicKey who) : session_key(std::move(key)), joiner(who) {}
  ConfirmedSpake(ConfirmedSpake&&) = default;
  ConfirmedSpake& operator=(ConfirmedSpake&&) = default;
  ~ConfirmedSpake() { crypto::wipe(session_key); }
};

// Side B with the pairing code as password and the context's two ids.
std::expected<ResponderSpake, SpakeError> spake_respond(transcript::PairingContext context,
                                                        std::string_view password,
                                                        ByteView joiner_msg);

std::expected<ConfirmedSpake, SpakeError> verify_initiator_tag(ResponderSpake state,
                                                               ByteView joiner_tag);

}  // namespace vyr::spake
