/*
 * Tests finding, evicting and reporting registry nodes that share a machine's label and machine id
 * but present an older key. The fixture runs each pass against a "registry" directory under a
 * temporary home and captures that pass's stderr into log_. Tests then check four results
 * together: the rewritten subnet file, the roster's tombstones, the repair-evict meta file and the
 * MACHINE_REKEYED lines. WriteOps hooks make writes, renames and pauses fail on demand. The tests
 * show that a failed rewrite leaves no trace and is found again on the next pass. The last tests
 * cover write_atomic's temporary names, rename retries with growing pauses, cleanup after a failed
 * write, and the millisecond clock.
 */
#include "vyr/daemon/registryhost.h"

#include <gtest/gtest.h>

#include "vyr/base/fs.h"
#include "vyr/testing/temp_home.h"

using namespace vyr;
using namespace vyr::registryhost;
using vyr::testing::disk_full_after;
using vyr::testing::read_text;
using vyr::testing::TempDir;

namespace {

// The key the machine presents now; every match is judged against it and the log shows only its
// first eight characters.
const std::string kNew(64, 'n');
const std::string kOld(64, 'a');
// The two stale keys differ in their first eight characters, so the two log lines below can be
// told apart.
const std::string kOld2 = "b2345678" + std::string(56, 'f');
// Matched only as a whole string; the log prints its first eight characters and an ellipsis.
const std::string kMachine = "c0ffee00" + std::string(56, '1');

// Builds one registry instance with status "Active" and epoch 1; an empty label or machine leaves
// that field out, so instance("s1", "pc", "") has node_label but no machine_id and can never match
// a machine.
std::string instance(std::string_view node, std::string_view label, std::string_view machine) {
  std::string s = R"({"node":")" + std::string(node) + R"(","status":"Active","epoch":1)";
  if (!label.empty()) s += R"(,"node_label":")" + std::string(label) + "\"";
  if (!machine.empty()) s += R"(,"machine_id":")" + std::string(machine) + "\"";
  return s + "}";
}

class RegistryHost : public ::testing::Test {
 protected:
  // The directory does not exist until write_registry creates it, which lets the missing-registry
  // case see that a pass creates nothing.
  std::filesystem::path reg() const { return dir_.path() / "registry"; }
  void write_registry(std::string_view subnet, std::string_view text) {
    std::filesystem::create_directories(reg());
    ASSERT_TRUE(fs::write_file(reg() / (std::string(subnet) + ".json"), as_bytes(text)));
  }
  // Runs one eviction pass for kNew against the fixture's roster and registry directory,
  // defaulting to label "pc" and kMachine. Stderr is captured around this call only, so log_
  // always holds the output of the latest pass.
  std::vector<Eviction> evict(std::string_view subnet, std::string_view label = "pc",
                              std::string_view machine = kMachine,
                              const WriteOps& ops = default_write_ops()) {
    ::testing::internal::CaptureStderr();
    auto out = evict_rekeyed_machines(roster_, subnet, kNew, label, machine, reg(), ops);
    log_ = ::testing::internal::GetCapturedStderr();
    return out;
  }

  TempDir dir_;
  // A new fixture per test starts it empty; comparing it with RosterStore{} shows a pass added no
  // tombstone.
  roster::RosterStore roster_;
  std::string log_;
};

}  // namespace

// Matching needs both fields equal as whole strings: "PC", a missing label, a missing machine id
// and the prefix "c0ffee" all fail, and the node equal to the new key is skipped.
TEST(RegistryHostFind, MatchesLabelAndMachineExactlyAndSkipsTheNewNode) {
  auto r = registry::SubnetRegistry::parse(
      R"({"by_id":{"x":[)" + instance(kNew, "pc", kMachine) + "," +
      instance("other-label", "PC", kMachine) + "," + instance("no-machine", "pc", "") + "," +
      instance("no-label", "", kMachine) + "," + instance("other-machine", "pc", "c0ffee") + "," +
      instance("s2", "pc", kMachine) + R"(],"a":[)" + instance("s1", "pc", kMachine) + "," +
      instance("s2", "pc", kMachine) + "]}}");
  ASSERT_TRUE(r);
  // The expected order follows id "a" before "x", with each node listed at its first appearance,
  // so s2, present under both ids, appears once.
  EXPECT_EQ(find_rekeyed_nodes(*r, "pc", kMachine, kNew), (std::vector<std::string>{"s1", "s2"}));
  // With "s1" as the new key, s1 is skipped and kNew itself counts as stale; "a" yields s2, then
  // "x" adds kNew.
  EXPECT_EQ(find_rekeyed_nodes(*r, "pc", kMachine, "s1"), (std::vector<std::string>{"s2", kNew}));
}

