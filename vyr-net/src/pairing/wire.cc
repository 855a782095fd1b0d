#include "vyr/net/pairing/wire.h"

#include "vyr/base/json.h"

namespace vyr::wire {
namespace {

// Reads a length-prefixed field and makes it text.
PairingResult<std::string> read_text(WireReader& r, std::string_view label) {
  auto bytes = r.read_len_prefixed();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return utf8_field(*bytes, label);
}

PairingResult<PairingMessage> decode_hello(WireReader& r) {
  Hello hello;
  auto subnet = read_text(r, "subnet name");
  if (!subnet) return std::unexpected(std::move(subnet.error()));
  hello.subnet = std::move(*subnet);
  auto step = r.read_u64();
  if (!step) return std::unexpected(std::move(step.error()));
  hello.step = *step;
  if (r.remaining() == 0) return hello;
  auto label = read_text(r, "intro label");
  if (!label) return std::unexpected(std::move(label.error()));
  auto machine_id = read_text(r, "intro machine id");
  if (!machine_id) return std::unexpected(std::move(machine_id.error()));
  hello.intro = PairingIntro{std::move(*label), std::move(*machine_id)};
  return hello;
}

PairingResult<PairingMessage> decode_seed(WireReader& r) {
  Seed seed;
  auto bytes = r.read_array<TOTP_SEED_LEN>();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  seed.seed = *bytes;
  auto epoch = r.read_u64();
  if (!epoch) return std::unexpected(std::move(epoch.error()));
  seed.epoch = *epoch;
  if (r.remaining() == 0) return seed;
  auto roster = decode_roster(r);
  if (!roster) return std::unexpected(std::move(roster.error()));
  seed.members = std::move(roster->first);
  seed.tombstones = std::move(roster->second);
  return seed;
}

PairingResult<roster::RosterEntry> decode_member(WireReader& r) {
  roster::RosterEntry e;
  auto pubkey = read_text(r, "roster pubkey");
  if (!pubkey) return std::unexpected(std::move(pubkey.error()));
  auto label = read_text(r, "roster label");
  if (!label) return std::unexpected(std::move(label.error()));
  auto machine_id = read_text(r, "roster machine_id");
  if (!machine_id) return std::unexpected(std::move(machine_id.error()));
  auto address = r.read_len_prefixed();
  if (!address) return std::unexpected(std::move(address.error()));
  if (!address->empty()) {
    auto value = json::parse_value(as_text(*address));
    if (!value) return std::unexpected(PairingError::protocol("roster address not json"));
    e.address = std::move(*value);
  }
  auto last_seen = read_text(r, "roster last_seen");
  if (!last_seen) return std::unexpected(std::move(last_seen.error()));
  auto lease = r.read_u64();
  if (!lease) return std::unexpected(std::move(lease.error()));
  e.pubkey_hex = std::move(*pubkey);
  e.label = std::move(*label);
  e.machine_id = std::move(*machine_id);
  e.last_seen = std::move(*last_seen);
  e.lease_epoch = *lease;
  return e;
}

}  // namespace

std::string PairingError::display() const {
  switch (kind) {
    case Kind::Io: return "pairing wire io: " + text;
    case Kind::Protocol: return "pairing wire protocol error: " + text;
    case Kind::Refused: return "pairing refused: " + (refused ? refused->display() : std::string());
    case Kind::TotpOutsideWindow: return "pairing rejected: TOTP step outside the \u00b11 window";
    case Kind::UnknownSubnet: return "pairing rejected: unknown subnet " + text;
    case Kind::Spake: return spake ? spake->display() : std::string();
  }
  return {};
}

PairingResult<ByteView> WireReader::take(std::size_t n) { return or_truncated(reader_.take(n)); }
PairingResult<std::uint8_t> WireReader::read_u8() { return or_truncated(reader_.u8()); }
PairingResult<std::uint32_t> WireReader::read_u32() { return or_truncated(reader_.u32()); }
PairingResult<std::uint64_t> WireReader::read_u64() { return or_truncated(reader_.u64()); }
PairingResult<Tag> WireReader::read_tag() { return read_array<TAG_LEN>(); }

PairingResult<ByteView> WireReader::read_len_prefixed() {
  ByteReader r = reader_;  // moves on only once the whole field is read
  auto len = r.u32();
  if (len && *len > MAX_PAIRING_FRAME_LEN) {
    return std::unexpected(PairingError::protocol("field length out of range"));
  }
  auto bytes = len ? r.take(*len) : std::nullopt;
  if (bytes) reader_ = r;
  return or_truncated(bytes);
}

PairingResult<std::string> utf8_field(ByteView bytes, std::string_view label) {
  std::string_view text = as_text(bytes);
  if (!json::is_valid_utf8(text)) return std::unexpected(PairingError::protocol(std::string(label) + " not utf-8"));
  return std::string(text);
}

PairingResult<std::pair<std::vector<roster::RosterEntry>, std::vector<roster::Tombstone>>> decode_roster(
    WireReader& r) {
  std::pair<std::vector<roster::RosterEntry>, std::vector<roster::Tombstone>> out;
  // Counts come from the peer: the lists grow entry by entry, never reserved.
  auto members = r.read_u32();
  if (!members) return std::unexpected(std::move(members.error()));
  for (std::uint32_t i = 0; i < *members; ++i) {
    auto e = decode_member(r);
    if (!e) return std::unexpected(std::move(e.error()));
    out.first.push_back(std::move(*e));
  }
  auto tombstones = r.read_u32();
  if (!tombstones) return std::unexpected(std::move(tombstones.error()));
  for (std::uint32_t i = 0; i < *tombstones; ++i) {
    auto pubkey = read_text(r, "tombstone pubkey");
    if (!pubkey) return std::unexpected(std::move(pubkey.error()));
    auto stamp = read_text(r, "tombstone stamp");
    if (!stamp) return std::unexpected(std::move(stamp.error()));
    out.second.push_back(roster::Tombstone{std::move(*pubkey), {}, std::move(*stamp)});
  }
  return out;
}

PairingResult<PairingMessage> decode_message(ByteView body) {
  WireReader r(body);
  auto kind = r.read_u8();
  if (!kind) return std::unexpected(std::move(kind.error()));
  switch (*kind) {
    case static_cast<std::uint8_t>(Kind::Abort): {
      auto reason = r.read_u8();
      if (!reason) return std::unexpected(std::move(reason.error()));
      auto value = r.read_u64();
      if (!value) return std::unexpected(std::move(value.error()));
      return Abort{*reason, *value};
    }
    case static_cast<std::uint8_t>(Kind::Hello): return decode_hello(r);
    case static_cast<std::uint8_t>(Kind::Announce): {
      auto epoch = r.read_u64();
      if (!epoch) return std::unexpected(std::move(epoch.error()));
      return Announce{*epoch};
    }
    case static_cast<std::uint8_t>(Kind::Spake1): {
      auto msg = r.read_len_prefixed();
      if (!msg) return std::unexpected(std::move(msg.error()));
      return Spake1{Bytes(msg->begin(), msg->end())};
    }
    case static_cast<std::uint8_t>(Kind::Spake2): {
      auto msg = r.read_len_prefixed();
      if (!msg) return std::unexpected(std::move(msg.error()));
      auto tag = r.read_tag();
      if (!tag) return std::unexpected(std::move(tag.error()));
      return Spake2{Bytes(msg->begin(), msg->end()), *tag};
    }
    case static_cast<std::uint8_t>(Kind::Confirm): {
      auto tag = r.read_tag();
      if (!tag) return std::unexpected(std::move(tag.error()));
      return Confirm{*tag};
    }
    case static_cast<std::uint8_t>(Kind::Done): {
      auto accepted = r.read_u8();
      if (!accepted) return std::unexpected(std::move(accepted.error()));
      return Done{*accepted != 0};
    }
    case static_cast<std::uint8_t>(Kind::Seed): return decode_seed(r);
    default: return std::unexpected(PairingError::protocol("unknown frame tag " + std::to_string(*kind)));
  }
}

Bytes encode_announce(std::uint64_t epoch) {
  Bytes out{static_cast<std::uint8_t>(Kind::Announce)};
  put_u64_be(out, epoch);
  return out;
}

Bytes encode_spake2(ByteView msg, const Tag& tag) {
  Bytes out{static_cast<std::uint8_t>(Kind::Spake2)};
  put_field(out, msg);
  put_bytes(out, tag);
  return out;
}

Bytes encode_done(bool accepted) { return Bytes{static_cast<std::uint8_t>(Kind::Done), accepted ? std::uint8_t{1} : std::uint8_t{0}}; }

Bytes encode_abort(std::uint8_t reason, std::uint64_t value) {
  Bytes out{static_cast<std::uint8_t>(Kind::Abort), reason};
  put_u64_be(out, value);
  return out;
}

Bytes encode_seed(const totp::Seed& seed, std::uint64_t epoch, const std::vector<roster::RosterEntry>& members,
                  const std::vector<roster::Tombstone>& tombstones) {
  Bytes out{static_cast<std::uint8_t>(Kind::Seed)};
  put_bytes(out, seed);
  put_u64_be(out, epoch);
  put_u32_be(out, static_cast<std::uint32_t>(members.size()));
  for (const auto& m : members) {
    put_field(out, m.pubkey_hex);
    put_field(out, m.label);
    put_field(out, m.machine_id);
    std::string address;
    if (m.address) {
      try {
        address = json::dump_compact(*m.address);
      } catch (const std::exception&) {
        address.clear();  // a value that cannot be written travels as no address
      }
    }
    put_field(out, address);
    put_field(out, m.last_seen);
    put_u64_be(out, m.lease_epoch);
  }
  put_u32_be(out, static_cast<std::uint32_t>(tombstones.size()));
  for (const auto& t : tombstones) {
    put_field(out, t.pubkey_hex);
    put_field(out, t.stamp);
  }
  return out;
}

std::string pairing_code(const totp::Seed& seed, std::uint64_t step) {
  std::string digits = std::to_string(totp::hotp_code(seed, step, 6));
  return std::string(6 - digits.size(), '0') + digits;
}

std::string_view message_kind_name(const PairingMessage& msg) {
  static constexpr std::array<std::string_view, 8> kNames = {"Hello", "Announce", "Spake1", "Spake2",
                                                             "Confirm", "Done", "Seed", "Abort"};
  return kNames[msg.index()];
}

PairingError unexpected_message(std::string_view expected, PairingMessage received) {
  return PairingError::protocol("expected " + std::string(expected) + ", got " +
                                std::string(message_kind_name(received)));
}

PairingError frame_read_error(const framing::ReadError<quic::Error>& e) {
  using Step = framing::ReadError<quic::Error>::Step;
  if (e.step == Step::Refused) {
    return PairingError::protocol("frame length " + std::to_string(e.length) + " out of range");
  }
  return PairingError::io((e.step == Step::Length ? "read len: " : "read body: ") + e.cause->message, e.cause);
}

PairingError frame_write_error(const framing::WriteError<quic::Error>& e) {
  const bool length = e.step == framing::WriteError<quic::Error>::Step::Length;
  return PairingError::io((length ? "write len: " : "write body: ") + e.cause.message, e.cause);
}

}  // namespace vyr::wire
