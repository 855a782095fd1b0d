// The roster (identity/roster.json): member entries and tombstones per
// subnet, keyed by (subnet, public-key text) compared byte for byte.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/base/json.h"

namespace vyr::roster {

struct RosterEntry {
  std::string pubkey_hex;
  std::string subnet;
  std::string label;
  std::string machine_id;
  std::optional<json::Value> address;
  std::string last_seen;
  std::uint64_t lease_epoch = 0;

  // Field by field; addresses compare with the JSON type's own ==, which
  // minds member order (json::equal does not).
  friend bool operator==(const RosterEntry&, const RosterEntry&) = default;
};

struct Tombstone {
  std::string pubkey_hex;
  std::string subnet;
  std::string stamp;

  friend bool operator==(const Tombstone&, const Tombstone&) = default;
};

// The JSON objects of the file (and of any list that carries the records):
// members in field order, "address" only when present.
json::Value to_json(const RosterEntry& entry);
json::Value to_json(const Tombstone& tombstone);
// From an object or the array form of the field values; none on any fault.
std::optional<RosterEntry> entry_from_json(const json::Value& v);
std::optional<Tombstone> tombstone_from_json(const json::Value& v);

enum class UpsertOutcome { Inserted, Replaced, Unchanged };

struct RosterStoreError {
  enum class Kind { Io };
  Kind kind = Kind::Io;
  std::string message;  // the failed step's own display text

  std::string display() const { return "roster store io: " + message; }
};

struct RosterStore {
  std::vector<RosterEntry> members;
  std::vector<Tombstone> tombstones;

  static RosterStore load();
  // Any fault in the file reads as the empty roster.
  static RosterStore load_from(const std::filesystem::path& path);
  static RosterStore parse(std::string_view text);

  std::expected<void, RosterStoreError> save() const;
  // Creates the parent folders, then replaces the file atomically.
  std::expected<void, RosterStoreError> save_to(const std::filesystem::path& path) const;
  // The file's text: the pretty layout, members in field order.
  std::string to_json_text() const;

  RosterStore for_subnet(std::string_view subnet) const;
  // Replaces the first entry of the key only when the new lease epoch is
  // strictly greater; the replacement is whole.
  UpsertOutcome upsert_newer(RosterEntry entry);
  // Replaces the first entry of the key in place, or appends; no epoch test.
  void put_member(std::string_view subnet, std::string_view pubkey_hex, std::string label,
                  std::string machine_id, std::optional<json::Value> address,
                  std::string last_seen, std::uint64_t lease_epoch);
  bool is_tombstoned(std::string_view subnet, std::string_view pubkey_hex) const;
  // Adds nothing when the key already has a tombstone: the first stamp stays.
  void add_tombstone(std::string_view subnet, std::string_view pubkey_hex, std::string stamp);
  // Removes every tombstone of the key; true when one was removed.
  bool remove_tombstone(std::string_view subnet, std::string_view pubkey_hex);

  friend bool operator==(const RosterStore&, const RosterStore&) = default;
};

}  // namespace vyr::roster
