// The registry host: when a joiner introduces itself with a label and a
// machine id, older node ids of that machine are evicted from the subnet's
// registry file, tombstoned in the roster, added to "repair-evict.meta" and
// reported on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/base/bytes.h"
#include "vyr/base/error.h"
#include "vyr/base/fs.h"
#include "vyr/net/registry.h"
#include "vyr/store/atomic.h"
#include "vyr/store/roster.h"

namespace vyr::registryhost {

struct Eviction {
  std::string label;
  std::string machine_id;
  std::string stale_node;
  std::string new_node;

  bool operator==(const Eviction&) const = default;
};

// Node ids other than new_node whose instances carry exactly this label and
// machine id; without duplicates, in order of discovery.
std::vector<std::string> find_rekeyed_nodes(const registry::SubnetRegistry& registry,
                                            std::string_view label, std::string_view machine_id,
                                            std::string_view new_node);

// The file operations write_atomic makes, as seams for tests.
using WriteOps = atomic::ReplaceOps;
WriteOps default_write_ops();

// Removes the stale ids from the registry file of the subnet and tombstones
// them in the roster (in memory; the caller saves it). A missing or
// unreadable registry file, or a subnet name that is no plain file name,
// changes nothing; so does a registry file that cannot be rewritten (the
// result is then empty, nothing is tombstoned or printed).
std::vector<Eviction> evict_rekeyed_machines(roster::RosterStore& roster, std::string_view subnet,
                                             std::string_view new_node, std::string_view label,
                                             std::string_view machine_id,
                                             const std::filesystem::path& registry_dir,
                                             const WriteOps& ops = default_write_ops());

// folder/"<subnet>.json"; none when the name could reach outside the folder
// or name another file (empty, ".", "..", a separator, a drive colon, NUL).
std::optional<std::filesystem::path> registry_file_path(const std::filesystem::path& registry_dir,
                                                        std::string_view subnet);
std::filesystem::path repair_evict_meta_path(const std::filesystem::path& registry_dir);

inline constexpr std::uint32_t kRenameAttempts = 5;
// The target's extension replaced by "json.tmp" (appended when it has none).
std::filesystem::path temp_path_for(const std::filesystem::path& target);
// The registry files' rules: the temporary sibling above, renamed over the
// target in up to 5 attempts with pauses of 20, 40, 80 and 160 ms after any
// error. A final failure leaves the temporary file in place.
atomic::ReplacePolicy write_policy();
IoStatus write_atomic(const std::filesystem::path& target, ByteView bytes,
                      const WriteOps& ops = default_write_ops());

// Wall-clock milliseconds since the Unix epoch; 0 before it.
std::uint64_t unix_time_ms();

}  // namespace vyr::registryhost
