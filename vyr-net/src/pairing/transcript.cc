/*
 * Builds the SPAKE identities and the key-confirmation tags for a pairing. Both bind the role
 * name, subnet, epoch, step and both node keys. The tag also binds both SPAKE messages, under
 * HMAC-SHA256 keyed by the session key.
 */
#include "vyr/net/pairing/transcript.h"

namespace vyr::transcript {

std::string_view role_name(PairingRole role) {
  return role == PairingRole::Initiator ? kInitiatorName : kResponderName;
}

Bytes transcript_id(const PairingContext& ctx, PairingRole role) {
  Bytes out;
  put_bytes(out, as_bytes(kIdentityLabel));
  put_field(out, as_bytes(role_name(role)));
  put_field(out, ctx.subnet);
  put_field(out, u64_be(ctx.epoch));
  put_field(out, u64_be(ctx.step));
  put_field(out, ctx.initiator.to_bytes());
  put_field(out, ctx.responder.to_bytes());
  return out;
}

// Initiator and responder tags differ only in the role name, so a tag one side sends cannot be
// passed off as the other side's.
Tag confirmation_tag(const PairingContext& ctx, ByteView session_key, PairingRole role,
                     ByteView initiator_msg, ByteView responder_msg) {
  crypto::HmacSha256 mac(session_key);
  mac.update(kConfirmLabel);
  mac.update(role_name(role));
  mac.update_field(initiator_msg);
  mac.update_field(responder_msg);
  mac.update_field(ctx.subnet);
  mac.update(u64_be(ctx.epoch));
  mac.update(u64_be(ctx.step));
  mac.update(ctx.initiator.to_bytes());
  mac.update(ctx.responder.to_bytes());
  return mac.finish();
}

bool verify_confirmation(const PairingContext& ctx, ByteView session_key, PairingRole role,
                         ByteView initiator_msg, ByteView responder_msg, ByteView received) {
  // The expected tag is recomputed from the same inputs and compared with ct_equal.
  Tag expected = confirmation_tag(ctx, session_key, role, initiator_msg, responder_msg);
  return crypto::ct_equal(expected, received);
}

}  // namespace vyr::transcript