// Neither a missing file nor one whose only instance has a lowercase status and no label or
// machine id may log, tombstone, write a meta file or create the directory.
TEST_F(RegistryHost, MissingOrBrokenRegistryChangesNothing) {
  EXPECT_TRUE(evict("home").empty());
  EXPECT_FALSE(std::filesystem::exists(reg()));
  write_registry("home", R"({"by_id":{"a":[{"node":"x","status":"active","epoch":1}]}})");
  EXPECT_TRUE(evict("home").empty());
  EXPECT_EQ(log_, "");
  EXPECT_EQ(roster_, roster::RosterStore{});
  EXPECT_FALSE(std::filesystem::exists(repair_evict_meta_path(reg())));
}

// registry_file_path refuses names with separators, dots alone, a drive-style colon, an embedded
// NUL or nothing at all, and a refused name is handled like a missing registry.
TEST_F(RegistryHost, SubnetNamesThatAreNoPlainFileNameReadAsMissing) {
  std::string doc = R"({"by_id":{"a":[)" + instance(kOld, "pc", kMachine) + "]}}";
  // A matching registry placed beside the registry directory, so a name that escaped it would find
  // and rewrite this file.
  ASSERT_TRUE(fs::write_file(dir_.path() / "escape.json", as_bytes(doc)));
  // A file literally named ".json" inside the directory, so an empty subnet name that slipped
  // through would match it.
  write_registry(".json", doc);
  const std::string_view names[] = {"../escape", "",         "..",      ".", "a/b",
                                    "a\\b",      "c:escape", std::string_view("home\0x", 6)};
  for (std::string_view name : names) {
    EXPECT_FALSE(registry_file_path(reg(), name)) << name;
    EXPECT_TRUE(evict(name).empty()) << name;
  }
  // The escape target is byte-for-byte unchanged and no refused name produced a tombstone.
  EXPECT_EQ(read_text(dir_.path() / "escape.json"), doc);
  EXPECT_TRUE(roster_.tombstones.empty());
  // Interior dots are allowed; ".json" is appended after them.
  EXPECT_EQ(registry_file_path(reg(), "home.v2"), reg() / "home.v2.json");
}

// id1 keeps only kNew. Under id2, both kOld2 and kOld go, the latter even though its label and
// machine differ. id3 holds only kOld2 and disappears, while its node_labels entry stays.
TEST_F(RegistryHost, EvictsEveryInstanceOfStaleNodesAndReportsThem) {
  write_registry("home", R"({"by_id":{
      "id1":[)" + instance(kOld, "pc", kMachine) + "," + instance(kNew, "pc", kMachine) + R"(],
      "id2":[)" + instance(kOld2, "pc", kMachine) + "," + instance(kOld, "other", "m") + R"(],
      "id3":[)" + instance(kOld2, "pc", kMachine) + R"(]},
      "node_labels":{"id3":{"label":"L","epoch":1}}})");
  // The meta file already lists kOld2 among two other keys, so the pass must merge into it rather
  // than overwrite.
  ASSERT_TRUE(fs::write_file(repair_evict_meta_path(reg()),
                             as_bytes(R"(["zz", ")" + kOld2 + R"(", "00"])")));
  // kOld2 is already tombstoned with stamp "17"; the pass must neither duplicate it nor replace
  // the stamp.
  roster_.add_tombstone("home", kOld2, "17");

  auto out = evict("home");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (Eviction{"pc", kMachine, kOld, kNew}));
  EXPECT_EQ(out[1].stale_node, kOld2);

  // Each line shows the subnet, the quoted label, and eight characters plus an ellipsis for the
  // machine id, stale key and new key.
  EXPECT_EQ(log_,
            "MACHINE_REKEYED:home machine 'pc' (id c0ffee00\u2026): last seen as aaaaaaaa\u2026, "
            "now presents nnnnnnnn\u2026 (roster tombstoned \u2014 awareness only, not a block)\n"
            "MACHINE_REKEYED:home machine 'pc' (id c0ffee00\u2026): last seen as b2345678\u2026, "
            "now presents nnnnnnnn\u2026 (roster tombstoned \u2014 awareness only, not a block)\n");

  ASSERT_EQ(roster_.tombstones.size(), 2u);
  EXPECT_EQ(roster_.tombstones[0].stamp, "17");  // already tombstoned: the old stamp stays
  EXPECT_EQ(roster_.tombstones[1].pubkey_hex, kOld);
  EXPECT_EQ(roster_.tombstones[1].subnet, "home");
  // The stamp the pass wrote for kOld does not begin with a non-digit character.
  EXPECT_NE(roster_.tombstones[1].stamp.find_first_not_of("0123456789"), 0u);

  // Every instance of a stale node goes, whatever its label; emptied ids go.
  EXPECT_EQ(read_text(reg() / "home.json"),
            "{\n  \"by_id\": {\n    \"id1\": [\n      {\n        \"node\": \"" + kNew +
                "\",\n        \"status\": \"Active\",\n        \"epoch\": 1,\n"
                "        \"node_label\": \"pc\",\n        \"machine_id\": \"" + kMachine +
                "\"\n      }\n    ]\n  },\n  \"node_labels\": {\n    \"id3\": {\n"
                "      \"label\": \"L\",\n      \"epoch\": 1\n    }\n  }\n}");
  // Like the registry, the meta file is written with two-space indentation and no final newline.
  // Its keys come out sorted and deduplicated: "zz", kOld2 and "00" plus kOld give "00", kOld,
  // kOld2, "zz".
  EXPECT_EQ(read_text(repair_evict_meta_path(reg())),
            "[\n  \"00\",\n  \"" + kOld + "\",\n  \"" + kOld2 + "\",\n  \"zz\"\n]");
  EXPECT_FALSE(std::filesystem::exists(reg() / "home.json.tmp"));
  EXPECT_FALSE(std::filesystem::exists(reg() / "repair-evict.json.tmp"));

  // Evicted once, not found again.
  EXPECT_TRUE(evict("home").empty());
  // The stale instances are gone from home.json, so this pass matches nothing and logs nothing.
  EXPECT_EQ(log_, "");
}

