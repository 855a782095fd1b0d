/*
 * Tests for the roster store, whose members are `RosterEntry` values and whose tombstones are
 * keyed by pubkey and subnet. Saving writes pretty JSON through a temporary "roster.json.tmp" that
 * is renamed into place. Loading is strict: any fault anywhere in the file yields the empty
 * roster. The cases check byte-exact output and round trips, and the object and array forms the
 * reader accepts. They also cover `upsert_newer`'s epoch rule, `put_member`, tombstone handling,
 * `for_subnet`, the Io error of a failed save, and that killing a process mid-save leaves the old
 * or the new file intact.
 */
#include "vyr/store/roster.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "vyr/store/perch.h"
#include "vyr/testing/temp_home.h"

using namespace vyr;
using roster::RosterEntry;
using roster::RosterStore;
using roster::Tombstone;
using roster::UpsertOutcome;
using vyr::testing::read_text;
using vyr::testing::TempDir;
using vyr::testing::write_text;

namespace {

// One fixed address value, reused wherever a member needs a non-empty address.
json::Value address() {
  return *json::parse_strict(R"({"id": "aa", "addrs": [{"Ip": "127.0.0.1:4433"}]})");
}

// Fills the fields in the order pubkey, subnet, label, machine id, address, last seen, epoch.
// Machine id and last seen are fixed, so entries differ only by the arguments given.
RosterEntry entry(std::string pubkey, std::string subnet, std::uint64_t epoch,
                  std::optional<json::Value> addr = std::nullopt, std::string label = "box") {
  return RosterEntry{std::move(pubkey), std::move(subnet), std::move(label), "m1",
                     std::move(addr),   "1700000000",      epoch};
}

// The exact text of an empty roster: both arrays are written even when empty.
const char kEmptyText[] = "{\n  \"members\": [],\n  \"tombstones\": []\n}";

const char kOneOfEachText[] = R"({
  "members": [
    {
      "pubkey_hex": "aa",
      "subnet": "home",
      "label": "b\"ox\u0001 é",
      "machine_id": "m1",
      "address": {
        "id": "aa",
        "addrs": [
          {
            "Ip": "127.0.0.1:4433"
          }
        ]
      },
      "last_seen": "1700000000",
      "lease_epoch": 18446744073709551615
    }
  ],
  "tombstones": [
    {
      "pubkey_hex": "bb",
      "subnet": "home",
      "stamp": "1700000000123"
    }
  ]
})";

RosterStore one_of_each() {
  RosterStore store;
  // The label mixes a quote, a control byte and raw non-ASCII bytes to exercise escaping in both
  // directions.
  store.members.push_back(entry("aa", "home", UINT64_MAX, address(), "b\"ox\x01 \xc3\xa9"));
  store.tombstones.push_back(Tombstone{"bb", "home", "1700000000123"});
  return store;
}

TEST(RosterFile, WritesThePrettyLayoutByteForByte) {
  TempDir dir;
  auto path = dir / "identity" / "roster.json";
  // Saving creates the missing "identity" folder before writing.
  ASSERT_TRUE(RosterStore{}.save_to(path));  // creates the missing folder
  EXPECT_EQ(read_text(path), kEmptyText);

  ASSERT_TRUE(one_of_each().save_to(path));
  EXPECT_EQ(read_text(path), kOneOfEachText);
  auto loaded = RosterStore::load_from(path);
  // Loading must rebuild a store equal to the original, down to the label bytes and the maximum
  // epoch.
  EXPECT_EQ(loaded, one_of_each());
  ASSERT_TRUE(loaded.save_to(path));
  EXPECT_EQ(read_text(path), kOneOfEachText);
  // A successful save leaves no temporary file beside the target.
  EXPECT_FALSE(std::filesystem::exists(dir / "identity" / "roster.json.tmp"));
}

