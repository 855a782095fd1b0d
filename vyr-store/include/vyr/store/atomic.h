// Replacing a file whole: the new bytes go to a temporary file beside the
// target, which is then renamed over it, so a reader sees the old file or the
// new one, never a torn one. Failed renames are retried briefly; how, and
// the temporary file's name, is the caller's policy.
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

// Sleeps the calling thread.
void pause_thread(std::chrono::milliseconds d);

bool is_transient_rename_error(const IoError& error);

std::chrono::milliseconds retry_delay(std::uint32_t failed_attempts);

// The store files' temporary sibling: "<name>.tmp", or "epoch.tmp" for a
// target whose name is missing or not UTF-8.
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// The file operations a replacement makes, as seams for tests.
struct ReplaceOps {
  RenameFn rename = platform_rename;
  std::function<void(std::chrono::milliseconds)> pause = pause_thread;
  fs::WriteStep write = fs::os_write;
};

// What differs between the files replaced this way; the defaults are the
// store files' rules.
struct ReplacePolicy {
  // The sibling the bytes are written to first.
  std::filesystem::path (*temp_path)(const std::filesystem::path& target) = temp_path_for;
  std::uint32_t attempts = kReplaceAttempts;
  // Which failed renames are tried again, and the pause after the n-th.
  bool (*retries)(const IoError& error) = is_transient_rename_error;
  std::chrono::milliseconds (*delay)(std::uint32_t failed_attempts) = retry_delay;
  // After the last failed rename the complete temporary file stays (the
  // next write of the target removes it); otherwise it is removed.
  bool keep_temp_after_failed_renames = false;
};

// Writes the bytes to the policy's temporary sibling and renames it over the
// target. The target's folder must exist. A write that fails part-way
// removes its partial file and tries no rename.
IoStatus replace_file(const std::filesystem::path& target, ByteView bytes,
                      const ReplacePolicy& policy, const ReplaceOps& ops = {});

// replace_file with the store files' rules.
IoStatus replace_file_atomically(const std::filesystem::path& target, ByteView bytes,
                                 const RenameFn& rename = platform_rename,
                                 const fs::WriteStep& write = fs::os_write);

// The same after creating the target's folder with every missing parent.
IoStatus replace_file_creating_folder(const std::filesystem::path& target, ByteView bytes);

// Tries the rename up to policy.attempts times while policy.retries the
// failure, pausing policy.delay(n) after the n-th; returns the last
// attempt's error.
IoStatus rename_with_retry(const ReplacePolicy& policy, const std::filesystem::path& from,
                           const std::filesystem::path& to, const ReplaceOps& ops = {});

}  // namespace vyr::atomic
