/*
 * Gives the release code lowercase hex encoding and SHA-256 hex digests by forwarding to the base
 * helpers.
 */
#include "vyr/daemon/release.h"

#include "vyr/base/crypto.h"

namespace vyr::release {

std::string hex_lower(ByteView bytes) { return vyr::hex_lower(bytes); }

std::string sha256_hex(ByteView bytes) { return hex_lower(crypto::sha256(bytes)); }

}  // namespace vyr::release
