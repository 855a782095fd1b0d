/*
 * Writes and reads a roster as two counted lists, members then tombstones. Each list starts with a
 * 32-bit count followed by records of length-prefixed text fields. Members also carry their
 * address as compact JSON text (empty when absent) and a 64-bit lease epoch. Each record's subnet
 * field is written and read only with SubnetField::Carried, so writer and reader must pass the
 * same choice. ListReader records the failure that stopped reading, and read_lists returns it. A
 * field longer than max_field, or one running past the input, fails without being consumed.
 */
#include "vyr/net/roster_wire.h"

#include <exception>
#include <string>
#include <utility>

#include "vyr/base/json.h"

namespace vyr::roster_wire {

namespace {

using Failure = std::unexpected<ReadFailure>;

// An absent address, or one that cannot be dumped, becomes an empty field, which read_member then
// reads back as no address.
std::string address_text(const roster::RosterEntry& m) {
  if (!m.address) return {};
  try {
    return json::dump_compact(*m.address);
  } catch (const std::exception&) {
    return {};
  }
}

class ListReader {
 public:
  ListReader(ByteReader& r, std::size_t max_field) : r_(r), max_field_(max_field) {}

  // Reads the length and body on a copy and commits only when both are present. Oversized and
  // short fields are reported as FieldTooLong and Truncated.
  std::expected<ByteView, ReadFailure> field() {
    ByteReader ahead = r_;  // moves on only once the whole field is read
    auto len = ahead.u32();
    if (len && *len > max_field_) return Failure({ReadFailure::Kind::FieldTooLong, {}});
    auto bytes = len ? ahead.take(*len) : std::nullopt;
    if (!bytes) return Failure({ReadFailure::Kind::Truncated, {}});
    r_ = ahead;
    return *bytes;
  }

  // Reads the text into out; false (with the failure kept) when it fails.
  bool text(std::string& out, std::string_view name) {
    auto bytes = field();
    if (!bytes) return fail(bytes.error());
    if (!is_valid_utf8(as_text(*bytes))) return fail({ReadFailure::Kind::NotUtf8, name});
    out = std::string(as_text(*bytes));
    return true;
  }

  // Counts and 64-bit values are read directly from the shared reader, and a short read is
  // reported as Truncated.
  bool count(std::uint32_t& out) { return number(r_.u32(), out); }
  bool u64(std::uint64_t& out) { return number(r_.u64(), out); }

  bool fail(ReadFailure f) {
    failure_ = f;
    return false;
  }
  const ReadFailure& failure() const { return failure_; }

 private:
  template <class T>
  bool number(std::optional<T> v, T& out) {
    if (!v) return fail({ReadFailure::Kind::Truncated, {}});
    out = *v;
    return true;
  }

  // A reference to the caller's reader, so fields consumed here advance it. The ListReader must
  // not outlive that reader.
  ByteReader& r_;
  std::size_t max_field_;
  ReadFailure failure_;
};

bool read_member(ListReader& r, SubnetField subnet, roster::RosterEntry& m) {
  if (!r.text(m.pubkey_hex, "roster pubkey")) return false;
  if (subnet == SubnetField::Carried && !r.text(m.subnet, "roster subnet")) return false;
  if (!r.text(m.label, "roster label") || !r.text(m.machine_id, "roster machine_id"))
    return false;
  auto address = r.field();
  if (!address) return r.fail(address.error());
  // Empty address text means no address; non-empty text must parse as JSON.
  if (!address->empty()) {
    auto value = json::parse_value(as_text(*address));
    if (!value) return r.fail({ReadFailure::Kind::AddressNotJson, {}});
    m.address = std::move(*value);
  }
  return r.text(m.last_seen, "roster last_seen") && r.u64(m.lease_epoch);
}

bool read_tombstone(ListReader& r, SubnetField subnet, roster::Tombstone& t) {
  if (!r.text(t.pubkey_hex, "tombstone pubkey")) return false;
  if (subnet == SubnetField::Carried && !r.text(t.subnet, "tombstone subnet")) return false;
  return r.text(t.stamp, "tombstone stamp");
}

}  // namespace

void put_lists(Bytes& out, const std::vector<roster::RosterEntry>& members,
               const std::vector<roster::Tombstone>& tombstones, SubnetField subnet) {
  const bool carried = subnet == SubnetField::Carried;
  // The counts are 32-bit, matching what read_lists reads back.
  put_u32_be(out, static_cast<std::uint32_t>(members.size()));
  for (const auto& m : members) {
    put_field(out, m.pubkey_hex);
    if (carried) put_field(out, m.subnet);
    put_field(out, m.label);
    put_field(out, m.machine_id);
    put_field(out, address_text(m));
    put_field(out, m.last_seen);
    put_u64_be(out, m.lease_epoch);
  }
  put_u32_be(out, static_cast<std::uint32_t>(tombstones.size()));
  for (const auto& t : tombstones) {
    put_field(out, t.pubkey_hex);
    if (carried) put_field(out, t.subnet);
    put_field(out, t.stamp);
  }
}

std::expected<RosterLists, ReadFailure> read_lists(ByteReader& r, SubnetField subnet,
                                                   std::size_t max_field) {
  ListReader in(r, max_field);
  RosterLists lists;
  std::uint32_t members = 0;
  if (!in.count(members)) return Failure(in.failure());
  // The count only bounds the loop, and each record must still parse. A large count over a short
  // buffer therefore fails as Truncated.
  for (std::uint32_t i = 0; i < members; ++i) {
    roster::RosterEntry m;
    if (!read_member(in, subnet, m)) return Failure(in.failure());
    lists.members.push_back(std::move(m));
  }
  std::uint32_t tombstones = 0;
  if (!in.count(tombstones)) return Failure(in.failure());
  for (std::uint32_t i = 0; i < tombstones; ++i) {
    roster::Tombstone t;
    if (!read_tombstone(in, subnet, t)) return Failure(in.failure());
    lists.tombstones.push_back(std::move(t));
  }
  return lists;
}

}  // namespace vyr::roster_wire
