/*
 * Reads the attachment file, a list of detached subnet names, which retain_attached uses through
 * is_detached to drop records from a subnet list.
 */
#include "vyr/store/attachment.h"

#include <algorithm>

#include "load_store.h"
#include "vyr/base/json.h"
#include "vyr/store/perch.h"

namespace vyr::attachment {

AttachmentStore AttachmentStore::parse(std::string_view text) {
  auto v = json::parse_strict(text);
  if (!v) return {};
  json::Record top(*v, {"detached"}, 0, 1);
  const json::Value* names = top.opt_array("detached");
  if (top.failed()) return {};
  AttachmentStore store;
  if (names) {
    for (const auto& name : *names) {
      // One entry that is not a string empties the whole store, not just that name.
      if (!name.is_string()) return {};
      store.detached.insert(name.get<std::string>());
    }
  }
  return store;
}

AttachmentStore AttachmentStore::load() { return load_from(perch::attachment_path()); }

AttachmentStore AttachmentStore::load_from(const std::filesystem::path& path) {
  return store_detail::load_store<AttachmentStore>(path);
}

void AttachmentStore::retain_attached(std::vector<subnet::SubnetRecord>& records) const {
  // The records that stay keep their order.
  std::erase_if(records, [&](const subnet::SubnetRecord& r) { return is_detached(r.name); });
}

}  // namespace vyr::attachment
