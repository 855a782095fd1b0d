/*
 * Reads the subnet file into SubnetRecord values and turns seed text into bytes. parse is all or
 * nothing: one record that read_record rejects empties the store.
 */
#include "vyr/store/subnet.h"

#include "load_store.h"
#include "vyr/base/json.h"
#include "vyr/store/perch.h"

namespace vyr::subnet {

namespace {

// Gives -1 for any character that is not a hex digit, which parse_seed_hex treats as failure.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<SubnetRecord> read_record(const json::Value& v) {
  json::Record r(v, {"name", "seed_hex", "epoch", "prev_seed_hex", "user", "created",
                     "hide_new_endpoints"},
                 6, 7);
  SubnetRecord rec;
  rec.name = r.req_string("name");
  rec.seed_hex = r.req_string("seed_hex");
  rec.epoch = r.req_u64("epoch");
  rec.prev_seed_hex = r.opt_string("prev_seed_hex");
  rec.user = r.opt_string("user");
  rec.created = r.req_string("created");
  // A missing hide_new_endpoints reads as false.
  rec.hide_new_endpoints = r.flag_or("hide_new_endpoints", false);
  // All fields are read before one failed() check, so any single fault rejects the record.
  if (r.failed()) return std::nullopt;
  return rec;
}

}  // namespace

std::optional<SeedBytes> parse_seed_hex(std::string_view text) {
  // Exactly 40 characters: two per seed byte.
  if (text.size() != 2 * TOTP_SEED_LEN) return std::nullopt;
  SeedBytes out;
  for (std::size_t i = 0; i < TOTP_SEED_LEN; ++i) {
    int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // High digit first: "a5" gives 10*16+5 = 165.
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

SubnetStore SubnetStore::parse(std::string_view text) {
  auto v = json::parse_strict(text);
  if (!v) return {};
  json::Record top(*v, {"subnets"}, 0, 1);
  const json::Value* list = top.opt_array("subnets");
  if (top.failed()) return {};
  SubnetStore store;
  if (list) {
    for (const auto& item : *list) {
      auto rec = read_record(item);
      if (!rec) return {};
      store.subnets.push_back(std::move(*rec));
    }
  }
  return store;
}

SubnetStore SubnetStore::load() { return load_from(perch::subnet_path()); }

SubnetStore SubnetStore::load_from(const std::filesystem::path& path) {
  return store_detail::load_store<SubnetStore>(path);
}

// A linear scan returning a pointer into subnets, so it is valid only while that vector is not
// changed; null when no name matches.
const SubnetRecord* SubnetStore::find(std::string_view name) const {
  for (const auto& rec : subnets)
    if (rec.name == name) return &rec;
  return nullptr;
}

}  // namespace vyr::subnet
