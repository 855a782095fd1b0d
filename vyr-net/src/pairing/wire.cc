/*
 * Encodes and decodes the pairing frames. Each body starts with a kind byte, followed by
 * big-endian integers, fields behind a 32-bit length, and fixed-size tags and seeds.
 * decode_message dispatches on the kind byte into the PairingMessage variant. WireReader wraps a
 * ByteReader and turns any short read into a truncation error. Hello and Seed carry optional tails
 * that are read only when bytes remain. Framing and roster read failures are mapped to
 * PairingError here, alongside the six-digit pairing code and the message kind names used in
 * errors.
 */
#include "vyr/net/pairing/wire.h"

#include "vyr/net/roster_wire.h"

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
  // The intro is optional. A body that ends right after the step decodes with no intro, but any
  // trailing bytes must hold both the label and the machine id.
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
  // A body that ends after the epoch decodes with empty member and tombstone lists. encode_seed
  // always writes the lists, even when they are empty.
  if (r.remaining() == 0) return seed;
  auto roster = decode_roster(r);
  if (!roster) return std::unexpected(std::move(roster.error()));
  seed.members = std::move(roster->first);
  seed.tombstones = std::move(roster->second);
  return seed;
}

// Gives each roster read failure the same message the wire reader would use. The return after the
// switch covers a kind value outside the listed ones.
PairingError roster_error(const roster_wire::ReadFailure& f) {
  using Kind = roster_wire::ReadFailure::Kind;
  switch (f.kind) {
    case Kind::Truncated: return PairingError::protocol("frame truncated");
    case Kind::FieldTooLong: return PairingError::protocol("field length out of range");
    case Kind::NotUtf8: return PairingError::protocol(std::string(f.field) + " not utf-8");
    case Kind::AddressNotJson: return PairingError::protocol("roster address not json");
  }
  return PairingError::protocol("frame truncated");
}

}  // namespace

// Refused and Spake errors format their nested error, and show nothing after the prefix when that
// error is absent.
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

// Each read turns a missing value from the underlying reader into a truncation error through
// or_truncated.
PairingResult<ByteView> WireReader::take(std::size_t n) { return or_truncated(reader_.take(n)); }
PairingResult<std::uint8_t> WireReader::read_u8() { return or_truncated(reader_.u8()); }
PairingResult<std::uint32_t> WireReader::read_u32() { return or_truncated(reader_.u32()); }
PairingResult<std::uint64_t> WireReader::read_u64() { return or_truncated(reader_.u64()); }
PairingResult<Tag> WireReader::read_tag() { return read_array<TAG_LEN>(); }

// The length and the body are read on a copy, which is committed only when both are present. A
// length above MAX_PAIRING_FRAME_LEN is a protocol error; a short prefix or body is a truncation
// error. For example, a prefix of 10 followed by only 4 bytes fails and leaves the reader at the
// prefix.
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
  if (!is_valid_utf8(text)) return std::unexpected(PairingError::protocol(std::string(label) + " not utf-8"));
  return std::string(text);
}

// The roster reader runs over a separate ByteReader on the remaining bytes, and r is then advanced
// by exactly what it consumed. Subnet fields are omitted, matching encode_seed.
PairingResult<std::pair<std::vector<roster::RosterEntry>, std::vector<roster::Tombstone>>> decode_roster(
    WireReader& r) {
  ByteReader rest(r.rest());
  auto lists = roster_wire::read_lists(rest, roster_wire::SubnetField::Omitted, MAX_PAIRING_FRAME_LEN);
  if (!lists) return std::unexpected(roster_error(lists.error()));
  (void)r.take(rest.position());
  return std::pair{std::move(lists->members), std::move(lists->tombstones)};
}

