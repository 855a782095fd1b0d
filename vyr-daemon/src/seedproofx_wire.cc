#include "vyr/daemon/seedproofx_wire.h"

#include <initializer_list>

#include "vyr/base/json.h"

namespace vyr::seedproofx {

asio::awaitable<quic::Result<void>> write_proof_frame(quic::SendStream& send, ByteView body) {
  const Bytes frame = framing::framed(body);
  co_return co_await send.write_all(frame);
}

Bytes encode_roster_lists(const std::vector<RosterEntry>& members, const std::vector<Tombstone>& tombstones) {
  Bytes out;
  put_u32_be(out, static_cast<std::uint32_t>(members.size()));
  for (const RosterEntry& m : members) {
    put_field(out, m.pubkey_hex);
    put_field(out, m.subnet);
    put_field(out, m.label);
    put_field(out, m.machine_id);
    put_field(out, m.address ? json::dump_compact(*m.address) : std::string());
    put_field(out, m.last_seen);
    put_u64_be(out, m.lease_epoch);
  }
  put_u32_be(out, static_cast<std::uint32_t>(tombstones.size()));
  for (const Tombstone& t : tombstones) {
    put_field(out, t.pubkey_hex);
    put_field(out, t.subnet);
    put_field(out, t.stamp);
  }
  return out;
}

namespace {

// Reads into each output in turn; false at the first field that fails.
bool read_texts(ByteReader& r, std::initializer_list<std::string*> outs) {
  for (std::string* out : outs) {
    auto s = r.text();
    if (!s) return false;
    *out = *s;
  }
  return true;
}

std::optional<RosterEntry> read_member(ByteReader& r) {
  RosterEntry m{};
  if (!read_texts(r, {&m.pubkey_hex, &m.subnet, &m.label, &m.machine_id})) return std::nullopt;
  auto addr = r.field();
  if (!addr) return std::nullopt;
  if (!addr->empty()) {
    auto value = json::parse_value(as_text(*addr));
    if (!value) return std::nullopt;
    m.address = std::move(*value);
  }
  if (!read_texts(r, {&m.last_seen})) return std::nullopt;
  auto epoch = r.u64();
  if (!epoch) return std::nullopt;
  m.lease_epoch = *epoch;
  return m;
}

}  // namespace

std::optional<RosterLists> decode_roster_lists(ByteView body) {
  ByteReader r(body);
  RosterLists lists;
  // Lists grow entry by entry: a false count fails at the first missing field.
  auto members = r.u32();
  if (!members) return std::nullopt;
  for (std::uint32_t i = 0; i < *members; ++i) {
    auto m = read_member(r);
    if (!m) return std::nullopt;
    lists.members.push_back(std::move(*m));
  }
  auto tombstones = r.u32();
  if (!tombstones) return std::nullopt;
  for (std::uint32_t i = 0; i < *tombstones; ++i) {
    Tombstone t{};
    if (!read_texts(r, {&t.pubkey_hex, &t.subnet, &t.stamp})) return std::nullopt;
    lists.tombstones.push_back(std::move(t));
  }
  if (!r.empty()) return std::nullopt;
  return lists;
}

Bytes encode_reseed_entries(const std::vector<ReseedEntry>& entries) {
  Bytes out;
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
    entries.push_back({std::string(*subnet), Bytes(seed->begin(), seed->end()), *epoch});
  }
  if (!r.empty()) return std::nullopt;
  return entries;
}

}  // namespace vyr::seedproofx
