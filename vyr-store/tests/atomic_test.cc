/*
 * Tests atomic replacement through the public calls, with ScriptedRename supplying the rename
 * step. Each scripted failure is an OS error tagged with its attempt number, so a test can tell
 * which failure came back; the recorded call times check the pauses and the recorded source paths
 * check the temporary name. Most tests also check that no temporary file is left behind.
 */
#include "vyr/store/atomic.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "vyr/testing/temp_home.h"

using namespace vyr;
using vyr::testing::disk_full_after;
using vyr::testing::read_text;
using vyr::testing::TempDir;
using vyr::testing::write_text;
using Clock = std::chrono::steady_clock;

namespace {

// A rename that fails with the scripted errors first, then renames for real,
// recording when each attempt happened.
struct ScriptedRename {
  std::vector<IoError> failures;
  std::vector<Clock::time_point> calls = {};
  std::vector<std::filesystem::path> sources = {};

  // The lambda holds this, so the ScriptedRename must outlive every use of the returned function.
  atomic::RenameFn fn() {
    return [this](const std::filesystem::path& from, const std::filesystem::path& to) -> IoStatus {
      calls.push_back(Clock::now());
      sources.push_back(from);
      // The first failures.size() calls fail in order, call n returning failures[n-1]; every later
      // call renames for real.
      if (calls.size() <= failures.size()) return std::unexpected(failures[calls.size() - 1]);
      return atomic::platform_rename(from, to);
    };
  }
};

IoError os_error(int code, int attempt) {
  IoError e = IoError::from_os(code);
  e.message = "attempt " + std::to_string(attempt);
  return e;
}

std::vector<IoError> failing(int code, int count) {
  std::vector<IoError> out;
  // Numbered from 1, matching the call count in ScriptedRename.
  for (int i = 1; i <= count; ++i) out.push_back(os_error(code, i));
  return out;
}

TEST(AtomicReplace, CreatesOrReplacesWithExactlyTheNewBytes) {
  TempDir dir;
  auto target = dir / "roster.json";
  ASSERT_TRUE(atomic::replace_file_atomically(target, as_bytes("first")));
  EXPECT_EQ(read_text(target), "first");
  ASSERT_TRUE(atomic::replace_file_atomically(target, as_bytes("2")));
  EXPECT_EQ(read_text(target), "2");
  // Empty bytes give an empty file; the single folder entry checked below shows nothing besides
  // the target was left.
  ASSERT_TRUE(atomic::replace_file_atomically(target, {}));
  EXPECT_EQ(read_text(target), "");
  EXPECT_FALSE(std::filesystem::exists(dir / "roster.json.tmp"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// Whatever was left at the temporary path (a planted link, a stale file of
// an earlier failed write) neither receives the bytes nor ends up as the
// target: the target becomes a plain file of its own.
TEST(AtomicReplace, TemporaryPathIsCreatedAfreshNeverThroughALink) {
  enum class Planted { LinkToFile, DanglingLink, StaleFile };
  for (Planted planted : {Planted::LinkToFile, Planted::DanglingLink, Planted::StaleFile}) {
    SCOPED_TRACE(planted == Planted::LinkToFile     ? "link to a file"
                 : planted == Planted::DanglingLink ? "dangling link"
                                                    : "stale file");
    TempDir dir, outside;
    const auto victim = outside / "victim";
    const auto target = dir / "roster.json";
    const auto tmp = dir / "roster.json.tmp";
    write_text(target, "old");
    if (planted == Planted::LinkToFile) write_text(victim, "theirs");
    // The stale file is longer than the new bytes, so any of its content left behind would show in
    // the target.
    if (planted == Planted::StaleFile)
      write_text(tmp, "a longer stale content");
    else
      std::filesystem::create_symlink(victim, tmp);

    ASSERT_TRUE(atomic::replace_file_atomically(target, as_bytes("new")));
    EXPECT_FALSE(std::filesystem::is_symlink(target));
    EXPECT_EQ(read_text(target), "new");
    // symlink_status sees a link itself, so this checks that neither a link nor a file is left at
    // the temporary path.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp)));
    if (planted == Planted::LinkToFile)
      EXPECT_EQ(read_text(victim), "theirs");
    else
      EXPECT_FALSE(std::filesystem::exists(victim));
  }
}

TEST(AtomicReplace, FailedWriteLeavesNoTemporaryFileAndTriesNoRename) {
  TempDir dir;
  auto target = dir / "roster.json";
  write_text(target, "old");
  ScriptedRename rename;
  auto result = atomic::replace_file_atomically(target, as_bytes("new content"), rename.fn(),
                                                disk_full_after(4));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().os_code, ENOSPC);
  EXPECT_TRUE(rename.calls.empty());
  EXPECT_EQ(read_text(target), "old");
  EXPECT_FALSE(std::filesystem::exists(dir / "roster.json.tmp"));
}

TEST(AtomicReplace, TemporaryNameIsTheFileNamePlusTmp) {
  struct Case {
    std::filesystem::path target, temp;
  } cases[] = {
      {"/d/roster.json", "/d/roster.json.tmp"},
      {"roster.json", "roster.json.tmp"},
      {"/d/peer-addrs", "/d/peer-addrs.tmp"},
      {"/d/", "/d/epoch.tmp"},           // no file name
      {"/d/..", "/d/../epoch.tmp"},      // no file name
      {"/d/\xff\xfe", "/d/epoch.tmp"},   // a name that is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(atomic::temp_path_for(c.target), c.temp) << c.target;
}

TEST(AtomicReplace, RetriesTransientFailuresWithGrowingPauses) {
  TempDir dir;
  auto target = dir / "roster.json";
  write_text(target, "old");
  ScriptedRename rename{failing(EBUSY, 9)};
  auto start = Clock::now();
  ASSERT_TRUE(atomic::replace_file_atomically(target, as_bytes("new"), rename.fn()));
  // Nine failures before success pause 2+4+...+18 = 90 ms in all under the default policy.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(90));
  ASSERT_EQ(rename.calls.size(), 10u);
  for (std::size_t n = 1; n < rename.calls.size(); ++n)
    EXPECT_GE(rename.calls[n] - rename.calls[n - 1], std::chrono::milliseconds(2 * n)) << n;
  EXPECT_EQ(rename.sources.front(), dir / "roster.json.tmp");
  EXPECT_EQ(read_text(target), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "roster.json.tmp"));
}

TEST(AtomicReplace, GivesUpAfterTenAttemptsAndRemovesTheTemporaryFile) {
  TempDir dir;
  auto target = dir / "roster.json";
  write_text(target, "old");
  // Twenty failures are scripted, but the default policy stops at the tenth call, so the error
  // returned is the tenth one.
  ScriptedRename rename{failing(EACCES, 20)};
  auto result = atomic::replace_file_atomically(target, as_bytes("new"), rename.fn());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "attempt 10");
  EXPECT_EQ(rename.calls.size(), 10u);
  EXPECT_EQ(read_text(target), "old");
  EXPECT_FALSE(std::filesystem::exists(dir / "roster.json.tmp"));
}

TEST(AtomicReplace, OtherErrorsEndAtOnce) {
  // None of these codes is transient, so each ends after a single call; the target never existed
  // and still does not.
  for (int code : {ENOENT, EPERM, EXDEV}) {
    TempDir dir;
    auto target = dir / "roster.json";
    ScriptedRename rename{failing(code, 3)};
    auto result = atomic::replace_file_atomically(target, as_bytes("new"), rename.fn());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().os_code, code);
    EXPECT_EQ(rename.calls.size(), 1u) << code;
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_FALSE(std::filesystem::exists(dir / "roster.json.tmp"));
  }
}

TEST(AtomicReplace, WriteFailureIsReturnedWithoutRename) {
  TempDir dir;
  ScriptedRename rename;
  // The folder "missing" does not exist, so writing the temporary file fails with NotFound before
  // any rename.
  auto result = atomic::replace_file_atomically(dir / "missing" / "f", as_bytes("x"), rename.fn());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::NotFound);
  EXPECT_TRUE(rename.calls.empty());
}