TEST(RosterFile, AddressIsWrittenBackAsRead) {
  // Member order, number kinds and nesting of the address survive a round trip.
  const std::string text = R"({
  "members": [
    {
      "pubkey_hex": "aa",
      "subnet": "home",
      "label": "",
      "machine_id": "",
      "address": {
        "z": 1.0,
        "a": [
          -1,
          {},
          [],
          null,
          true
        ]
      },
      "last_seen": "",
      "lease_epoch": 0
    }
  ],
  "tombstones": []
})";
  TempDir dir;
  write_text(dir / "roster.json", text);
  // The address is kept as a JSON value, so "z" stays ahead of "a" and 1.0 stays a fraction when
  // written back.
  auto store = RosterStore::load_from(dir / "roster.json");
  ASSERT_EQ(store.members.size(), 1u);
  ASSERT_TRUE(store.save_to(dir / "roster.json"));
  EXPECT_EQ(read_text(dir / "roster.json"), text);
}

// Each broken variant sits after an intact entry, so one bad entry must reject the whole file
// rather than being skipped.
TEST(RosterFile, AnyFaultReadsAsTheEmptyRoster) {
  const std::string good_entry =
      R"({"pubkey_hex": "aa", "subnet": "home", "label": "l", "machine_id": "m", "last_seen": "1", "lease_epoch": 3})";
  // Replaces the first occurrence of `from` in a copy of the good entry and places that copy
  // second in "members".
  auto with = [&](const std::string& from, const std::string& to) {
    std::string e = good_entry;
    e.replace(e.find(from), from.size(), to);
    return R"({"members": [)" + good_entry + "," + e + "]}";
  };
  // The faults are a missing field; an epoch that is fractional, negative, a string, in exponent
  // form or past 64 bits; a repeated or null field; and a wrong field type. Also covered are
  // trailing text, a byte-order mark, a repeated top-level "members", wrong container types,
  // tombstone arrays of two or four items or missing or numeric stamps, a six-item member array, a
  // three-item top array, a bare string, invalid UTF-8 in an unknown member, and empty text.
  const std::string bad[] = {
      with(R"("label": "l", )", ""),
      with(R"("lease_epoch": 3)", R"("lease_epoch": 1.5)"),
      with(R"("lease_epoch": 3)", R"("lease_epoch": -1)"),
      with(R"("lease_epoch": 3)", R"("lease_epoch": "3")"),
      with(R"("lease_epoch": 3)", R"("lease_epoch": 1e2)"),
      with(R"("lease_epoch": 3)", R"("lease_epoch": 18446744073709551616)"),
      with(R"("label": "l")", R"("label": "l", "label": "l")"),
      with(R"("label": "l")", R"("label": null)"),
      with(R"("subnet": "home")", R"("subnet": 1)"),
      R"({"members": [)" + good_entry + "]} x",
      R"({"members": [)" + good_entry + "]}{}",
      "\xEF\xBB\xBF{\"members\": []}",
      R"({"members": [)" + good_entry + "], \"members\": []}",
      R"({"members": null})",
      R"({"members": {}})",
      R"({"members": [1]})",
      R"({"tombstones": [["aa", "home"]]})",
      R"({"tombstones": [["aa", "home", "1", "x"]]})",
      R"({"tombstones": [{"pubkey_hex": "aa", "subnet": "home"}]})",
      R"({"tombstones": [{"pubkey_hex": "aa", "subnet": "home", "stamp": 1}]})",
      R"({"members": [["aa", "home", "l", "m", null, "1"]]})",
      R"([[], [], []])",
      R"("roster")",
      "{\"members\": [], \"x\": \"\xff\"}",
      "",
  };
  TempDir dir;
  auto path = dir / "roster.json";
  for (const auto& text : bad) {
    write_text(path, text);
    EXPECT_EQ(RosterStore::load_from(path), RosterStore{}) << text;
  }
  // A missing file also reads as the empty roster.
  EXPECT_EQ(RosterStore::load_from(dir / "missing"), RosterStore{});
  // The good entry alone is read, which shows the cases above fail for their fault.
  write_text(path, R"({"members": [)" + good_entry + "]}");
  // This control case shows that the good entry alone loads, so each case above fails because of
  // its own fault.
  EXPECT_EQ(RosterStore::load_from(path).members.size(), 1u);
}

