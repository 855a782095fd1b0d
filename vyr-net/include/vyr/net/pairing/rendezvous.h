// The rendezvous key: the meeting point that a joiner and the members of a
// subnet derive alike from the subnet name and the TOTP step.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vyr::rendezvous {

using Key = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kRendezvousLabel = "vyr-core/pairing/rendezvous/v1";
static_assert(kRendezvousLabel.size() == 30);

// SHA-256 of the label, the name's UTF-8 byte length (u32 big-endian), the
// name and the step (u64 big-endian).
Key rendezvous_key(std::string_view subnet, std::uint64_t step);

}  // namespace vyr::rendezvous
