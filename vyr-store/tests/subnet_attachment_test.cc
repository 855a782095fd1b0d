/*
 * Tests how SubnetStore and AttachmentStore read their JSON files. Each case builds text with
 * record() and store_of(), writes it to a file in a TempDir and checks what loads. Reading is all
 * or nothing: a bad byte, a wrong type, a repeated record member or trailing text gives an empty
 * store. Unknown members are skipped, and array forms are accepted. The last test joins the two
 * stores: retain_attached drops records whose names are detached.
 */
#include <gtest/gtest.h>

#include "vyr/store/attachment.h"
#include "vyr/store/subnet.h"
#include "vyr/testing/temp_home.h"

using namespace vyr;
using subnet::SubnetRecord;
using subnet::SubnetStore;
using attachment::AttachmentStore;
using vyr::testing::TempDir;
using vyr::testing::write_text;

namespace {

// Forty hex digits, the form parse_seed_hex accepts, so records built with it carry a usable seed.
const std::string kSeed = "00112233445566778899aabbccddeeff00112233";

// A complete record object with one member's text replaced or added.
std::string record(const std::string& name = "home", const std::string& extra = "",
                   const std::string& epoch = "2") {
  // `extra` is spliced in just before the closing brace, so it must begin with a comma. `epoch` is
  // inserted unquoted, which lets cases pass non-integer or quoted epochs.
  return R"({"name": ")" + name + R"(", "seed_hex": ")" + kSeed + R"(", "epoch": )" + epoch +
         R"(, "created": "2024-01-01")" + extra + "}";
}

// Records are joined by the caller, which supplies the commas between them.
std::string store_of(const std::string& records) { return R"({"subnets": [)" + records + "]}"; }

// Every failed read also expects 0 records, because a rejected file loads as an empty store. For
// example, an incomplete third record discards the two good ones before it.
TEST(SubnetStore, ReadsStrictlyOrNotAtAll) {
  struct Case {
    std::string text;
    std::size_t records;
  } cases[] = {
      {"", 0},
      {" \n\t", 0},
      {"{}", 0},
      {R"({"subnets": []})", 0},
      {"[]", 0},
      {store_of(record()), 1},
      {"\n" + store_of(record()) + "\n", 1},
      {store_of(record("a") + "," + record("b")), 2},
      {store_of(record("a") + "," + record("b") + R"(,{"name":"c","seed_hex":"","epoch":1})"), 0},
      {store_of(record("home", R"(, "note": {"x": [1]}, "note": 2)")), 1},  // skipped, even twice
      {R"({"other": 1, "other": 2, "subnets": [)" + record() + "]}", 1},
      {store_of(record("home", R"(, "name": "again")")), 0},
      {R"({"subnets": [], "subnets": []})", 0},
      {R"({"subnets": null})", 0},
      {R"({"subnets": {}})", 0},
      {R"({"subnets": [1]})", 0},
      {store_of(record("home", "", "-1")), 0},
      {store_of(record("home", "", "1.5")), 0},
      {store_of(record("home", "", "1e3")), 0},
      {store_of(record("home", "", "\"3\"")), 0},
      {store_of(record("home", "", "-0")), 0},
      {store_of(record("home", "", "18446744073709551616")), 0},
      {store_of(record("home", "", "18446744073709551615")), 1},
      {store_of(record("home", R"(, "prev_seed_hex": null, "user": null)")), 1},
      {store_of(record("home", R"(, "prev_seed_hex": 1)")), 0},
      {store_of(record("home", R"(, "hide_new_endpoints": null)")), 0},
      {store_of(record("home", R"(, "hide_new_endpoints": 0)")), 0},
      {store_of(record()) + " x", 0},
      {store_of(record()) + "{}", 0},
      {"\xEF\xBB\xBF" + store_of(record()), 0},
      {store_of(record("h\xff")), 0},
      {store_of(record()) + ",", 0},
      // Array forms: the store as [list], a record as its 6 or 7 values.
      {"[[" + record() + "]]", 1},
      {R"({"subnets": [["home", "x", 1, null, null, "c"]]})", 1},
      {R"({"subnets": [["home", "x", 1, null, null, "c", true]]})", 1},
      {R"({"subnets": [["home", "x", 1, null, null]]})", 0},
      {R"({"subnets": [["home", "x", 1, null, null, "c", true, 1]]})", 0},
      {"[[], []]", 0},
  };
  // One path is reused; write_text truncates, so each load sees only the current case's text.
  TempDir dir;
  auto path = dir / "subnet.json";
  for (const auto& c : cases) {
    write_text(path, c.text);
    // The case text is streamed so a failing expectation shows which input broke.
    EXPECT_EQ(SubnetStore::load_from(path).subnets.size(), c.records) << c.text;
  }
  // A file that does not exist also loads as empty.
  EXPECT_TRUE(SubnetStore::load_from(dir / "missing").subnets.empty());
}

TEST(SubnetStore, KeepsEveryFieldAndTheFileOrder) {
  auto store = SubnetStore::parse(store_of(
      record("b", R"(, "prev_seed_hex": "ff", "user": "u", "hide_new_endpoints": true)") + "," +
      R"(["a", "zz", 18446744073709551615, null, null, "then"])" + "," + record("b", "", "7")));
  // Both records named "b" are kept, so equal names are not merged on parse.
  ASSERT_EQ(store.subnets.size(), 3u);
  // The fields run name, seed_hex, epoch, prev_seed_hex, user, created, hide_new_endpoints. A
  // six-value array form leaves the last field false.
  EXPECT_EQ(store.subnets[0], (SubnetRecord{"b", kSeed, 2, "ff", "u", "2024-01-01", true}));
  EXPECT_EQ(store.subnets[1],
            (SubnetRecord{"a", "zz", UINT64_MAX, std::nullopt, std::nullopt, "then", false}));
  // An unusable seed is still listed; find gives the first of equal names.
  EXPECT_FALSE(store.subnets[1].seed_bytes());
  ASSERT_TRUE(store.find("b"));
  EXPECT_EQ(store.find("b")->epoch, 2u);
  // Lookup is exact: neither case nor surrounding spaces are folded.
  EXPECT_EQ(store.find("B"), nullptr);
  EXPECT_EQ(store.find(" b"), nullptr);
}

TEST(SubnetStore, LoadReadsTheHomeFolder) {
  // The guard is built before set so the previous VYR_HOME comes back when the test ends.
  vyr::testing::EnvGuard env{"VYR_HOME"};
  TempDir home;
  vyr::testing::EnvGuard::set("VYR_HOME", home.path().c_str());
  // Both stores are read from the identity folder below VYR_HOME.
  std::filesystem::create_directories(home / "identity");
  write_text(home.path() / "identity" / "subnet.json", store_of(record()));
  write_text(home.path() / "identity" / "attachment.json", R"({"detached": ["home"]})");
  EXPECT_EQ(SubnetStore::load().subnets.size(), 1u);
  EXPECT_TRUE(AttachmentStore::load().is_detached("home"));
}

TEST(SeedHex, FortyHexDigitsOfEitherCase) {
  auto lower = subnet::parse_seed_hex("00112233445566778899aabbccddeeff0a1b2c3d");
  ASSERT_TRUE(lower);
  EXPECT_EQ((*lower)[0], 0x00);
  // Byte i comes from digits 2i and 2i+1; byte 10 is the "aa" at digits 20 and 21.
  EXPECT_EQ((*lower)[10], 0xaa);
  EXPECT_EQ((*lower)[19], 0x3d);
  EXPECT_EQ(subnet::parse_seed_hex("00112233445566778899AABBCCDDEEFF0A1B2C3D"), lower);
  EXPECT_EQ(subnet::parse_seed_hex("00112233445566778899aAbBcCdDeEfF0a1B2c3D"), lower);

  std::string base(40, 'a');
  std::vector<std::string> bad = {std::string(38, 'a'), std::string(42, 'a'), ""};
  // Each bad input replaces the first digit of forty valid ones, so only the character, not the
  // length, causes rejection.
  for (const char* c : {"+", "-", " ", "g", "\xc3"}) bad.push_back(c + base.substr(1));
  // The two-byte sequence replaces two digits, keeping the length at forty bytes.
  bad.push_back("\xc3\xa9" + base.substr(2));  // 40 bytes, one character outside ASCII
  for (const auto& t : bad) EXPECT_FALSE(subnet::parse_seed_hex(t)) << t;
}

TEST(AttachmentStore, ReadsTheDetachedSet) {
  struct Case {
    std::string text;
    std::vector<std::string> detached;
  } cases[] = {
      {R"({"detached": ["home"]})", {"home"}},
      {R"({"detached": ["home", "home", "b", "a"]})", {"a", "b", "home"}},
      {R"({"other": 1, "detached": ["x"], "other": null})", {"x"}},
      {R"([["x"]])", {"x"}},
      {"[]", {}},
      {"{}", {}},
      {R"({"other": ["x"]})", {}},
      {R"({"detached": null})", {}},
      {R"({"detached": [1]})", {}},
      {R"({"detached": ["a", null]})", {}},
      {R"({"detached": "home"})", {}},
      {R"({"detached": ["a"], "detached": ["b"]})", {}},
      {R"({"detached": ["a"]} x)", {}},
      {"\xEF\xBB\xBF{\"detached\": [\"a\"]}", {}},
      {"{\"detached\": [\"\xff\"]}", {}},
      {R"([["a"], ["b"]])", {}},
  };
  TempDir dir;
  auto path = dir / "attachment.json";
  for (const auto& c : cases) {
    write_text(path, c.text);
    // A rejected file yields an empty set, just as a missing one does.
    auto store = AttachmentStore::load_from(path);
    EXPECT_EQ(std::vector<std::string>(store.detached.begin(), store.detached.end()), c.detached)
        << c.text;
  }
  EXPECT_TRUE(AttachmentStore::load_from(dir / "missing").detached.empty());
}

TEST(AttachmentStore, DetachmentIsExactAndFiltersInOrder) {
  auto store = AttachmentStore::parse(R"({"detached": ["home"]})");
  EXPECT_TRUE(store.is_detached("home"));
  EXPECT_FALSE(store.is_detached("Home"));
  EXPECT_FALSE(store.is_detached("home "));

  auto records = SubnetStore::parse(store_of(record("a") + "," + record("home") + "," +
                                             record("b") + "," + record("home")))
                     .subnets;
  // Both "home" records are removed, and "a" then "b" keep their relative order.
  store.retain_attached(records);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, "a");
  EXPECT_EQ(records[1].name, "b");
  std::vector<SubnetRecord> none;
  // An empty list stays empty.
  store.retain_attached(none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
