/*
 * Removes stale keys of a re-keyed machine from a subnet's registry file. Instances with the
 * joiner's label and machine id but another node key are dropped from the file. Each stale node is
 * then tombstoned in the roster, logged, and added to a side file of evicted ids. Writes use
 * atomic replace through a .json.tmp temp file, with retries and growing delays.
 */
#include "vyr/daemon/registryhost.h"

#include <algorithm>
#include <set>

#include "vyr/base/fs.h"
#include "vyr/base/json.h"
#include "vyr/base/oplog.h"
#include "vyr/store/atomic.h"

namespace vyr::registryhost {

namespace {

std::set<std::string> read_meta_ids(const std::filesystem::path& path) {
  std::set<std::string> ids;
  auto text = fs::read_utf8_file(path);
  // A missing side file gives an empty set, so the new ids start a fresh list.
  if (!text) return ids;
  auto v = json::parse_strict(*text);
  if (!v || !v->is_array()) return ids;
  for (const auto& e : *v) {
    // One non-string entry discards every id read so far, so the side file is rewritten with only
    // the new ids.
    if (!e.is_string()) return {};
    ids.insert(e.get<std::string>());
  }
  return ids;
}

}  // namespace

std::vector<std::string> find_rekeyed_nodes(const registry::SubnetRegistry& registry,
                                            std::string_view label, std::string_view machine_id,
                                            std::string_view new_node) {
  std::vector<std::string> stale;
  for (const auto& [id, list] : registry.by_id) {
    for (const auto& inst : list) {
      // The joiner's own key is never treated as stale.
      if (inst.node == new_node) continue;
      // A match needs both label and machine id present and equal; an instance missing either is
      // left alone.
      if (!inst.node_label || *inst.node_label != label) continue;
      if (!inst.machine_id || *inst.machine_id != machine_id) continue;
      // Each node is listed once, in the order it was first found.
      if (std::find(stale.begin(), stale.end(), inst.node) == stale.end())
        stale.push_back(inst.node);
    }
  }
  return stale;
}

std::vector<Eviction> evict_rekeyed_machines(roster::RosterStore& roster, std::string_view subnet,
                                             std::string_view new_node, std::string_view label,
                                             std::string_view machine_id,
                                             const std::filesystem::path& registry_dir,
                                             const WriteOps& ops) {
  auto path = registry_file_path(registry_dir, subnet);
  // An unusable subnet name means no file is touched and nothing is evicted.
  if (!path) return {};
  auto text = fs::read_utf8_file(*path);
  if (!text) return {};
  auto doc = registry::SubnetRegistry::parse(*text);
  // A missing or unparsable registry file also means nothing is evicted.
  if (!doc) return {};

  std::vector<std::string> stale = find_rekeyed_nodes(*doc, label, machine_id, new_node);
  if (stale.empty()) return {};

  // The rewritten registry file is what makes an eviction real: when it
  // cannot be stored, nothing is tombstoned or reported, and the next pass
  // finds the same nodes again.
  doc->retain_instances([&](const registry::Instance& i) {
    return std::find(stale.begin(), stale.end(), i.node) == stale.end();
  });
  if (!write_atomic(*path, as_bytes(doc->to_text()), ops)) return {};

  std::vector<Eviction> out;
  for (const auto& s : stale) {
    // Each tombstone is stamped with the current Unix time in milliseconds.
    roster.add_tombstone(subnet, s, std::to_string(unix_time_ms()));
    oplog::line("MACHINE_REKEYED:" + std::string(subnet) + " machine '" + std::string(label) +
                "' (id " + registry::short_id(machine_id) + "\u2026): last seen as " +
                registry::short_id(s) + "\u2026, now presents " + registry::short_id(new_node) +
                "\u2026 (roster tombstoned \u2014 awareness only, not a block)");
    out.push_back({std::string(label), std::string(machine_id), s, std::string(new_node)});
  }

  // The side file only records evictions that have happened; its own write
  // failure undoes nothing.
  auto meta = repair_evict_meta_path(registry_dir);
  std::set<std::string> ids = read_meta_ids(meta);
  // The std::set drops duplicates and sorts, so every id appears once and the file is written in
  // sorted order.
  ids.insert(stale.begin(), stale.end());
  json::Value arr = json::Value::array();
  for (const auto& id : ids) arr.push_back(id);
  (void)write_atomic(meta, as_bytes(json::dump_pretty(arr)), ops);
  return out;
}

std::optional<std::filesystem::path> registry_file_path(const std::filesystem::path& registry_dir,
                                                        std::string_view subnet) {
  // Refuses names that could leave the directory or not form a plain file name: empty, ".", "..",
  // or any name containing '/', '\', ':' or NUL. The view is four bytes long so that the NUL is
  // included.
  if (subnet.empty() || subnet == "." || subnet == ".." ||
      subnet.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos)
    return std::nullopt;
  return registry_dir / (std::string(subnet) + ".json");
}

std::filesystem::path repair_evict_meta_path(const std::filesystem::path& registry_dir) {
  return registry_dir / "repair-evict.meta";
}

WriteOps default_write_ops() { return {}; }

std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  // For example, "lab.json" becomes "lab.json.tmp".
  tmp.replace_extension("json.tmp");
  return tmp;
}

atomic::ReplacePolicy write_policy() {
  return {.temp_path = temp_path_for,
          .attempts = kRenameAttempts,
          .retries = [](const IoError&) { return true; },
          .delay = [](std::uint32_t failed) {
            // The delay doubles with each failure: 20 ms after the first, 40 ms after the second,
            // 80 ms after the third.
            return std::chrono::milliseconds(20 << (failed - 1));
          },
          .keep_temp_after_failed_renames = true};
}

IoStatus write_atomic(const std::filesystem::path& target, ByteView bytes, const WriteOps& ops) {
  return atomic::replace_file(target, bytes, write_policy(), ops);
}

std::uint64_t unix_time_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before the epoch is clamped to 0 instead of wrapping.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace vyr::registryhost
