// Stand-in for vyr/store/roster.h until the roster store is merged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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
};

struct Tombstone {
  std::string pubkey_hex;
  std::string subnet;
  std::string stamp;
};

}  // namespace vyr::roster
