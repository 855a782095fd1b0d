/*
 * Parses and writes the subnet registry JSON: by_id maps each id to an array of instance records,
 * and node_labels maps keys to label-and-epoch records. Parsing is all-or-nothing. A non-object,
 * an unknown status name, a non-string adapter, or any failure reported by json::Record makes the
 * whole parse return nullopt. to_json always writes both top-level objects but writes optional
 * instance fields only when set. Also maps statuses to and from their names, and shortens ids to
 * their first eight characters.
 */
#include "vyr/net/registry.h"

#include <array>

namespace vyr::registry {

namespace {

// Indexed by the Status value, so this order must match the enum.
constexpr std::array<std::string_view, 4> kStatusNames = {"Active", "Dormant", "Suspended",
                                                          "Offline"};

std::optional<Instance> read_instance(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  json::Record r(v, {"node", "status", "epoch", "resources", "last_active_ms", "shell_adapters",
                     "node_label", "machine_id", "endpoint_type"});
  Instance out;
  out.node = r.req_string("node");
  // An unrecognised status rejects the instance, and through it the whole registry.
  auto status = parse_status(r.req_string("status"));
  if (!status) return std::nullopt;
  out.status = *status;
  out.epoch = r.req_u64("epoch");
  out.resources = r.opt_string("resources");
  out.last_active_ms = r.opt_u64("last_active_ms");
  // Every adapter must be a string; a single other value rejects the instance.
  if (const json::Value* adapters = r.opt_array("shell_adapters")) {
    for (const auto& a : *adapters) {
      if (!a.is_string()) return std::nullopt;
      out.shell_adapters.push_back(a.get<std::string>());
    }
  }
  out.node_label = r.opt_string("node_label");
  out.machine_id = r.opt_string("machine_id");
  out.endpoint_type = r.opt_string("endpoint_type");
  // Failures of required fields and types are checked once here, after every field has been read.
  if (r.failed()) return std::nullopt;
  return out;
}

std::optional<NodeLabel> read_label(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  json::Record r(v, {"label", "epoch"});
  NodeLabel out{r.req_string("label"), r.req_u64("epoch")};
  if (r.failed()) return std::nullopt;
  return out;
}

json::Value instance_json(const Instance& i) {
  json::Value o = json::Value::object();
  o["node"] = i.node;
  o["status"] = std::string(status_name(i.status));
  o["epoch"] = i.epoch;
  if (i.resources) o["resources"] = *i.resources;
  if (i.last_active_ms) o["last_active_ms"] = *i.last_active_ms;
  // An empty adapter list is left out, and read_instance reads a missing list as empty, so it
  // round-trips.
  if (!i.shell_adapters.empty()) o["shell_adapters"] = i.shell_adapters;
  if (i.node_label) o["node_label"] = *i.node_label;
  if (i.machine_id) o["machine_id"] = *i.machine_id;
  if (i.endpoint_type) o["endpoint_type"] = *i.endpoint_type;
  return o;
}

}  // namespace

// Names come from the same table that parse_status searches, so each name parses back to its
// status.
std::string_view status_name(Status s) { return kStatusNames[static_cast<std::size_t>(s)]; }

std::optional<Status> parse_status(std::string_view name) {
  for (std::size_t i = 0; i < kStatusNames.size(); ++i)
    if (kStatusNames[i] == name) return static_cast<Status>(i);
  return std::nullopt;
}

// Both top-level objects are optional, and a missing one leaves its map empty.
std::optional<SubnetRegistry> SubnetRegistry::parse(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  json::Record r(*doc, {"by_id", "node_labels"});
  const json::Value* by_id = r.opt_object("by_id");
  const json::Value* labels = r.opt_object("node_labels");
  if (r.failed()) return std::nullopt;

  SubnetRegistry out;
  if (by_id) {
    for (const auto& [id, list] : by_id->items()) {
      if (!list.is_array()) return std::nullopt;
      std::vector<Instance> instances;
      for (const auto& v : list) {
        auto inst = read_instance(v);
        if (!inst) return std::nullopt;
        instances.push_back(std::move(*inst));
      }
      out.by_id.insert_or_assign(id, std::move(instances));
    }
  }
  if (labels) {
    for (const auto& [key, v] : labels->items()) {
      auto label = read_label(v);
      if (!label) return std::nullopt;
      out.node_labels.insert_or_assign(key, std::move(*label));
    }
  }
  return out;
}

json::Value SubnetRegistry::to_json() const {
  json::Value ids = json::Value::object();
  for (const auto& [id, list] : by_id) {
    json::Value arr = json::Value::array();
    for (const auto& i : list) arr.push_back(instance_json(i));
    ids[id] = std::move(arr);
  }
  json::Value labels = json::Value::object();
  for (const auto& [key, l] : node_labels) {
    json::Value o = json::Value::object();
    o["label"] = l.label;
    o["epoch"] = l.epoch;
    labels[key] = std::move(o);
  }
  json::Value doc = json::Value::object();
  doc["by_id"] = std::move(ids);
  doc["node_labels"] = std::move(labels);
  return doc;
}

std::string SubnetRegistry::to_text() const { return json::dump_pretty(to_json()); }

std::vector<std::string> SubnetRegistry::ids() const {
  std::vector<std::string> out;
  out.reserve(by_id.size());
  for (const auto& [id, _] : by_id) out.push_back(id);
  return out;
}

// An unknown id returns a reference to a shared static empty vector, so the result never dangles
// and needs no check.
const std::vector<Instance>& SubnetRegistry::instances(const std::string& id) const {
  static const std::vector<Instance> kNone;
  auto it = by_id.find(id);
  return it == by_id.end() ? kNone : it->second;
}

// Keeps the first eight UTF-8 characters by counting only lead bytes. For "abcdefghij", the ninth
// lead byte is at i=8, so the result is "abcdefgh". Text of eight or fewer characters is returned
// whole.
std::string short_id(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A UTF-8 continuation byte never starts a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == 8) return std::string(text.substr(0, i));
    ++chars;
  }
  return std::string(text);
}

}  // namespace vyr::registry
