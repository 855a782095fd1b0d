// The pairing wire decoder (one frame body, all eight kinds). Bytes after
// the last field are ignored, Done takes any nonzero byte for accepted and
// a roster address may be any JSON spelling, so the format is not
// canonical. The properties:
// - decode accepted => the message has the kind of the first byte and
//   decodes again, from its own encoding, to itself;
// - its encoding is a prefix of the body, except that Done is written with
//   1 for accepted and a Seed without its roster part gains two zero
//   counts (and a member address is written compact);
// - a refusal is a protocol error with one of the decoder's texts, and
//   "unknown frame tag" exactly when the first byte is 8 or more.
#include <cstddef>
#include <cstdint>
#include <set>

#include "fuzz_util.h"
#include "vyr/net/pairing/wire.h"

namespace {

using namespace vyr::wire;

vyr::Bytes encode(const PairingMessage& m) {
  struct Encoder {
    vyr::Bytes operator()(const Hello& h) const { return encode_hello(h); }
    vyr::Bytes operator()(const Announce& a) const { return encode_announce(a.epoch); }
    vyr::Bytes operator()(const Spake1& s) const { return encode_spake1(s.msg); }
    vyr::Bytes operator()(const Spake2& s) const { return encode_spake2(s.msg, s.tag); }
    vyr::Bytes operator()(const Confirm& c) const { return encode_confirm(c.tag); }
    vyr::Bytes operator()(const Done& d) const { return encode_done(d.accepted); }
    vyr::Bytes operator()(const Seed& s) const { return encode_seed(s.seed, s.epoch, s.members, s.tombstones); }
    vyr::Bytes operator()(const Abort& a) const { return encode_abort(a.reason, a.value); }
  };
  return std::visit(Encoder{}, m);
}

constexpr Kind kKindOf[] = {Kind::Hello, Kind::Announce, Kind::Spake1, Kind::Spake2,
                            Kind::Confirm, Kind::Done, Kind::Seed, Kind::Abort};

bool is_prefix(const vyr::Bytes& a, vyr::ByteView b) {
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool known_refusal(const std::string& text) {
  static const std::set<std::string> kTexts = {
      "frame truncated", "field length out of range", "subnet name not utf-8",
      "intro label not utf-8", "intro machine id not utf-8", "roster pubkey not utf-8",
      "roster label not utf-8", "roster machine_id not utf-8", "roster last_seen not utf-8",
      "tombstone pubkey not utf-8", "tombstone stamp not utf-8", "roster address not json"};
  return kTexts.contains(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vyr::ByteView body = fuzz::bytes_of(data, size);
  const auto m = decode_message(body);
  const bool unknown_kind = size > 0 && data[0] >= 8;
  if (!m) {
    FUZZ_CHECK(m.error().kind == PairingError::Kind::Protocol);
    if (unknown_kind)
      FUZZ_CHECK(m.error().text == "unknown frame tag " + std::to_string(data[0]));
    else
      FUZZ_CHECK(known_refusal(m.error().text));
    return 0;
  }
  FUZZ_CHECK(!unknown_kind);
  FUZZ_CHECK(static_cast<std::uint8_t>(kKindOf[m->index()]) == data[0]);

  const vyr::Bytes encoded = encode(*m);
  const auto again = decode_message(encoded);
  FUZZ_CHECK(again.has_value() && *again == *m);
  FUZZ_CHECK(encode(*again) == encoded);

  if (const Done* done = std::get_if<Done>(&*m)) {
    FUZZ_CHECK(done->accepted == (data[1] != 0));
  } else if (const Seed* seed = std::get_if<Seed>(&*m)) {
    constexpr std::size_t kHead = 1 + 20 + 8;
    FUZZ_CHECK(std::equal(encoded.begin(), encoded.begin() + kHead, body.begin()));
    const bool addressless = std::none_of(seed->members.begin(), seed->members.end(),
                                          [](const auto& e) { return e.address.has_value(); });
    if (size == kHead)
      FUZZ_CHECK(encoded.size() == kHead + 8 && seed->members.empty() && seed->tombstones.empty());
    else if (addressless)
      FUZZ_CHECK(is_prefix(encoded, body));
    for (const auto& e : seed->members) FUZZ_CHECK(e.subnet.empty());
    for (const auto& t : seed->tombstones) FUZZ_CHECK(t.subnet.empty());
  } else {
    FUZZ_CHECK(is_prefix(encoded, body));
  }
  return 0;
}
