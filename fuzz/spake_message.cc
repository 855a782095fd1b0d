// The joiner's SPAKE2 message as the responder's step reads it. The
// program checks the outcome against the message's form: "invalid length"
// unless it has 33 bytes, then "bad side" unless it opens with 0x41, then
// "corrupt message" unless the rest is a valid element of the prime-order
// group (libsodium's test) other than the responder's blinding w*M, whose
// removal leaves the identity. An accepted message gives a 33-byte reply
// opening with 0x42 and the reply's confirmation tag; the joiner's tag
// from the same session key confirms, a tag with one bit flipped does not.
#include <sodium.h>

#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "vyr/net/pairing/spake.h"

namespace {

using namespace vyr;
using transcript::PairingContext;
using transcript::PairingRole;

constexpr std::string_view kPassword = "042917";

PairingContext context() {
  identity::Key32 a{}, b{};
  a.fill(1);
  b.fill(2);
  return PairingContext{to_bytes("home"), 2, 57000000,
                        identity::NodeIdentity::from_secret_bytes(a).public_key(),
                        identity::NodeIdentity::from_secret_bytes(b).public_key()};
}

// The element side A's blinding cancels to the identity at the responder.
std::array<std::uint8_t, 32> responder_mask() {
  auto w = spake::password_scalar(as_bytes(kPassword));
  auto m = parse_hex(spake::kPointMHex);
  std::array<std::uint8_t, 32> mask{};
  FUZZ_CHECK(crypto_scalarmult_ed25519_noclamp(mask.data(), w.data(), m->data()) == 0);
  return mask;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = sodium_init() >= 0;
  static const auto mask = responder_mask();
  FUZZ_CHECK(ready);
  const ByteView msg = fuzz::bytes_of(data, size);

  std::string expected_error;
  if (size != spake::kMessageLen)
    expected_error = "invalid length";
  else if (data[0] != spake::kSideA)
    expected_error = "bad side";
  else if (crypto_core_ed25519_is_valid_point(data + 1) != 1 || std::equal(mask.begin(), mask.end(), data + 1))
    expected_error = "corrupt message";

  auto state = spake::spake_respond(context(), kPassword, msg);
  if (!state) {
    FUZZ_CHECK(state.error() == spake::SpakeError::handshake(expected_error));
    return 0;
  }
  FUZZ_CHECK(expected_error.empty());
  FUZZ_CHECK(state->session_key.size() == 32);
  FUZZ_CHECK(state->initiator_msg == Bytes(msg.begin(), msg.end()));
  FUZZ_CHECK(state->responder_msg.size() == spake::kMessageLen && state->responder_msg[0] == spake::kSideB);
  FUZZ_CHECK(state->tag == transcript::confirmation_tag(state->context, state->session_key, PairingRole::Responder,
                                                        msg, state->responder_msg));

  transcript::Tag joiner_tag = transcript::confirmation_tag(state->context, state->session_key,
                                                            PairingRole::Initiator, msg, state->responder_msg);
  spake::ResponderSpake copy(state->context);
  copy.session_key = state->session_key;
  copy.initiator_msg = state->initiator_msg;
  copy.responder_msg = state->responder_msg;
  copy.tag = state->tag;
  auto confirmed = spake::verify_initiator_tag(std::move(*state), joiner_tag);
  FUZZ_CHECK(confirmed.has_value() && confirmed->joiner == context().initiator);
  joiner_tag[size % joiner_tag.size()] ^= 1;
  auto refused = spake::verify_initiator_tag(std::move(copy), joiner_tag);
  FUZZ_CHECK(!refused && refused.error() == spake::SpakeError::confirmation_failed());
  return 0;
}
