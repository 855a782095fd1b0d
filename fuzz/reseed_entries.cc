// The re-seed entries of the seed-proof exchange. The encoding is
// canonical: decode accepted => encode(decode(x)) == x, and x with one byte
// more does not decode.
#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "vyr/daemon/seedproofx_wire.h"

using namespace vyr::seedproofx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vyr::ByteView input = fuzz::bytes_of(data, size);
  const auto entries = decode_reseed_entries(input);
  if (!entries) return 0;
  const vyr::Bytes encoded = encode_reseed_entries(*entries);
  FUZZ_CHECK(std::equal(encoded.begin(), encoded.end(), input.begin(), input.end()));
  vyr::Bytes longer(input.begin(), input.end());
  longer.push_back(0);
  FUZZ_CHECK(!decode_reseed_entries(longer));
  return 0;
}
