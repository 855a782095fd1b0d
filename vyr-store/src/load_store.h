// The one way every store file is loaded: text that cannot be read as UTF-8
// reads as the empty store, like text that does not parse.
#pragma once

#include <filesystem>

#include "vyr/base/fs.h"

namespace vyr::store_detail {

template <class Store>
Store load_store(const std::filesystem::path& path) {
  auto text = fs::read_utf8_file(path);
  if (!text) return Store{};
  return Store::parse(*text);
}

}  // namespace vyr::store_detail
