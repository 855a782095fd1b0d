// Registry records: the per-subnet document that lists node instances under
// ids, with a table of node labels. This system only reads such documents,
// removes instances and writes them back; another component creates them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/base/json.h"

namespace vyr::registry {

enum class Status { Active, Dormant, Suspended, Offline };

std::string_view status_name(Status s);
std::optional<Status> parse_status(std::string_view name);

struct Instance {
  std::string node;
  Status status = Status::Active;
  std::uint64_t epoch = 0;
  std::optional<std::string> resources;
  std::optional<std::uint64_t> last_active_ms;
  std::vector<std::string> shell_adapters;
  std::optional<std::string> node_label;
  std::optional<std::string> machine_id;
  std::optional<std::string> endpoint_type;

  bool operator==(const Instance&) const = default;
};

struct NodeLabel {
  std::string label;
  std::uint64_t epoch = 0;

  bool operator==(const NodeLabel&) const = default;
};

// std::string orders by unsigned byte comparison, which is the UTF-8 byte
// order the document is written in.
struct SubnetRegistry {
  std::map<std::string, std::vector<Instance>> by_id;
  std::map<std::string, NodeLabel> node_labels;

  // The whole document, or none when anything in it is malformed (no
  // partial document). Unknown members are skipped; a listed member given
  // twice is refused; within either map a repeated key keeps the later entry.
  static std::optional<SubnetRegistry> parse(std::string_view text);

  json::Value to_json() const;
  // The file form: two-space pretty layout.
  std::string to_text() const;

  std::vector<std::string> ids() const;
  // The instances under the id in stored order; empty when the id is absent.
  const std::vector<Instance>& instances(const std::string& id) const;

  // Removes every instance for which keep answers false and every id left
  // without instances; node_labels stays untouched. Returns the number removed.
  template <class Keep>
  std::uint64_t retain_instances(Keep&& keep) {
    std::uint64_t removed = 0;
    for (auto it = by_id.begin(); it != by_id.end();) {
      auto& list = it->second;
      std::size_t before = list.size();
      std::erase_if(list, [&](const Instance& i) { return !keep(i); });
      removed += before - list.size();
      it = list.empty() ? by_id.erase(it) : std::next(it);
    }
    return removed;
  }

  bool operator==(const SubnetRegistry&) const = default;
};

// The first 8 Unicode characters of the text (the whole text when shorter).
std::string short_id(std::string_view text);

}  // namespace vyr::registry
