// The peer-address store (identity/peer-addrs.json): the last endpoint
// address learnt from each peer, keyed by any text, kept in key order.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "vyr/base/error.h"
#include "vyr/base/json.h"

namespace vyr::peeraddrs {

struct PeerAddrStore {
  // std::less on std::string compares bytes as unsigned: byte-wise UTF-8 order.
  std::map<std::string, json::Value, std::less<>> addrs;

  // Any fault in the file reads as the empty store.
  static PeerAddrStore load_from(const std::filesystem::path& path);
  static PeerAddrStore parse(std::string_view text);

  // False, and nothing changes, when an equal value (json::equal) is stored.
  bool set(std::string key, json::Value value);

  IoStatus save_to(const std::filesystem::path& path) const;
  std::string to_json_text() const;

  friend bool operator==(const PeerAddrStore&, const PeerAddrStore&) = default;
};

// Load, set, and save only when the value changed.
IoStatus record_peer_addr(const std::filesystem::path& path, std::string key, json::Value value);

}  // namespace vyr::peeraddrs
