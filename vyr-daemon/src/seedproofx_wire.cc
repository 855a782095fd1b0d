/*
 * Encodes and decodes the bodies of the exchange's frames. A proof frame is the body wrapped by
 * framing::framed. Roster lists go through roster_wire with the subnet field carried, and re-seed
 * entries are a big-endian u32 count followed by subnet, seed and big-endian u64 epoch per entry.
 * Both decoders reject trailing bytes.
 */
#include "vyr/daemon/seedproofx_wire.h"

namespace vyr::seedproofx {

asio::awaitable<quic::Result<void>> write_proof_frame(quic::SendStream& send, ByteView body) {
  const Bytes frame = framing::framed(body);
  co_return co_await send.write_all(frame);
}

Bytes encode_roster_lists(const std::vector<RosterEntry>& members, const std::vector<Tombstone>& tombstones) {
  Bytes out;
  roster_wire::put_lists(out, members, tombstones, roster_wire::SubnetField::Carried);
  return out;
}

std::optional<RosterLists> decode_roster_lists(ByteView body) {
  ByteReader r(body);
  auto lists = roster_wire::read_lists(r, roster_wire::SubnetField::Carried);
  // Leftover bytes after the lists make the whole body invalid.
  if (!lists || !r.empty()) return std::nullopt;
  return std::move(*lists);
}

Bytes encode_reseed_entries(const std::vector<ReseedEntry>& entries) {
  Bytes out;
  // The entry count is written as 32 bits, so the count field holds only the low bits beyond that
  // range.
  put_u32_be(out, static_cast<std::uint32_t>(entries.size()));
  for (const ReseedEntry& e : entries) {
    put_field(out, e.subnet);
    put_field(out, e.seed);
    put_u64_be(out, e.epoch);
  }
  return out;
}

std::optional<std::vector<ReseedEntry>> decode_reseed_entries(ByteView body) {
  ByteReader r(body);
  std::vector<ReseedEntry> entries;
  auto count = r.u32();
  if (!count) return std::nullopt;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto subnet = r.text();
    if (!subnet) return std::nullopt;
    auto seed = r.field();
    if (!seed) return std::nullopt;
    auto epoch = r.u64();
    if (!epoch) return std::nullopt;
    // The seed is copied out, since the reader only views the body.
    entries.push_back({std::string(*subnet), Bytes(seed->begin(), seed->end()), *epoch});
  }
  if (!r.empty()) return std::nullopt;
  return entries;
}

}  // namespace vyr::seedproofx
