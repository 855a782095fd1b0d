// The wire form of roster members and tombstones, shared by the pairing Seed
// message and the seed-proof exchange's roster lists: a u32 count of
// members, each as its fields (a u32 count and the bytes; the address as its
// compact JSON text, or no bytes when it has none) and its lease epoch as
// u64, then a u32 count of tombstones and theirs. The two differ only in
// whether every entry carries its subnet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string_view>
#include <vector>

#include "vyr/base/bytes.h"
#include "vyr/store/roster.h"

namespace vyr::roster_wire {

// A pairing Seed holds one subnet's roster and leaves the subnet out; the
// seed-proof lists span subnets and carry it.
enum class SubnetField { Omitted, Carried };

struct RosterLists {
  std::vector<roster::RosterEntry> members;
  std::vector<roster::Tombstone> tombstones;
};

// Why the lists could not be read, and at which text field.
struct ReadFailure {
  enum class Kind { Truncated, FieldTooLong, NotUtf8, AddressNotJson };
  Kind kind = Kind::Truncated;
  // NotUtf8: "roster pubkey", "roster subnet", "roster label",
  // "roster machine_id", "roster last_seen", "tombstone pubkey",
  // "tombstone subnet" or "tombstone stamp".
  std::string_view field;
};

// An address that cannot be written as JSON travels as no address.
void put_lists(Bytes& out, const std::vector<roster::RosterEntry>& members,
               const std::vector<roster::Tombstone>& tombstones, SubnetField subnet);

// Both lists from the reader's position, which is left after them (bytes
// after them are the caller's); a field longer than max_field is refused.
// Omitted subnets read as empty. The lists grow entry by entry and nothing
// is reserved from the counts read.
std::expected<RosterLists, ReadFailure> read_lists(
    ByteReader& r, SubnetField subnet,
    std::size_t max_field = std::numeric_limits<std::size_t>::max());

}  // namespace vyr::roster_wire
