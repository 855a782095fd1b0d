/*
 * Checks SubnetRegistry's JSON handling. parse accepts a whole document or refuses it, to_text
 * writes a fixed indented form with sorted keys, and retain_instances and short_id are exercised
 * on parsed data. inst and doc_with build a by_id document with one instance under id "a", so each
 * bad case differs from a valid one in a single spot.
 */
#include "vyr/net/registry.h"

#include <gtest/gtest.h>

using namespace vyr::registry;

namespace {

std::string inst(std::string_view extra) {
  return std::string(R"({"node":"n1","status":"Active","epoch":1)") + std::string(extra) + "}";
}
std::string doc_with(std::string_view instance) {
  return std::string(R"({"by_id":{"a":[)") + std::string(instance) + "]}}";
}

}  // namespace

// An empty object parses to empty maps, and writing still emits both keys with two-space
// indentation.
TEST(RegistryRecords, EmptyObjectRoundTripsWithBothMaps) {
  auto r = SubnetRegistry::parse("{}");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->by_id.empty());
  EXPECT_TRUE(r->node_labels.empty());
  EXPECT_EQ(r->to_text(), "{\n  \"by_id\": {},\n  \"node_labels\": {}\n}");
}

// parse fails on any of these: a repeated top-level or label key, wrong JSON types, a status other
// than the exact capitalised names, missing fields, a repeated instance field, and an epoch that
// is negative, fractional, in exponent form, a string or 2^64. The last case shows that one bad
// instance under another id spoils the whole document.
TEST(RegistryRecords, EveryMalformedPartMakesTheWholeDocumentUnreadable) {
  const std::string bad[] = {
      "",
      "[]",
      "null",
      R"({"by_id":{},"by_id":{}})",
      R"({"by_id":null})",
      R"({"by_id":[]})",
      R"({"by_id":{"a":{}}})",
      R"({"node_labels":{"k":{"label":"x"}}})",
      R"({"node_labels":{"k":{"label":"x","epoch":1,"epoch":1}}})",
      R"({"node_labels":{"k":["x",1]}})",
      doc_with(R"(["n1","Active",1])"),
      doc_with(R"({"node":"n1","status":"active","epoch":1})"),
      doc_with(R"({"node":"n1","status":"ACTIVE","epoch":1})"),
      doc_with(R"({"node":"n1","status":"Gone","epoch":1})"),
      doc_with(R"({"node":"n1","status":"Active"})"),
      doc_with(R"({"status":"Active","epoch":1})"),
      doc_with(R"({"node":"n1","epoch":1})"),
      doc_with(R"({"node":1,"status":"Active","epoch":1})"),
      doc_with(inst(R"(,"node":"n2")")),
      doc_with(R"({"node":"n1","status":"Active","epoch":-1})"),
      doc_with(R"({"node":"n1","status":"Active","epoch":1.5})"),
      doc_with(R"({"node":"n1","status":"Active","epoch":1e3})"),
      doc_with(R"({"node":"n1","status":"Active","epoch":"3"})"),
      doc_with(R"({"node":"n1","status":"Active","epoch":18446744073709551616})"),
      doc_with(inst(R"(,"shell_adapters":null)")),
      doc_with(inst(R"(,"shell_adapters":[1])")),
      doc_with(inst(R"(,"shell_adapters":"a")")),
      doc_with(inst(R"(,"last_active_ms":-5)")),
      doc_with(inst(R"(,"machine_id":7)")),
      doc_with(inst(R"(,"resources":{})")),
      R"({"by_id":{"b":[)" + inst("") + R"(],"a":[{"node":"x"}]}})",
  };
  for (const auto& t : bad) EXPECT_FALSE(SubnetRegistry::parse(t)) << t;
}

