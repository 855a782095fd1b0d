/*
 * Runs a SPAKE2 exchange over the ed25519 group with libsodium. Party::start turns the password
 * into a scalar w, draws a random secret scalar, and builds its message: a side byte followed by
 * the secret point blinded by w times M (side A) or N (side B). Party::finish checks the peer's
 * message, removes the peer's blinding, multiplies by the secret, and hashes both identities, both
 * elements, the shared point and w into a session key. spake_respond plays side B and computes the
 * responder's confirmation tag. verify_initiator_tag releases the key only when the joiner's tag
 * matches.
 */
#include "vyr/net/pairing/spake.h"

#include <sodium.h>

#include "vyr/base/crypto.h"
#include "vyr/base/error.h"

namespace vyr::spake {
namespace {

using Element = std::array<std::uint8_t, crypto_core_ed25519_BYTES>;

// The static local runs sodium_init once per process, on the first call. A failed initialisation
// stops the process on this and every later call.
void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) fatal("libsodium failed to initialise");
}

// Decodes a built-in hex constant into a 32-byte element. Bad hex or a wrong length stops the
// process, because the constants are fixed.
Element point(std::string_view hex) {
  auto bytes = parse_hex(hex);
  Element p{};
  if (!bytes || bytes->size() != p.size()) fatal("spake: bad built-in point");
  std::copy(bytes->begin(), bytes->end(), p.begin());
  return p;
}

// Each blinding point is decoded once, on first use, and then cached for the rest of the process.
const Element& point_m() {
  static const Element p = point(kPointMHex);
  return p;
}
const Element& point_n() {
  static const Element p = point(kPointNHex);
  return p;
}

// RFC 9382's transcript: every piece behind its length as 8 little-endian bytes.
void put_le_piece(crypto::Sha256& hash, ByteView piece) {
  // Writes the length least significant byte first. For example, a 32-byte piece is preceded by
  // 0x20 and then seven zero bytes.
  std::uint8_t len[8];
  std::uint64_t n = piece.size();
  for (int i = 0; i < 8; ++i) len[i] = static_cast<std::uint8_t>(n >> (8 * i));
  hash.update(ByteView(len, 8));
  hash.update(piece);
}

}  // namespace

// HKDF-SHA256 expands the password to the non-reduced scalar width, and the result is reduced
// modulo the group order. The same password therefore gives the same 32-byte w on both sides. The
// wide buffer is wiped once it has been reduced.
std::array<std::uint8_t, 32> password_scalar(ByteView password) {
  ensure_sodium();
  Bytes wide = crypto::hkdf_sha256(password, {}, as_bytes(kPasswordInfo), crypto_core_ed25519_NONREDUCEDSCALARBYTES);
  std::array<std::uint8_t, 32> w{};
  crypto_core_ed25519_scalar_reduce(w.data(), wide.data());
  crypto::wipe(wide);
  return w;
}

Party Party::start(Side side, ByteView password, ByteView id_a, ByteView id_b) {
  ensure_sodium();
  Party p;
  p.side_ = side;
  p.id_a_.assign(id_a.begin(), id_a.end());
  p.id_b_.assign(id_b.begin(), id_b.end());

  p.w_ = password_scalar(password);

  // Side A blinds with M and side B with N. finish removes the peer's blinding using the opposite
  // point.
  const Element& blind = side == Side::A ? point_m() : point_n();
  Element base{}, mask{};
  // A random scalar is 0 or gives an identity only with negligible odds; draw again.
  for (;;) {
    crypto_core_ed25519_scalar_random(p.scalar_.data());
    if (crypto_scalarmult_ed25519_base_noclamp(base.data(), p.scalar_.data()) == 0) break;
  }
  // w is 0 only with negligible odds; libsodium then refuses the identity
  // product, and both sides leave the blinding out the same way.
  if (crypto_scalarmult_ed25519_noclamp(mask.data(), p.w_.data(), blind.data()) == 0) {
    crypto_core_ed25519_add(p.own_element_.data(), base.data(), mask.data());
  } else {
    p.own_element_ = base;
  }
  crypto::wipe(base);
  crypto::wipe(mask);
  // The message is one side byte followed by the 32-byte element. finish expects the peer's
  // message in the same layout, carrying the other side's byte.
  p.message_.reserve(kMessageLen);
  p.message_.push_back(side == Side::A ? kSideA : kSideB);
  p.message_.insert(p.message_.end(), p.own_element_.begin(), p.own_element_.end());
  return p;
}

// The fixed-size secrets are copied and then wiped from the source, so the moved-from Party keeps
// no usable scalars.
Party::Party(Party&& other) noexcept
    : side_(other.side_),
      finished_(other.finished_),
      scalar_(other.scalar_),
      w_(other.w_),
      own_element_(other.own_element_),
      id_a_(std::move(other.id_a_)),
      id_b_(std::move(other.id_b_)),
      message_(std::move(other.message_)) {
  other.wipe();
}

Party::~Party() { wipe(); }

