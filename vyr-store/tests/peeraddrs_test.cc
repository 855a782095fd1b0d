/*
 * Tests for the peer-address store. `record_peer_addr` reads the file at a path, sets one peer's
 * JSON value under "addrs" and writes the result back pretty-printed. `PeerAddrStore` exposes
 * `set`, `load_from`, `parse` and `save_to` directly. The cases check the written layout byte for
 * byte and that an equal value leaves the file untouched. They also check how repeated member
 * names resolve, that any fault in the file loads as an empty map, and that a failed write carries
 * an OS error code.
 */
#include "vyr/store/peeraddrs.h"

#include <gtest/gtest.h>

#include "vyr/testing/temp_home.h"

using namespace vyr;
using peeraddrs::PeerAddrStore;
using vyr::testing::read_text;
using vyr::testing::TempDir;
using vyr::testing::write_text;

namespace {

// Dereferences the parse result without a check, so every literal passed here must be valid strict
// JSON.
json::Value parse(const std::string& text) { return *json::parse_strict(text); }

TEST(PeerAddrs, FirstRecordingCreatesTheFolderAndFile) {
  TempDir dir;
  // Neither the "identity" folder nor the file exists yet, so the first record must create both.
  auto path = dir / "identity" / "peer-addrs.json";
  ASSERT_TRUE(peeraddrs::record_peer_addr(
      path, "bb", parse(R"({"id": "bb", "addrs": [{"Relay": "https://r/"}, {"Ip": "[::1]:7"}]})")));
  EXPECT_EQ(read_text(path), R"({
  "addrs": {
    "bb": {
      "id": "bb",
      "addrs": [
        {
          "Relay": "https://r/"
        },
        {
          "Ip": "[::1]:7"
        }
      ]
    }
  }
})");
  ASSERT_TRUE(peeraddrs::record_peer_addr(path, "aa", json::Value::array()));
  ASSERT_TRUE(peeraddrs::record_peer_addr(path, "cc", json::Value::object()));
  auto text = read_text(path);
  ASSERT_TRUE(text);
  // Keys are written sorted: "aa" is recorded after "bb" yet comes first, and "cc" comes last. An
  // empty array and an empty object each print on one line, as [] and {}.
  EXPECT_TRUE(text->starts_with("{\n  \"addrs\": {\n    \"aa\": [],\n    \"bb\": {\n")) << *text;
  EXPECT_TRUE(text->ends_with("\n    },\n    \"cc\": {}\n  }\n}")) << *text;
}

TEST(PeerAddrs, EqualValueWritesNothing) {
  TempDir dir;
  auto path = dir / "peer-addrs.json";
  // A file in another layout: any write would turn it into the pretty one.
  const std::string compact = R"({"addrs":{"k":{"id":"x","n":1,"f":1.5}}})";
  write_text(path, compact);
  // Member order differs from the stored value, yet the value counts as equal, so the compact text
  // must stay unchanged.
  ASSERT_TRUE(peeraddrs::record_peer_addr(path, "k", parse(R"({"f": 1.5, "id": "x", "n": 1})")));
  EXPECT_EQ(read_text(path), compact);
  // 1 and 1.0 differ.
  ASSERT_TRUE(peeraddrs::record_peer_addr(path, "k", parse(R"({"id": "x", "n": 1.0, "f": 1.5})")));
  // Any write switches the file to the pretty layout, so text that differs from the compact form
  // proves a write happened.
  EXPECT_NE(read_text(path), compact);
  EXPECT_TRUE(json::equal(PeerAddrStore::load_from(path).addrs.at("k"),
                          parse(R"({"id": "x", "n": 1.0, "f": 1.5})")));
}

// A stored value that names a member twice means its later value: an equal
// value writes nothing, a changed one is written, each name once.
TEST(PeerAddrs, RepeatedNamesInAStoredValueMeanTheLaterOne) {
  TempDir dir;
  auto path = dir / "peer-addrs.json";
  const std::string compact = R"({"addrs":{"k":{"id":"x","n":1,"n":2}}})";
  write_text(path, compact);
  // Both literals reduce to id "x" and n 2 once the later "n" wins, which matches the stored value
  // whose later "n" is 2.
  for (const char* same : {R"({"id":"x","n":1,"n":2})", R"({"n":2,"id":"x"})"}) {
    ASSERT_TRUE(peeraddrs::record_peer_addr(path, "k", parse(same)));
    EXPECT_EQ(read_text(path), compact) << same;
  }
  // Here the later "n" is 1, which differs from the stored 2, so the file is rewritten with "n"
  // appearing once.
  ASSERT_TRUE(peeraddrs::record_peer_addr(path, "k", parse(R"({"id":"x","n":2,"n":1})")));
  EXPECT_EQ(read_text(path), "{\n  \"addrs\": {\n    \"k\": {\n      \"id\": \"x\",\n"
                             "      \"n\": 1\n    }\n  }\n}");
  PeerAddrStore store;
  // A new key reports a change, and of the repeated "a" only the later value 2 is kept.
  EXPECT_TRUE(store.set("k", parse(R"({"a":1,"a":2})")));
  EXPECT_EQ(json::dump_compact(store.addrs.at("k")), R"({"a":2})");
}

TEST(PeerAddrs, SetReportsChange) {
  PeerAddrStore store;
  EXPECT_TRUE(store.set("k", parse("[1, 2]")));
  EXPECT_FALSE(store.set("k", parse("[1, 2]")));
  // Arrays compare element by element in order, so [2, 1] counts as a change from [1, 2].
  EXPECT_TRUE(store.set("k", parse("[2, 1]")));
  EXPECT_EQ(store.addrs.at("k"), parse("[2, 1]"));
  // Keys are case-sensitive: "K" becomes a second entry rather than overwriting "k".
  EXPECT_TRUE(store.set("K", parse("null")));
  EXPECT_EQ(store.addrs.size(), 2u);
}

TEST(PeerAddrs, EmptyStoreAndRoundTrip) {
  TempDir dir;
  auto path = dir / "peer-addrs.json";
  ASSERT_TRUE(PeerAddrStore{}.save_to(path));
  // An empty store still writes the "addrs" member, as an empty object.
  EXPECT_EQ(read_text(path), "{\n  \"addrs\": {}\n}");

  // Values come back exactly: member order, number kinds, escapes, non-ASCII.
  const std::string text = "{\n  \"addrs\": {\n    \"a\": \"\\u001f\\\"é\",\n    \"b\": {\n"
                           "      \"z\": 1.0,\n      \"y\": -0.5,\n      \"x\": 18446744073709551615\n"
                           "    },\n    \"\xc3\xa9\": null\n  }\n}";
  write_text(path, text);
  auto store = PeerAddrStore::load_from(path);
  ASSERT_EQ(store.addrs.size(), 3u);
  ASSERT_TRUE(store.save_to(path));
  EXPECT_EQ(read_text(path), text);
}

// Each case pairs a file text with the keys expected after loading. An empty list means the whole
// file was rejected rather than partly read. A one-element top-level array is read as the "addrs"
// map, while a repeated top-level "addrs", trailing data, a leading byte-order mark, invalid UTF-8
// or a two-element array rejects everything.
TEST(PeerAddrs, LoadingIsForgivingAsAWhole) {
  struct Case {
    std::string text;
    std::vector<std::string> keys;
  } cases[] = {
      {R"({"addrs": {"b": 1, "a": 2}})", {"a", "b"}},
      {R"({"other": 1, "addrs": {"a": 2}, "other": 3})", {"a"}},
      {R"([{"a": 1}])", {"a"}},
      {"[]", {}},
      {"{}", {}},
      {R"({"addrs": null})", {}},
      {R"({"addrs": []})", {}},
      {R"({"addrs": {"a": 1}, "addrs": {"b": 1}})", {}},
      {R"({"addrs": {"a": 1}} 1)", {}},
      {"\xEF\xBB\xBF{\"addrs\": {\"a\": 1}}", {}},
      {"{\"addrs\": {\"a\": \"\xff\"}}", {}},
      {R"([{"a": 1}, {}])", {}},
      {R"("addrs")", {}},
  };
  TempDir dir;
  auto path = dir / "peer-addrs.json";
  for (const auto& c : cases) {
    write_text(path, c.text);
    std::vector<std::string> keys;
    // Keys come out sorted: in the first case the file lists "b" before "a", yet ["a", "b"] is
    // expected.
    for (const auto& [k, v] : PeerAddrStore::load_from(path).addrs) keys.push_back(k);
    EXPECT_EQ(keys, c.keys) << c.text;
  }
  // A path that does not exist loads as an empty store rather than failing.
  EXPECT_TRUE(PeerAddrStore::load_from(dir / "missing").addrs.empty());

  // A peer named twice inside "addrs": the later value wins.
  auto store = PeerAddrStore::parse(R"({"addrs": {"a": 1, "b": 2, "a": 3}})");
  // A repeated top-level "addrs" rejects the whole file, but a repeated peer name inside it keeps
  // the last value, here 3.
  EXPECT_EQ(store.addrs.at("a"), 3);
}

TEST(PeerAddrs, FailedSaveIsAnIoError) {
  TempDir dir;
  // A plain file stands where the folder must be created, so the save cannot create its parent
  // folder.
  write_text(dir / "identity", "a file");
  auto result = peeraddrs::record_peer_addr(dir / "identity" / "peer-addrs.json", "a", 1);
  ASSERT_FALSE(result);
  // The error must hold a set OS error code, not only report failure.
  EXPECT_TRUE(result.error().os_code);
}

}  // namespace
