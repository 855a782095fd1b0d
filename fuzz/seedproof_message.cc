// The seed-proof message (Nonce, Tag, Offer, Proofs). Its encoding is
// canonical and self-delimiting:
// - decode accepted => encode(decode(x)) == x, and neither x without its
//   last byte nor x with one byte more decodes;
// - a message built from the input decodes from its encoding to itself,
//   unless it holds a name that is not UTF-8 or more than two proofs, which
//   are refused.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "vyr/base/bytes.h"
#include "vyr/net/mesh/seedproof.h"

namespace {

using vyr::seedproof::SeedProofMessage;

template <std::size_t N>
std::array<std::uint8_t, N> array_from(FuzzedDataProvider& in) {
  std::array<std::uint8_t, N> out{};
  auto bytes = in.ConsumeBytes<std::uint8_t>(N);
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// A message of the kind the input picks; sets `valid` to whether the
// decoder must take its encoding.
SeedProofMessage build(FuzzedDataProvider& in, bool& valid) {
  valid = true;
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return {SeedProofMessage::Nonce{array_from<32>(in)}};
    case 1: return {SeedProofMessage::Tag{array_from<32>(in)}};
    case 2: {
      SeedProofMessage::Offer offer{array_from<32>(in), {}};
      const int names = in.ConsumeIntegralInRange<int>(0, 8);
      for (int i = 0; i < names; ++i) {
        offer.names.push_back(in.ConsumeRandomLengthString(64));
        valid = valid && vyr::is_valid_utf8(offer.names.back());
      }
      return {std::move(offer)};
    }
    default: {
      SeedProofMessage::Proofs proofs;
      const int entries = in.ConsumeIntegralInRange<int>(0, 3);
      for (int i = 0; i < entries; ++i) proofs.entries.push_back({in.ConsumeIntegral<std::uint64_t>(), array_from<32>(in)});
      valid = proofs.entries.size() <= vyr::seedproof::kMaxProofEntries;
      return {std::move(proofs)};
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vyr::ByteView input = fuzz::bytes_of(data, size);
  if (const auto m = SeedProofMessage::decode(input)) {
    const vyr::Bytes encoded = m->encode();
    FUZZ_CHECK(std::equal(encoded.begin(), encoded.end(), input.begin(), input.end()));
    if (const auto* proofs = std::get_if<SeedProofMessage::Proofs>(&m->body))
      FUZZ_CHECK(proofs->entries.size() <= vyr::seedproof::kMaxProofEntries);
    FUZZ_CHECK(!SeedProofMessage::decode(input.first(size - 1)));
    vyr::Bytes longer(input.begin(), input.end());
    longer.push_back(0);
    FUZZ_CHECK(!SeedProofMessage::decode(longer));
  }

  FuzzedDataProvider in(data, size);
  bool valid = false;
  const SeedProofMessage built = build(in, valid);
  const auto decoded = SeedProofMessage::decode(built.encode());
  FUZZ_CHECK(decoded.has_value() == valid);
  if (decoded) FUZZ_CHECK(*decoded == built);
  return 0;
}
