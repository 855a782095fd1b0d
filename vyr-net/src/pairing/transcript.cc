#include "vyr/net/pairing/transcript.h"

namespace vyr::transcript {
namespace {

std::array<std::uint8_t, 8> u64_be(std::uint64_t v) {
  std::array<std::uint8_t, 8> out;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  return out;
}

}  // namespace

std::string_view role_name(PairingRole role) {
  return role == PairingRole::Initiator ? kInitiatorName : kResponderName;
}

void append_length_prefixed(Bytes& out, ByteView bytes) { put_field(out, bytes); }

void mac_length_prefixed(crypto::HmacSha256& mac, ByteView bytes) {
  auto len = u32_be(static_cast<std::uint32_t>(bytes.size()));
  mac.update(len);
  mac.update(bytes);
}

Bytes transcript_id(const PairingContext& ctx, PairingRole role) {
  Bytes out;
  put_bytes(out, as_bytes(kIdentityLabel));
  append_length_prefixed(out, as_bytes(role_name(role)));
  append_length_prefixed(out, ctx.subnet);
  append_length_prefixed(out, u64_be(ctx.epoch));
  append_length_prefixed(out, u64_be(ctx.step));
  append_length_prefixed(out, ctx.initiator.to_bytes());
  append_length_prefixed(out, ctx.responder.to_bytes());
  return out;
}

Tag confirmation_tag(const PairingContext& ctx, ByteView session_key, PairingRole role,
                     ByteView initiator_msg, ByteView responder_msg) {
  crypto::HmacSha256 mac(session_key);
  mac.update(kConfirmLabel);
  mac.update(role_name(role));
  mac_length_prefixed(mac, initiator_msg);
  mac_length_prefixed(mac, responder_msg);
  mac_length_prefixed(mac, ctx.subnet);
  mac.update(u64_be(ctx.epoch));
  mac.update(u64_be(ctx.step));
  mac.update(ctx.initiator.to_bytes());
  mac.update(ctx.responder.to_bytes());
  return mac.finish();
}

bool verify_confirmation(const PairingContext& ctx, ByteView session_key, PairingRole role,
                         ByteView initiator_msg, ByteView responder_msg, ByteView received) {
  Tag expected = confirmation_tag(ctx, session_key, role, initiator_msg, responder_msg);
  return crypto::ct_equal(expected, received);
}

}  // namespace vyr::transcript
