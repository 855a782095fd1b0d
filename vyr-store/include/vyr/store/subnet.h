// The subnet store (identity/subnet.json): the node's subnet memberships.
// Written by other programs; read here strictly in the details and
// forgivingly as a whole: any fault reads as the empty store.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::subnet {

inline constexpr std::size_t TOTP_SEED_LEN = 20;
using SeedBytes = std::array<std::uint8_t, TOTP_SEED_LEN>;

// 40 ASCII hex digits of either case; none for any other text.
std::optional<SeedBytes> parse_seed_hex(std::string_view text);

struct SubnetRecord {
  std::string name;
  std::string seed_hex;
  std::uint64_t epoch = 0;
  std::optional<std::string> prev_seed_hex;
  std::optional<std::string> user;
  std::string created;
  bool hide_new_endpoints = false;

  std::optional<SeedBytes> seed_bytes() const { return parse_seed_hex(seed_hex); }

  friend bool operator==(const SubnetRecord&, const SubnetRecord&) = default;
};

struct SubnetStore {
  std::vector<SubnetRecord> subnets;

  static SubnetStore load();
  static SubnetStore load_from(const std::filesystem::path& path);
  // Parses the file's text; any fault gives the empty store.
  static SubnetStore parse(std::string_view text);

  // The first record with exactly this name.
  const SubnetRecord* find(std::string_view name) const;
};

}  // namespace vyr::subnet
