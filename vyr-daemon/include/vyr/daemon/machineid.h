// The machine id: a digest that stays the same for one installation when
// the node key changes. Its source is the Windows machine GUID, or else a
// random value kept in the file "machine-id" of the identity folder. Only
// the digest leaves this module.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vyr::machineid {

// Of the GUID, else of the fallback value; none when neither gives one.
// Nothing is cached.
std::optional<std::string> machine_id();

// The machine GUID, trimmed; none on any failure or when blank. Platforms
// without the Windows registry always give none.
std::optional<std::string> read_machine_guid();

// Decodes a registry string value: size_bytes as the registry reported it,
// the terminating unit dropped, at most 128 units used, unpaired surrogates
// as U+FFFD, white space trimmed; none when blank.
std::optional<std::string> guid_from_reg_value(std::span<const char16_t> buffer,
                                               std::uint32_t size_bytes);

// The fallback file's trimmed content, or a new value stored there; none
// when the new value cannot be stored.
std::optional<std::string> fallback_machine_id();
std::optional<std::string> fallback_machine_id_at(const std::filesystem::path& path);

// SHA-256 hex of "vyr-machine-id:" followed by the trimmed source value.
std::string hash_machine_guid(std::string_view source);

}  // namespace vyr::machineid
