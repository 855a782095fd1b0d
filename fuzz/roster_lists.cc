// The roster lists of the seed-proof exchange. The encoding is canonical
// except for the address, whose JSON text may come with white space and
// other spellings and is written back compact:
// - decode accepted => encode(decode(x)) decodes to the same lists and is
//   a fixed point of decode-then-encode;
// - when no member carries an address, encode(decode(x)) == x;
// - x with one byte more does not decode.
#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "vyr/daemon/seedproofx_wire.h"

using namespace vyr::seedproofx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vyr::ByteView input = fuzz::bytes_of(data, size);
  const auto lists = decode_roster_lists(input);
  if (!lists) return 0;
  const vyr::Bytes encoded = encode_roster_lists(lists->members, lists->tombstones);
  const auto again = decode_roster_lists(encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->members == lists->members && again->tombstones == lists->tombstones);
  FUZZ_CHECK(encode_roster_lists(again->members, again->tombstones) == encoded);
  const bool addressless =
      std::none_of(lists->members.begin(), lists->members.end(), [](const RosterEntry& m) { return m.address.has_value(); });
  if (addressless) FUZZ_CHECK(std::equal(encoded.begin(), encoded.end(), input.begin(), input.end()));
  vyr::Bytes longer(input.begin(), input.end());
  longer.push_back(0);
  FUZZ_CHECK(!decode_roster_lists(longer));
  return 0;
}
