// TOTP as the pairing ceremony uses it: RFC 6238 with HMAC-SHA-1, time
// origin 0 and 30-second steps, on top of RFC 4226's HOTP.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vyr::totp {

inline constexpr std::size_t TOTP_SEED_LEN = 20;
using Seed = std::array<std::uint8_t, TOTP_SEED_LEN>;

inline constexpr std::uint64_t kStepSecs = 30;

// Unix seconds to the 30-second step.
constexpr std::uint64_t step(std::uint64_t unix_secs) { return unix_secs / kStepSecs; }

// The two steps are at most one apart (either way).
constexpr bool step_within_window(std::uint64_t a, std::uint64_t b) {
  return (a > b ? a - b : b - a) <= 1;
}

// RFC 4226 HOTP value with the given number of digits (at most 9).
std::uint32_t hotp_code(Seed seed, std::uint64_t counter, std::uint32_t digits);

}  // namespace vyr::totp