TEST(AtomicReplace, TargetWithoutFileNameUsesEpochTmp) {
  TempDir dir;
  ScriptedRename rename;
  // The trailing separator leaves an empty file name, so the temporary file is the folder's
  // epoch.tmp.
  auto target = dir.path() / "";  // the folder itself, with a trailing separator
  auto result = atomic::replace_file_atomically(target, as_bytes("x"), rename.fn());
  ASSERT_FALSE(result);  // a file cannot replace the folder
  ASSERT_EQ(rename.sources.size(), 1u);
  EXPECT_EQ(rename.sources[0], dir / "epoch.tmp");
  // The rename fails on its one call and is not retried, and the temporary file is removed.
  EXPECT_FALSE(std::filesystem::exists(dir / "epoch.tmp"));
}

TEST(AtomicRetry, TransientErrorsAndDelays) {
  EXPECT_TRUE(atomic::is_transient_rename_error(IoError::from_os(EACCES)));
  EXPECT_TRUE(atomic::is_transient_rename_error(IoError::from_os(EBUSY)));
  // Permission-denied by kind, but with another OS code: not retried.
  EXPECT_EQ(IoError::from_os(EPERM).kind, ErrorKind::PermissionDenied);
  EXPECT_FALSE(atomic::is_transient_rename_error(IoError::from_os(EPERM)));
  EXPECT_FALSE(atomic::is_transient_rename_error(IoError::from_os(ENOENT)));
  // An error with no OS code is judged by its kind alone.
  EXPECT_TRUE(atomic::is_transient_rename_error(IoError::of(ErrorKind::PermissionDenied, "x")));
  EXPECT_FALSE(atomic::is_transient_rename_error(IoError::other("x")));

  // Each pair is (failed attempts, expected ms): 2 ms per failure, capped at 50, with UINT32_MAX
  // not overflowing.
  std::pair<std::uint32_t, int> delays[] = {{0, 0}, {1, 2}, {9, 18}, {25, 50}, {26, 50}, {UINT32_MAX, 50}};
  for (auto [n, ms] : delays) EXPECT_EQ(atomic::retry_delay(n).count(), ms) << n;
}

TEST(AtomicRetry, CountsAttemptsAsGiven) {
  TempDir dir;
  ScriptedRename rename{failing(EBUSY, 5)};
  auto result =
      atomic::rename_with_retry({.attempts = 3}, dir / "a", dir / "b", {.rename = rename.fn()});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "attempt 3");
  EXPECT_EQ(rename.calls.size(), 3u);
}

}  // namespace
