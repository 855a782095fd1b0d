// Fixed node keys for the pairing tests.
#pragma once

#include "vyr/proto/identity.h"

namespace pairing_test {

inline vyr::identity::NodePublicKey key_of(std::uint8_t fill) {
  vyr::identity::Key32 secret;
  secret.fill(fill);
  return vyr::identity::NodeIdentity::from_secret_bytes(secret).public_key();
}

}  // namespace pairing_test
