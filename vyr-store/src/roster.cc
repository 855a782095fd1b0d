/*
 * Reads, edits and writes the roster. parse accepts the file only whole: one bad member or
 * tombstone empties the store. Members and tombstones are matched by the (subnet, pubkey_hex) pair
 * through has_key; upsert_newer and put_member touch only the first matching member, and neither
 * looks at tombstones. Edits stay in memory until save or save_to writes the whole file.
 */
#include "vyr/store/roster.h"

#include <algorithm>

#include "load_store.h"
#include "vyr/store/atomic.h"
#include "vyr/store/perch.h"

namespace vyr::roster {

namespace {

// Takes the subnet before the key, the reverse of the records' own field order.
bool has_key(std::string_view subnet, std::string_view pubkey_hex, const auto& record) {
  return record.subnet == subnet && record.pubkey_hex == pubkey_hex;
}

// An absent list (null pointer) reads as empty; the first item that fails to read makes the whole
// list fail, with the items before it already pushed into out.
template <class T>
bool read_list(const json::Value* list, std::vector<T>& out,
               std::optional<T> (*read)(const json::Value&)) {
  if (!list) return true;
  for (const auto& item : *list) {
    auto rec = read(item);
    if (!rec) return false;
    out.push_back(std::move(*rec));
  }
  return true;
}

}  // namespace

json::Value to_json(const RosterEntry& e) {
  json::Value v = json::Value::object();
  v["pubkey_hex"] = e.pubkey_hex;
  v["subnet"] = e.subnet;
  v["label"] = e.label;
  v["machine_id"] = e.machine_id;
  // An entry without an address gets no "address" member at all.
  if (e.address) v["address"] = *e.address;
  v["last_seen"] = e.last_seen;
  v["lease_epoch"] = e.lease_epoch;
  return v;
}

json::Value to_json(const Tombstone& t) {
  json::Value v = json::Value::object();
  v["pubkey_hex"] = t.pubkey_hex;
  v["subnet"] = t.subnet;
  v["stamp"] = t.stamp;
  return v;
}

// Every field is read before the single failed() check, so a fault in any of them yields none; the
// address is folded of repeated names like the peer-address values.
std::optional<RosterEntry> entry_from_json(const json::Value& v) {
  json::Record r(v, {"pubkey_hex", "subnet", "label", "machine_id", "address", "last_seen",
                     "lease_epoch"});
  RosterEntry e;
  e.pubkey_hex = r.req_string("pubkey_hex");
  e.subnet = r.req_string("subnet");
  e.label = r.req_string("label");
  e.machine_id = r.req_string("machine_id");
  if (const json::Value* a = r.optional_value("address")) {
    e.address = *a;
    json::fold_repeated_names(*e.address);
  }
  e.last_seen = r.req_string("last_seen");
  e.lease_epoch = r.req_u64("lease_epoch");
  if (r.failed()) return std::nullopt;
  return e;
}

std::optional<Tombstone> tombstone_from_json(const json::Value& v) {
  json::Record r(v, {"pubkey_hex", "subnet", "stamp"});
  Tombstone t;
  t.pubkey_hex = r.req_string("pubkey_hex");
  t.subnet = r.req_string("subnet");
  t.stamp = r.req_string("stamp");
  if (r.failed()) return std::nullopt;
  return t;
}

RosterStore RosterStore::parse(std::string_view text) {
  auto v = json::parse_strict(text);
  if (!v) return {};
  json::Record top(*v, {"members", "tombstones"}, 0, 2);
  const json::Value* members = top.opt_array("members");
  const json::Value* tombstones = top.opt_array("tombstones");
  if (top.failed()) return {};
  RosterStore store;
  // A single bad item in either list discards both lists.
  if (!read_list(members, store.members, &entry_from_json) ||
      !read_list(tombstones, store.tombstones, &tombstone_from_json))
    return {};
  return store;
}

RosterStore RosterStore::load() { return load_from(perch::roster_path()); }

RosterStore RosterStore::load_from(const std::filesystem::path& path) {
  return store_detail::load_store<RosterStore>(path);
}

std::string RosterStore::to_json_text() const {
  json::Value v = json::Value::object();
  // Both arrays are written even when empty.
  v["members"] = json::Value::array();
  for (const auto& e : members) v["members"].push_back(to_json(e));
  v["tombstones"] = json::Value::array();
  for (const auto& t : tombstones) v["tombstones"].push_back(to_json(t));
  return json::dump_pretty(v);
}

std::expected<void, RosterStoreError> RosterStore::save() const {
  return save_to(perch::roster_path());
}

std::expected<void, RosterStoreError> RosterStore::save_to(
    const std::filesystem::path& path) const {
  std::string text = to_json_text();
  if (auto saved = atomic::replace_file_creating_folder(path, as_bytes(text)); !saved)
    return std::unexpected(RosterStoreError{RosterStoreError::Kind::Io, saved.error().display()});
  return {};
}

// Copies the members and tombstones of one subnet, keeping their order.
RosterStore RosterStore::for_subnet(std::string_view subnet) const {
  RosterStore out;
  for (const auto& e : members)
    if (e.subnet == subnet) out.members.push_back(e);
  for (const auto& t : tombstones)
    if (t.subnet == subnet) out.tombstones.push_back(t);
  return out;
}

UpsertOutcome RosterStore::upsert_newer(RosterEntry entry) {
  auto it = std::ranges::find_if(
      members, [&](const RosterEntry& m) { return has_key(entry.subnet, entry.pubkey_hex, m); });
  if (it == members.end()) {
    members.push_back(std::move(entry));
    return UpsertOutcome::Inserted;
  }
  // Ties keep the stored entry: stored epoch 5 with a new epoch 5 gives Unchanged, 6 gives
  // Replaced. Later members with the same key are never looked at.
  if (entry.lease_epoch > it->lease_epoch) {
    *it = std::move(entry);
    return UpsertOutcome::Replaced;
  }
  return UpsertOutcome::Unchanged;
}

void RosterStore::put_member(std::string_view subnet, std::string_view pubkey_hex,
                             std::string label, std::string machine_id,
                             std::optional<json::Value> address, std::string last_seen,
                             std::uint64_t lease_epoch) {
  // The replacement is whole: an address passed as none clears the stored address too.
  RosterEntry entry{std::string(pubkey_hex), std::string(subnet), std::move(label),
                    std::move(machine_id), std::move(address), std::move(last_seen),
                    lease_epoch};
  auto it = std::ranges::find_if(
      members, [&](const RosterEntry& m) { return has_key(subnet, pubkey_hex, m); });
  if (it == members.end())
    members.push_back(std::move(entry));
  else
    *it = std::move(entry);
}

bool RosterStore::is_tombstoned(std::string_view subnet, std::string_view pubkey_hex) const {
  return std::ranges::any_of(
      tombstones, [&](const Tombstone& t) { return has_key(subnet, pubkey_hex, t); });
}

void RosterStore::add_tombstone(std::string_view subnet, std::string_view pubkey_hex,
                                std::string stamp) {
  if (is_tombstoned(subnet, pubkey_hex)) return;
  tombstones.push_back(Tombstone{std::string(pubkey_hex), std::string(subnet), std::move(stamp)});
}

bool RosterStore::remove_tombstone(std::string_view subnet, std::string_view pubkey_hex) {
  // Removes every match, so duplicates loaded from a file, which add_tombstone never creates, all
  // go at once.
  return std::erase_if(tombstones, [&](const Tombstone& t) {
           return has_key(subnet, pubkey_hex, t);
         }) > 0;
}

}  // namespace vyr::roster