TEST(RosterFile, ForgivingForms) {
  // Only "members"; an unknown member inside an entry; "address": null.
  auto store = RosterStore::parse(
      R"({"members": [{"note": [1], "pubkey_hex": "aa", "subnet": "home", "label": "l",
          "machine_id": "m", "address": null, "last_seen": "1", "lease_epoch": 3, "note": 2}],
          "extra": {}})");
  ASSERT_EQ(store.members.size(), 1u);
  EXPECT_TRUE(store.tombstones.empty());
  EXPECT_FALSE(store.members[0].address);
  EXPECT_EQ(store.to_json_text().find("note"), std::string::npos);
  EXPECT_EQ(store.to_json_text().find("address"), std::string::npos);

  // The array forms of the top level and of both records.
  auto arrays = RosterStore::parse(
      R"([[["aa", "home", "l", "m", null, "1", 3], ["bb", "home", "l", "m", {"id": "x"}, "1", 4]],
          [["cc", "home", "5"]]])");
  ASSERT_EQ(arrays.members.size(), 2u);
  EXPECT_FALSE(arrays.members[0].address);
  EXPECT_EQ(arrays.members[1].address, *json::parse_strict(R"({"id": "x"})"));
  // An address is a value taken whole: a name given twice in it keeps the later value.
  auto twice = RosterStore::parse(
      R"({"members": [["aa", "home", "l", "m", {"id": "x", "addrs": [], "id": "y"}, "1", 3]]})");
  ASSERT_EQ(twice.members.size(), 1u);
  // "id" keeps its first position but takes the later value "y".
  EXPECT_EQ(json::dump_compact(*twice.members[0].address), R"({"id":"y","addrs":[]})");
  EXPECT_EQ(arrays.tombstones, (std::vector<Tombstone>{{"cc", "home", "5"}}));
  // An empty top-level array, or one holding only an empty members array, is the empty roster.
  EXPECT_EQ(RosterStore::parse("[]"), RosterStore{});
  EXPECT_EQ(RosterStore::parse("[[]]"), RosterStore{});

  // An address holding JSON null is written as null and reads back as none.
  RosterStore null_addr;
  // `json::Value(nullptr)` is a present address holding null, which differs from `std::nullopt`.
  null_addr.members.push_back(entry("aa", "home", 1, json::Value(nullptr)));
  std::string text = null_addr.to_json_text();
  EXPECT_NE(text.find("\"address\": null,"), std::string::npos);
  auto back = RosterStore::parse(text);
  ASSERT_EQ(back.members.size(), 1u);
  // Null therefore does not survive a round trip as a value: it comes back as no address.
  EXPECT_FALSE(back.members[0].address);

  // Duplicate records of a file stay as read.
  auto dupes = RosterStore::parse(R"({"tombstones": [["aa", "home", "1"], ["aa", "home", "2"]]})");
  // Parsing keeps duplicate tombstones, whereas `add_tombstone` skips a repeated key, as the
  // Tombstones test shows.
  EXPECT_EQ(dupes.tombstones.size(), 2u);
}

