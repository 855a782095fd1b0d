/*
 * Replaces a file's whole content by writing the bytes to a temporary file beside it and renaming
 * that over the target. A failed rename is retried under a ReplacePolicy, which sets the number of
 * attempts, which errors are retried and the pauses; ReplaceOps supplies the rename, write and
 * pause steps so tests can script them.
 */
#include "vyr/store/atomic.h"

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include "vyr/base/fs.h"
#include "vyr/base/bytes.h"

namespace vyr::atomic {

IoStatus platform_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

// The temporary file sits in the target's own folder, so the rename never crosses file systems.
// Example: "/d/roster.json" gives "/d/roster.json.tmp"; "/d/" and "/d/.." have no usable name and
// give "/d/epoch.tmp" and "/d/../epoch.tmp".
std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  std::filesystem::path name = target.filename();
  std::string text = name.string();
  bool has_name = !text.empty() && name != "." && name != "..";
  if (!has_name) return target / "epoch.tmp";
  if (!is_valid_utf8(text)) text = "epoch";
  std::filesystem::path tmp = target;
  tmp.replace_filename(text + ".tmp");
  return tmp;
}

IoStatus replace_file(const std::filesystem::path& target, ByteView bytes,
                      const ReplacePolicy& policy, const ReplaceOps& ops) {
  std::filesystem::path tmp = policy.temp_path(target);
  if (auto written = fs::write_file(tmp, bytes, ops.write); !written) return written;
  auto renamed = rename_with_retry(policy, tmp, target, ops);
  // A failed rename leaves the target as it was; a failed delete of the temporary file is ignored,
  // so the rename's error is what returns.
  if (!renamed && !policy.keep_temp_after_failed_renames) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
  }
  return renamed;
}

IoStatus replace_file_atomically(const std::filesystem::path& target, ByteView bytes,
                                 const RenameFn& rename, const fs::WriteStep& write) {
  return replace_file(target, bytes, {}, {.rename = rename, .write = write});
}

IoStatus replace_file_creating_folder(const std::filesystem::path& target, ByteView bytes) {
  if (target.has_parent_path())
    if (auto made = fs::create_dir_all(target.parent_path()); !made) return made;
  return replace_file_atomically(target, bytes);
}

IoStatus rename_with_retry(const ReplacePolicy& policy, const std::filesystem::path& from,
                           const std::filesystem::path& to, const ReplaceOps& ops) {
  std::uint32_t failures = 0;
  for (;;) {
    auto result = ops.rename(from, to);
    if (result) return result;
    ++failures;
    // attempts counts calls, not retries: with attempts 3, the third failure returns its error
    // after pauses of delay(1) and delay(2). The first call is made even with attempts 0.
    if (failures >= policy.attempts || !policy.retries(result.error())) return result;
    ops.pause(policy.delay(failures));
  }
}

void pause_thread(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

bool is_transient_rename_error(const IoError& error) {
  // On Windows a virus scanner or indexer holding the file open makes the
  // rename fail with ERROR_ACCESS_DENIED (5) or ERROR_SHARING_VIOLATION (32)
  // for a moment; EACCES and EBUSY are their POSIX counterparts.
  if (error.os_code) {
#ifdef _WIN32
    return *error.os_code == 5 || *error.os_code == 32;
#else
    return *error.os_code == EACCES || *error.os_code == EBUSY;
#endif
  }
  // An error with an OS code is judged by the code alone, so EPERM, though of kind
  // PermissionDenied, is not retried.
  return error.kind == ErrorKind::PermissionDenied;
}

std::chrono::milliseconds retry_delay(std::uint32_t failed_attempts) {
  // 2 ms per failed attempt, capped at 50: 9 failures give 18 ms, 25 or more give 50. Widening to
  // 64 bits keeps UINT32_MAX from wrapping.
  std::uint64_t ms = 2 * static_cast<std::uint64_t>(failed_attempts);
  return std::chrono::milliseconds(ms < 50 ? ms : 50);
}

}  // namespace vyr::atomic
