// Replacing a file whole: the new bytes go to "<name>.tmp" beside the target,
// which is then renamed over it, so a reader sees the old file or the new
// one, never a torn one. Renames are retried briefly on transient errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "vyr/base/bytes.h"
#include "vyr/base/error.h"
#include "vyr/base/fs.h"

namespace vyr::atomic {

inline constexpr std::uint32_t kReplaceAttempts = 10;

// One rename of source over destination; a seam so that tests can make it fail.
using RenameFn =
    std::function<IoStatus(const std::filesystem::path& from, const std::filesystem::path& to)>;

// The platform's rename(2), replacing an existing destination in one step.
IoStatus platform_rename(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes the bytes to the temporary sibling and renames it over the target
// (kReplaceAttempts attempts). The target's folder must exist. After a failed
// rename the temporary file is removed.
IoStatus replace_file_atomically(const std::filesystem::path& target, ByteView bytes,
                                 const RenameFn& rename = platform_rename,
                                 const fs::WriteStep& write = fs::os_write);

// The same after creating the target's folder with every missing parent.
IoStatus replace_file_creating_folder(const std::filesystem::path& target, ByteView bytes);

// Tries the rename up to `attempts` times, pausing retry_delay(n) after the
// n-th transient failure; returns the last attempt's error.
IoStatus rename_with_retry(std::uint32_t attempts, const std::filesystem::path& from,
                           const std::filesystem::path& to,
                           const RenameFn& rename = platform_rename);

bool is_transient_rename_error(const IoError& error);

std::chrono::milliseconds retry_delay(std::uint32_t failed_attempts);

// The sibling that replace_file_atomically writes first.
std::filesystem::path temp_path_for(const std::filesystem::path& target);

}  // namespace vyr::atomic