// The key is pubkey plus subnet and is case-sensitive, so "aa" in "office" and "AA" in "home" are
// new members.
TEST(RosterStore, UpsertNewerReplacesOnlyOnAGreaterEpoch) {
  RosterStore store;
  EXPECT_EQ(store.upsert_newer(entry("aa", "home", 5, address())), UpsertOutcome::Inserted);
  EXPECT_EQ(store.upsert_newer(entry("bb", "home", 0)), UpsertOutcome::Inserted);
  EXPECT_EQ(store.upsert_newer(entry("aa", "office", 0)), UpsertOutcome::Inserted);
  EXPECT_EQ(store.upsert_newer(entry("AA", "home", 0)), UpsertOutcome::Inserted);  // case matters

  auto same_epoch = entry("aa", "home", 5, json::Value("elsewhere"), "other");
  // An equal epoch does not replace, even with a different address and label; only a strictly
  // greater epoch does.
  EXPECT_EQ(store.upsert_newer(same_epoch), UpsertOutcome::Unchanged);
  EXPECT_EQ(store.upsert_newer(entry("aa", "home", 4)), UpsertOutcome::Unchanged);
  EXPECT_EQ(store.upsert_newer(entry("bb", "home", 0)), UpsertOutcome::Unchanged);
  EXPECT_EQ(store.members[0], entry("aa", "home", 5, address()));

  // A replacement is whole: the missing address removes the stored one.
  EXPECT_EQ(store.upsert_newer(entry("aa", "home", 6, std::nullopt, "new")),
            UpsertOutcome::Replaced);
  // The replacement stays at index 0 and the size stays 4.
  EXPECT_EQ(store.members[0], entry("aa", "home", 6, std::nullopt, "new"));
  EXPECT_EQ(store.members.size(), 4u);
}

TEST(RosterStore, PutMemberReplacesInPlace) {
  RosterStore store;
  // `put_member` takes the subnet before the pubkey, the reverse of `RosterEntry`'s field order.
  store.put_member("home", "aa", "box", "m1", address(), "1", 9);
  store.put_member("home", "bb", "box", "m2", std::nullopt, "1", 0);
  // Unlike `upsert_newer`, `put_member` replaces whatever the epoch, here going from 9 down to 1.
  store.put_member("home", "aa", "renamed", "m3", std::nullopt, "2", 1);  // smaller epoch too
  ASSERT_EQ(store.members.size(), 2u);
  EXPECT_EQ(store.members[0], (RosterEntry{"aa", "home", "renamed", "m3", std::nullopt, "2", 1}));
  EXPECT_EQ(store.members[1].pubkey_hex, "bb");
}

TEST(RosterStore, Tombstones) {
  RosterStore store;
  store.put_member("home", "aa", "box", "m1", std::nullopt, "1", 1);
  store.add_tombstone("home", "aa", "100");
  // A second tombstone for the same key is ignored, so stamp "100" stays.
  store.add_tombstone("home", "aa", "200");
  store.add_tombstone("home", "bb", "300");
  EXPECT_EQ(store.tombstones,
            (std::vector<Tombstone>{{"aa", "home", "100"}, {"bb", "home", "300"}}));
  // Adding a tombstone does not remove the member.
  EXPECT_EQ(store.members.size(), 1u);  // the member stays beside its tombstone
  EXPECT_TRUE(store.is_tombstoned("home", "aa"));
  // Both subnet and pubkey must match exactly, case included.
  EXPECT_FALSE(store.is_tombstoned("Home", "aa"));
  EXPECT_FALSE(store.is_tombstoned("home", "AA"));

  // A file may bring a key twice: both go.
  store.tombstones.push_back({"aa", "home", "400"});
  // Removes every matching tombstone and returns true if any was removed; with none left it
  // returns false.
  EXPECT_TRUE(store.remove_tombstone("home", "aa"));
  EXPECT_EQ(store.tombstones, (std::vector<Tombstone>{{"bb", "home", "300"}}));
  EXPECT_FALSE(store.remove_tombstone("home", "aa"));
  EXPECT_FALSE(store.is_tombstoned("home", "aa"));
}

