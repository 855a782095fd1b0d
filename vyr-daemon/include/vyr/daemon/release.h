// Digest text helpers of the daemon.
#pragma once

#include <string>

#include "vyr/base/bytes.h"

namespace vyr::release {

// Lower-case hex, two characters per byte, high half first.
std::string hex_lower(ByteView bytes);
// The 64 lower-case hex characters of the bytes' SHA-256 digest.
std::string sha256_hex(ByteView bytes);

}  // namespace vyr::release