PairingResult<PairingMessage> decode_message(ByteView body) {
  WireReader r(body);
  auto kind = r.read_u8();
  if (!kind) return std::unexpected(std::move(kind.error()));
  switch (*kind) {
    // An Abort is a reason byte followed by a 64-bit value.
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
    // Spake2 carries the responder's SPAKE message and its confirmation tag, in that order.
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
      // Any non-zero byte counts as accepted; encode_done writes only 0 or 1.
      return Done{*accepted != 0};
    }
    case static_cast<std::uint8_t>(Kind::Seed): return decode_seed(r);
    // An unknown kind byte becomes a protocol error naming the byte in decimal.
    default: return std::unexpected(PairingError::protocol("unknown frame tag " + std::to_string(*kind)));
  }
}

// The intro tail is written only when present, which matches decode_hello's check for remaining
// bytes.
Bytes encode_hello(const Hello& hello) {
  Bytes out{static_cast<std::uint8_t>(Kind::Hello)};
  put_field(out, hello.subnet);
  put_u64_be(out, hello.step);
  if (hello.intro) {
    put_field(out, hello.intro->label);
    put_field(out, hello.intro->machine_id);
  }
  return out;
}

Bytes encode_announce(std::uint64_t epoch) {
  Bytes out{static_cast<std::uint8_t>(Kind::Announce)};
  put_u64_be(out, epoch);
  return out;
}

Bytes encode_spake1(ByteView msg) {
  Bytes out{static_cast<std::uint8_t>(Kind::Spake1)};
  put_field(out, msg);
  return out;
}

Bytes encode_spake2(ByteView msg, const Tag& tag) {
  Bytes out{static_cast<std::uint8_t>(Kind::Spake2)};
  put_field(out, msg);
  put_bytes(out, tag);
  return out;
}

Bytes encode_confirm(const Tag& tag) {
  Bytes out{static_cast<std::uint8_t>(Kind::Confirm)};
  put_bytes(out, tag);
  return out;
}

Bytes encode_done(bool accepted) { return Bytes{static_cast<std::uint8_t>(Kind::Done), accepted ? std::uint8_t{1} : std::uint8_t{0}}; }

Bytes encode_abort(std::uint8_t reason, std::uint64_t value) {
  Bytes out{static_cast<std::uint8_t>(Kind::Abort), reason};
  put_u64_be(out, value);
  return out;
}

// The seed is written as raw fixed-size bytes with no length, then the epoch, then the roster
// lists without subnet fields.
Bytes encode_seed(const totp::Seed& seed, std::uint64_t epoch, const std::vector<roster::RosterEntry>& members,
                  const std::vector<roster::Tombstone>& tombstones) {
  Bytes out{static_cast<std::uint8_t>(Kind::Seed)};
  put_bytes(out, seed);
  put_u64_be(out, epoch);
  roster_wire::put_lists(out, members, tombstones, roster_wire::SubnetField::Omitted);
  return out;
}

// Pads the code to six digits with leading zeros; for example, a code of 4213 becomes "004213".
// hotp_code with 6 digits stays below 1000000, so the padding count cannot underflow.
std::string pairing_code(const totp::Seed& seed, std::uint64_t step) {
  std::string digits = std::to_string(totp::hotp_code(seed, step, 6));
  return std::string(6 - digits.size(), '0') + digits;
}

// The name is indexed by the variant's alternative index, so this table must follow
// PairingMessage's order of alternatives.
std::string_view message_kind_name(const PairingMessage& msg) {
  static constexpr std::array<std::string_view, 8> kNames = {"Hello", "Announce", "Spake1", "Spake2",
                                                             "Confirm", "Done", "Seed", "Abort"};
  return kNames[msg.index()];
}

PairingError unexpected_message(std::string_view expected, PairingMessage received) {
  return PairingError::protocol("expected " + std::string(expected) + ", got " +
                                std::string(message_kind_name(received)));
}

// A Refused step means the framing layer rejected the announced length, which counts as a protocol
// error. Any other step is an I/O error labelled by whether the length or the body read failed,
// and it dereferences the cause.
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
