// The attachment store (identity/attachment.json): the subnets this node is
// detached from. Written by other programs; any fault reads as no detachment.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/store/subnet.h"

namespace vyr::attachment {

struct AttachmentStore {
  std::set<std::string, std::less<>> detached;

  static AttachmentStore load();
  static AttachmentStore load_from(const std::filesystem::path& path);
  static AttachmentStore parse(std::string_view text);

  bool is_detached(std::string_view subnet) const { return detached.contains(subnet); }
  // Drops the records of detached subnets, keeping the others in order.
  void retain_attached(std::vector<subnet::SubnetRecord>& records) const;
};

}  // namespace vyr::attachment