// An eviction whose registry file could not be rewritten did not happen:
// nothing may claim it did. The next pass finds the same nodes again.
TEST_F(RegistryHost, FailedRegistryWriteIsNotReportedAsDone) {
  WriteOps disk_full = default_write_ops();
  // The temporary file's write fails with ENOSPC partway through.
  disk_full.write = disk_full_after(10);
  WriteOps rename_refused = default_write_ops();
  // Every rename fails with EROFS, so write_atomic exhausts its retries.
  rename_refused.rename = [](const std::filesystem::path&, const std::filesystem::path&) -> IoStatus {
    return std::unexpected(IoError::from_os(EROFS));
  };
  // A no-op pause keeps the retries from sleeping.
  rename_refused.pause = [](std::chrono::milliseconds) {};
  for (const WriteOps* ops : {&disk_full, &rename_refused}) {
    SCOPED_TRACE(ops == &disk_full ? "disk full" : "rename refused");
    const std::string doc = R"({"by_id":{"a":[)" + instance(kOld, "pc", kMachine) + "]}}";
    write_registry("home", doc);
    // Each case starts from an empty roster; the second half of the previous case tombstoned kOld.
    roster_ = {};
    EXPECT_TRUE(evict("home", "pc", kMachine, *ops).empty());
    EXPECT_EQ(log_, "");
    EXPECT_EQ(roster_, roster::RosterStore{});
    EXPECT_EQ(read_text(reg() / "home.json"), doc);
    EXPECT_FALSE(std::filesystem::exists(repair_evict_meta_path(reg())));
    // A complete temporary file stays after refused renames, a partial one never.
    EXPECT_EQ(std::filesystem::exists(reg() / "home.json.tmp"), ops == &rename_refused);

    // A pass with default operations finds the same node again, tombstones it, logs it and removes
    // the leftover temporary file.
    EXPECT_EQ(evict("home").size(), 1u);
    EXPECT_EQ(roster_.tombstones.size(), 1u);
    EXPECT_NE(log_.find("MACHINE_REKEYED:home"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(reg() / "home.json.tmp"));
    // Removed so the next case's check that no meta file was written starts clean.
    std::filesystem::remove(repair_evict_meta_path(reg()));
  }
}

TEST_F(RegistryHost, UnreadableMetaIsReplacedWithThisPassOnly) {
  // An empty file, a non-array, an array holding a non-string, and non-JSON are all dropped whole,
  // including the "x" in the third.
  for (std::string_view earlier : {"", "{}", R"(["x", 1])", "not json"}) {
    write_registry("home", R"({"by_id":{"a":[)" + instance(kOld, "pc", kMachine) + "]}}");
    ASSERT_TRUE(fs::write_file(repair_evict_meta_path(reg()), as_bytes(earlier)));
    ASSERT_EQ(evict("home").size(), 1u);
    EXPECT_EQ(read_text(repair_evict_meta_path(reg())), "[\n  \"" + kOld + "\"\n]") << earlier;
  }
}

// Eight-character truncation still adds the ellipsis when the value is shorter: "m1" and "abc"
// print as "m1…" and "abc…".
TEST_F(RegistryHost, ShortLabelAndShortIdsStillCarryTheEllipsis) {
  write_registry("s", R"({"by_id":{"a":[)" + instance("abc", "pc", "m1") + "]}}");
  ASSERT_EQ(evict("s", "pc", "m1").size(), 1u);
  EXPECT_NE(log_.find("machine 'pc' (id m1\u2026): last seen as abc\u2026"), std::string::npos);
}

TEST(RegistryHostWrite, TemporaryNames) {
  // A ".json" target gets ".tmp" appended; any other last extension, or none, ends in ".json.tmp",
  // and only the last dot counts, as "a.b.json" shows.
  EXPECT_EQ(temp_path_for("/r/home.json"), "/r/home.json.tmp");
  EXPECT_EQ(temp_path_for("/r/repair-evict.meta"), "/r/repair-evict.json.tmp");
  EXPECT_EQ(temp_path_for("/r/plain"), "/r/plain.json.tmp");
  EXPECT_EQ(temp_path_for("/r/a.b.json"), "/r/a.b.json.tmp");
}

TEST(RegistryHostWrite, ReplacesTargetAndRetriesFailedRenamesWithGrowingPauses) {
  TempDir dir;
  auto target = dir.path() / "home.json";
  // Writing over an existing target replaces it and leaves no temporary file.
  ASSERT_TRUE(write_atomic(target, as_bytes("old")));
  ASSERT_TRUE(write_atomic(target, as_bytes("new")));
  EXPECT_EQ(read_text(target), "new");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "home.json.tmp"));

  std::vector<std::chrono::milliseconds> pauses;
  int renames = 0;
  // Brace order sets rename then pause. The rename fails with code 13 on attempts one to four and
  // code 16 on the fifth, so the returned error can be traced to the last attempt.
  WriteOps failing{[&](const std::filesystem::path&, const std::filesystem::path&) -> IoStatus {
                     ++renames;
                     return std::unexpected(IoError::from_os(renames == 5 ? 16 : 13));
                   },
                   [&](std::chrono::milliseconds d) { pauses.push_back(d); }};
  auto r = write_atomic(target, as_bytes("newer"), failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code, 16);  // the fifth attempt's error
  EXPECT_EQ(renames, 5);
  using std::chrono::milliseconds;
  // Four pauses for five attempts, doubling from 20 ms: 20, 40, 80, 160.
  EXPECT_EQ(pauses, (std::vector<milliseconds>{milliseconds(20), milliseconds(40),
                                                milliseconds(80), milliseconds(160)}));
  // After the failed renames the target keeps its old text, and the complete temporary file holds
  // the new one.
  EXPECT_EQ(read_text(target), "new");
  EXPECT_EQ(read_text(dir.path() / "home.json.tmp"), "newer");

  // A rename that succeeds on the third attempt after two failures.
  renames = 0;
  pauses.clear();
  // Fails twice with code 2, then really renames; two failures mean two pauses before the third
  // attempt succeeds.
  WriteOps flaky{[&](const std::filesystem::path& a, const std::filesystem::path& b) -> IoStatus {
                   if (++renames < 3) return std::unexpected(IoError::from_os(2));
                   return default_write_ops().rename(a, b);
                 },
                 failing.pause};
  ASSERT_TRUE(write_atomic(target, as_bytes("third"), flaky));
  EXPECT_EQ(read_text(target), "third");
  EXPECT_EQ(pauses.size(), 2u);

  // A failed write of the temporary file tries no rename and leaves no
  // partial file behind to keep a full disk full.
  renames = 0;
  // A missing parent directory fails the temporary write itself, before any rename.
  EXPECT_FALSE(write_atomic(dir.path() / "missing" / "x.json", as_bytes("x"), failing));
  WriteOps disk_full = failing;
  // With ENOSPC on the temporary write, write_atomic returns that error, tries no rename, keeps
  // the target and deletes the partial file.
  disk_full.write = disk_full_after(2);
  auto full = write_atomic(target, as_bytes("fourth"), disk_full);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().os_code, ENOSPC);
  EXPECT_EQ(renames, 0);
  EXPECT_EQ(read_text(target), "third");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "home.json.tmp"));
}

TEST(RegistryHostClock, MillisecondsSinceEpoch) {
  auto a = unix_time_ms();
  // A millisecond count from the Unix epoch; a count in seconds could not exceed this bound.
  EXPECT_GT(a, 1'600'000'000'000ull);
  EXPECT_GE(unix_time_ms(), a);
}
