// What both sides of a pairing bind their key exchange to: the SPAKE2
// identities of joiner and responder, and the key-confirmation tags.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "vyr/base/bytes.h"
#include "vyr/base/crypto.h"
#include "vyr/proto/identity.h"

namespace vyr::transcript {

inline constexpr std::size_t TAG_LEN = 32;
using Tag = std::array<std::uint8_t, TAG_LEN>;

inline constexpr std::string_view kIdentityLabel = "vyr-core/pair/ident/v1";
inline constexpr std::string_view kConfirmLabel = "vyr-core/pair/keyconfirm/v1";
inline constexpr std::string_view kInitiatorName = "initiator";
inline constexpr std::string_view kResponderName = "responder";
static_assert(kIdentityLabel.size() == 22);
static_assert(kConfirmLabel.size() == 27);
static_assert(kInitiatorName.size() == 9 && kResponderName.size() == 9);

enum class PairingRole { Initiator, Responder };

struct PairingContext {
  Bytes subnet;
  std::uint64_t epoch = 0;
  std::uint64_t step = 0;  // the joiner's step
  identity::NodePublicKey initiator;
  identity::NodePublicKey responder;
};

std::string_view role_name(PairingRole role);

// The SPAKE2 identity of one party.
Bytes transcript_id(const PairingContext& ctx, PairingRole role);

Tag confirmation_tag(const PairingContext& ctx, ByteView session_key, PairingRole role,
                     ByteView initiator_msg, ByteView responder_msg);

// Constant-time check; a received tag of another length is unequal.
bool verify_confirmation(const PairingContext& ctx, ByteView session_key, PairingRole role,
                         ByteView initiator_msg, ByteView responder_msg, ByteView received);

}  // namespace vyr::transcript
