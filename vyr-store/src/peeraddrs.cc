/*
 * Loads, edits and saves the peer-address file. Values are folded of repeated member names both
 * when parsed and when set, so json::equal in set compares like with like and record_peer_addr can
 * skip rewriting a file whose value did not change.
 */
#include "vyr/store/peeraddrs.h"

#include "load_store.h"
#include "vyr/store/atomic.h"

namespace vyr::peeraddrs {

PeerAddrStore PeerAddrStore::parse(std::string_view text) {
  auto v = json::parse_strict(text);
  if (!v) return {};
  json::Record top(*v, {"addrs"}, 0, 1);
  const json::Value* map = top.opt_object("addrs");
  if (top.failed()) return {};
  PeerAddrStore store;
  if (map) {
    // A peer named twice: the later value wins; so do names inside a value.
    for (const auto& [key, value] : map->items()) {
      json::Value v = value;
      json::fold_repeated_names(v);
      store.addrs.insert_or_assign(key, std::move(v));
    }
  }
  return store;
}

PeerAddrStore PeerAddrStore::load_from(const std::filesystem::path& path) {
  return store_detail::load_store<PeerAddrStore>(path);
}

bool PeerAddrStore::set(std::string key, json::Value value) {
  // Folding before the comparison means a value that differs from the stored one only by a
  // repeated name compares equal and counts as unchanged.
  json::fold_repeated_names(value);
  auto it = addrs.find(key);
  if (it != addrs.end()) {
    if (json::equal(it->second, value)) return false;
    it->second = std::move(value);
    return true;
  }
  addrs.emplace(std::move(key), std::move(value));
  return true;
}

std::string PeerAddrStore::to_json_text() const {
  json::Value map = json::Value::object();
  for (const auto& [key, value] : addrs) map[key] = value;
  json::Value v = json::Value::object();
  v["addrs"] = std::move(map);
  return json::dump_pretty(v);
}

IoStatus PeerAddrStore::save_to(const std::filesystem::path& path) const {
  std::string text = to_json_text();
  return atomic::replace_file_creating_folder(path, as_bytes(text));
}

IoStatus record_peer_addr(const std::filesystem::path& path, std::string key, json::Value value) {
  // A missing or unreadable file loads as empty, so the save below then writes a file holding only
  // this key.
  PeerAddrStore store = PeerAddrStore::load_from(path);
  if (!store.set(std::move(key), std::move(value))) return {};
  return store.save_to(path);
}

}  // namespace vyr::peeraddrs
