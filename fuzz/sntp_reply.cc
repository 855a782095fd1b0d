// The SNTP reply: Unix seconds from the transmit timestamp's seconds
// (bytes 40..43, big-endian, from 1900), absent for fewer than 44 bytes, a
// reply without a time (leap indicator 3, a mode other than 4, stratum 0 or
// above 15) or a time before 1970. Nothing else of the reply counts, so the
// program checks the reading against that rule and against the same reply
// with every other byte changed.
#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "vyr/net/pairing/ntp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vyr::ByteView reply = fuzz::bytes_of(data, size);
  const auto secs = vyr::ntp::parse_sntp_reply(reply);
  constexpr std::uint64_t kNtpToUnix = 2208988800;
  std::optional<std::uint64_t> expected;
  if (size >= 44) {
    const bool has_time = (data[0] >> 6) != 3 && (data[0] & 7) == 4 && data[1] != 0 && data[1] <= 15;
    const std::uint64_t ntp = vyr::get_u32_be(data + 40);
    if (has_time && ntp >= kNtpToUnix) expected = ntp - kNtpToUnix;
  }
  FUZZ_CHECK(secs == expected);

  vyr::Bytes other(reply.begin(), reply.end());
  for (std::size_t i = 0; i < other.size(); ++i)
    if ((i >= 2 && i < 40) || i >= 44) other[i] ^= 0xA5;
  FUZZ_CHECK(vyr::ntp::parse_sntp_reply(other) == secs);
  return 0;
}