TEST(RosterStore, ForSubnetCopiesInOrder) {
  RosterStore store;
  store.upsert_newer(entry("aa", "home", 1));
  store.upsert_newer(entry("bb", "office", 1));
  store.upsert_newer(entry("cc", "home", 1));
  store.add_tombstone("office", "dd", "1");
  store.add_tombstone("home", "ee", "2");
  // Returns a new store holding only that subnet's members and tombstones, in their original
  // order; the source store stays whole.
  auto home = store.for_subnet("home");
  ASSERT_EQ(home.members.size(), 2u);
  EXPECT_EQ(home.members[0].pubkey_hex, "aa");
  EXPECT_EQ(home.members[1].pubkey_hex, "cc");
  EXPECT_EQ(home.tombstones, (std::vector<Tombstone>{{"ee", "home", "2"}}));
  // An unknown subnet yields the empty store.
  EXPECT_EQ(store.for_subnet("nowhere"), RosterStore{});
  EXPECT_EQ(store.members.size(), 3u);
}

TEST(RosterStore, SaveAndLoadUseTheHomeFolder) {
  vyr::testing::EnvGuard env{"VYR_HOME"};
  TempDir home;
  // None of the "deep/home" folders exist, so `save` must create the whole chain under VYR_HOME.
  vyr::testing::EnvGuard::set("VYR_HOME", (home / "deep" / "home").c_str());
  ASSERT_TRUE(one_of_each().save());
  EXPECT_EQ(read_text(home.path() / "deep" / "home" / "identity" / "roster.json"), kOneOfEachText);
  EXPECT_EQ(RosterStore::load(), one_of_each());
}

TEST(RosterStore, FailedSaveReportsTheCause) {
  TempDir dir;
  write_text(dir / "identity", "a file where the folder should be");
  auto saved = one_of_each().save_to(dir / "identity" / "roster.json");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, roster::RosterStoreError::Kind::Io);
  // The message is the prefix followed by a non-empty cause.
  EXPECT_TRUE(saved.error().display().starts_with("roster store io: ")) << saved.error().display();
  EXPECT_GT(saved.error().display().size(), std::string("roster store io: ").size());

  // A folder standing at the target's place: the rename fails, nothing is left behind.
  std::filesystem::create_directories(dir / "other" / "roster.json");
  saved = one_of_each().save_to(dir / "other" / "roster.json");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().display().starts_with("roster store io: "));
  EXPECT_FALSE(std::filesystem::exists(dir / "other" / "roster.json.tmp"));
}

// A process killed in the middle of a save leaves the old file or the new
// one, never a torn one.
TEST(RosterCrash, KillDuringSaveLeavesOldOrNew) {
  TempDir dir;
  auto path = dir / "roster.json";
  RosterStore small = one_of_each();
  RosterStore large = small;
  // The large store adds 200 members, so its text is much longer and its save takes longer than
  // the small one's.
  for (int i = 0; i < 200; ++i)
    large.upsert_newer(entry("peer" + std::to_string(i), "home", 1, address()));
  // The file must always equal one of these two exact texts.
  const std::string texts[] = {small.to_json_text(), large.to_json_text()};
  ASSERT_TRUE(small.save_to(path));

  // A fixed seed makes the waits repeat from run to run.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> wait_us(0, 3000);
  for (int round = 0; round < 50; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child saves large (on even i) and small (on odd i) without end. Only a failed save
      // makes it exit, with code 3, which the signal check below then reports.
      for (std::uint64_t i = 0;; ++i)
        if (!(i % 2 ? small : large).save_to(path)) ::_exit(3);
    }
    // Waits 0 to 3000 microseconds before SIGKILL, so the kill lands at varying points of a save.
    std::this_thread::sleep_for(std::chrono::microseconds(wait_us(rng)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child ended on its own: " << status;
    auto text = read_text(path);
    ASSERT_TRUE(text);
    // Any mix or prefix of the two texts would fail here.
    ASSERT_TRUE(*text == texts[0] || *text == texts[1]) << "torn file at round " << round;
    ASSERT_TRUE(json::parse_strict(*text));
    // Loading the file gives back the store whose text it holds.
    EXPECT_EQ(RosterStore::load_from(path), *text == texts[0] ? small : large);
  }
}

}  // namespace