// Unknown keys are dropped at every level, and null or empty optional fields are omitted. Fields
// are written in a fixed order whatever the input order, and instances keep their array order.
TEST(RegistryRecords, WritesInKeyOrderWithOmissionsAndKeepsInstanceOrder) {
  auto r = SubnetRegistry::parse(R"({
    "extra": [1, 2],
    "node_labels": {"z": {"epoch": 2, "label": "Z", "note": true}, "b": {"label": "B", "epoch": 0}},
    "by_id": {
      "id2": [
        {"node": "n2", "status": "Dormant", "epoch": 7, "resources": null, "shell_adapters": [],
         "last_active_ms": null, "node_label": null, "machine_id": null, "endpoint_type": null},
        {"unknown": {"deep": []}, "endpoint_type": "e", "machine_id": "m", "node_label": "L",
         "shell_adapters": ["s1", "s2"], "last_active_ms": 18446744073709551615,
         "resources": "r", "epoch": 0, "status": "Offline", "node": "n1"}
      ],
      "id1": [{"node": "n3", "status": "Suspended", "epoch": 1}],
      "id1": [{"node": "n4", "status": "Active", "epoch": 2}]
    }
  })");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ids(), (std::vector<std::string>{"id1", "id2"}));
  ASSERT_EQ(r->instances("id1").size(), 1u);
  EXPECT_EQ(r->instances("id1")[0].node, "n4");  // a repeated key keeps the later entry
  EXPECT_EQ(r->to_text(), R"({
  "by_id": {
    "id1": [
      {
        "node": "n4",
        "status": "Active",
        "epoch": 2
      }
    ],
    "id2": [
      {
        "node": "n2",
        "status": "Dormant",
        "epoch": 7
      },
      {
        "node": "n1",
        "status": "Offline",
        "epoch": 0,
        "resources": "r",
        "last_active_ms": 18446744073709551615,
        "shell_adapters": [
          "s1",
          "s2"
        ],
        "node_label": "L",
        "machine_id": "m",
        "endpoint_type": "e"
      }
    ]
  },
  "node_labels": {
    "b": {
      "label": "B",
      "epoch": 0
    },
    "z": {
      "label": "Z",
      "epoch": 2
    }
  }
})");
  // The written text must parse back to an equal registry.
  auto again = SubnetRegistry::parse(r->to_text());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *r);
}

// Keys compare as raw UTF-8 bytes: "Z" (0x5A) before "z" (0x7A) before é (0xC3 0xA9).
TEST(RegistryRecords, KeysSortByUtf8Bytes) {
  auto r = SubnetRegistry::parse(R"({"by_id":{"\u00e9":[],"z":[],"Z":[]}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ids(), (std::vector<std::string>{"Z", "z", "\xC3\xA9"}));
}

TEST(RegistryRecords, RetainDropsEmptiedIdsButKeepsLabels) {
  auto r = SubnetRegistry::parse(R"({
    "by_id": {"a": [{"node": "x", "status": "Active", "epoch": 1}],
              "b": [{"node": "y", "status": "Active", "epoch": 1},
                    {"node": "x", "status": "Active", "epoch": 2},
                    {"node": "z", "status": "Active", "epoch": 3}]},
    "node_labels": {"a": {"label": "A", "epoch": 1}}})");
  ASSERT_TRUE(r);
  // Returns the number of instances removed, one from "a" and one from "b", and drops ids left
  // with no instances.
  EXPECT_EQ(r->retain_instances([](const Instance& i) { return i.node != "x"; }), 2u);
  EXPECT_EQ(r->ids(), (std::vector<std::string>{"b"}));
  ASSERT_EQ(r->instances("b").size(), 2u);
  EXPECT_EQ(r->instances("b")[0].node, "y");
  EXPECT_EQ(r->instances("b")[1].node, "z");
  EXPECT_TRUE(r->instances("a").empty());
  // Labels are kept even for an id that was dropped.
  EXPECT_EQ(r->node_labels.count("a"), 1u);
  EXPECT_EQ(r->to_json()["by_id"].size(), 1u);
  // Nothing is removed, so the count is 0.
  EXPECT_EQ(r->retain_instances([](const Instance&) { return true; }), 0u);
}

// short_id keeps the first 8 code points, so a multi-byte character is never cut. Nine two-byte
// letters keep eight, and a four-byte emoji counts as one.
TEST(RegistryRecords, ShortIdCountsCharactersNotBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string(64, 'a'), std::string(8, 'a')},
      {"abcde", "abcde"},
      {"", ""},
      {"12345678", "12345678"},
      {"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6\xC3\xBC",
       "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6"},
      {"\xF0\x9F\x98\x80" "1234567890", "\xF0\x9F\x98\x80" "1234567"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(short_id(in), want) << in;
}
