/*
 * Computes an HOTP code: HMAC-SHA1 over the counter as 8 big-endian bytes, 31 bits read at the
 * offset given by the last byte's low nibble, then reduced modulo 10 to the power of digits.
 */
#include "vyr/net/pairing/totp.h"

#include "vyr/base/bytes.h"
#include "vyr/base/crypto.h"
#include "vyr/base/error.h"

namespace vyr::totp {

std::uint32_t hotp_code(Seed seed, std::uint64_t counter, std::uint32_t digits) {
  // digits must be at most 9, so that the modulus fits in 32 bits.
  if (digits >= 10) fatal("hotp_code: 10 to the power of the digit count overflows 32 bits");
  Bytes message;
  put_u64_be(message, counter);
  auto digest = crypto::hmac_sha1(seed, message);
  std::size_t offset = digest[19] & 0x0f;
  std::uint32_t value = get_u32_be(digest.data() + offset) & 0x7fff'ffffu;
  std::uint32_t modulus = 1;
  for (std::uint32_t i = 0; i < digits; ++i) modulus *= 10;
  return value % modulus;
}

}  // namespace vyr::totp