// Only the two scalars are wiped. own_element_ and message_ stay intact, because message_ is what
// goes to the peer.
void Party::wipe() {
  crypto::wipe(scalar_);
  crypto::wipe(w_);
}

std::expected<Bytes, std::string> Party::finish(ByteView peer_message) {
  if (finished_) return std::unexpected(std::string("already finished"));
  if (peer_message.size() != kMessageLen) return std::unexpected(std::string("invalid length"));
  // The peer must carry the opposite side byte, so two parties on the same side are refused with
  // "bad side".
  std::uint8_t want = side_ == Side::A ? kSideB : kSideA;
  if (peer_message[0] != want) return std::unexpected(std::string("bad side"));
  // finished_ is set only after the length and side checks pass. From here on, any later finish
  // call fails, even if this one rejects the point.
  finished_ = true;

  Element peer{};
  std::copy(peer_message.begin() + 1, peer_message.end(), peer.begin());
  auto corrupt = [this] {
    wipe();
    return std::unexpected(std::string("corrupt message"));
  };
  // Bytes that libsodium does not accept as a valid point wipe the secrets and fail as "corrupt
  // message".
  if (crypto_core_ed25519_is_valid_point(peer.data()) != 1) return corrupt();

  // The peer blinded with the other side's point.
  const Element& peer_blind = side_ == Side::A ? point_n() : point_m();
  Element mask{}, unblinded{}, shared{};
  // This mirrors start. If w times the peer's blind point is refused, the peer also left its
  // blinding out, so its element is used unchanged.
  if (crypto_scalarmult_ed25519_noclamp(mask.data(), w_.data(), peer_blind.data()) == 0) {
    if (crypto_core_ed25519_sub(unblinded.data(), peer.data(), mask.data()) != 0) return corrupt();
  } else {
    unblinded = peer;
  }
  // Refuses an identity result (and a point outside the group).
  if (crypto_scalarmult_ed25519_noclamp(shared.data(), scalar_.data(), unblinded.data()) != 0) {
    crypto::wipe(unblinded);
    crypto::wipe(mask);
    return corrupt();
  }

  // X is always side A's element and Y is side B's. Both parties therefore hash the same bytes in
  // the same order.
  const Element& x_elem = side_ == Side::A ? own_element_ : peer;
  const Element& y_elem = side_ == Side::A ? peer : own_element_;
  crypto::Sha256 hash;
  put_le_piece(hash, id_a_);
  put_le_piece(hash, id_b_);
  put_le_piece(hash, x_elem);
  put_le_piece(hash, y_elem);
  put_le_piece(hash, shared);
  put_le_piece(hash, w_);
  // The digest is copied into the returned buffer, and every intermediate, including both scalars,
  // is wiped before returning.
  auto key = hash.finish();
  Bytes out(key.begin(), key.end());
  crypto::wipe(key);
  crypto::wipe(shared);
  crypto::wipe(unblinded);
  crypto::wipe(mask);
  wipe();
  return out;
}

std::string SpakeError::display() const {
  if (kind == Kind::ConfirmationFailed) return "key confirmation failed \u2014 pairing aborted";
  return "SPAKE2 handshake failed: " + text;
}

// The responder is always side B and the joiner side A. Both identities are derived from the one
// context, so the joiner must use the same context to reach the same key.
std::expected<ResponderSpake, SpakeError> spake_respond(transcript::PairingContext context,
                                                        std::string_view password,
                                                        ByteView joiner_msg) {
  using transcript::PairingRole;
  Bytes id_a = transcript::transcript_id(context, PairingRole::Initiator);
  Bytes id_b = transcript::transcript_id(context, PairingRole::Responder);
  Party party = Party::start(Side::B, as_bytes(password), id_a, id_b);
  auto key = party.finish(joiner_msg);
  if (!key) return std::unexpected(SpakeError::handshake(std::move(key.error())));

  ResponderSpake state(std::move(context));
  state.session_key = std::move(*key);
  state.initiator_msg.assign(joiner_msg.begin(), joiner_msg.end());
  // wipe() leaves message_ alone, so the responder's own SPAKE message is still available after
  // finish.
  state.responder_msg = party.message();
  // The responder's tag commits, under the session key, to both SPAKE messages and the whole
  // context.
  state.tag = transcript::confirmation_tag(state.context, state.session_key, PairingRole::Responder,
                                           state.initiator_msg, state.responder_msg);
  return state;
}

// The state is taken by value. On a tag mismatch the session key goes out of scope with it, and
// only the confirmation error is returned.
std::expected<ConfirmedSpake, SpakeError> verify_initiator_tag(ResponderSpake state,
                                                               ByteView joiner_tag) {
  bool ok = transcript::verify_confirmation(state.context, state.session_key,
                                            transcript::PairingRole::Initiator, state.initiator_msg,
                                            state.responder_msg, joiner_tag);
  if (!ok) return std::unexpected(SpakeError::confirmation_failed());
  // Success yields the session key together with the initiator's node key from the context.
  return ConfirmedSpake{std::move(state.session_key), state.context.initiator};
}

}  // namespace vyr::spake
