/*
 * Exercises the strict parser, which keeps repeated object names in their order; the equality and
 * name folding built on it; the byte-exact writers; and Record, which reads named fields from an
 * object or positional ones from an array. Two rules run through the tests. A repeated name means
 * its last value wherever a value is taken whole. A number keeps its kind, so equal and as_u64
 * tell unsigned, signed and float apart.
 */
#include "vyr/base/json.h"

#include <gtest/gtest.h>

using namespace vyr::json;

TEST(JsonStrict, RefusesWhatRfc8259Refuses) {
  // Each entry breaks one rule: empty or blank input, content or commas after the value, comments,
  // invalid bytes before the text or inside a string, white space other than JSON's four, single
  // quotes, a leading zero, a number out of double range, a raw control character, NaN, a missing
  // colon.
  const char* bad[] = {
      "",           " ",         "{} {}",       "{},",          "[1,]",       "{\"a\":1,}",
      "// c\n{}",   "/* c */{}", "\xEF\xBB\xBF{}", "{\"a\":\"\xff\"}", "{\"a\":\"\xc0\xaf\"}",
      "\v{}",       "{}\f",      "'a'",         "01",           "1e400",       "[\"\x01\"]",
      "NaN",        "{\"a\" 1}",
  };
  for (const char* t : bad) EXPECT_FALSE(parse_strict(t).has_value()) << t;
  // Space, tab, CR and LF are allowed around the value, and a negative zero and an exponent are
  // valid numbers.
  const char* good[] = {"{}", " \t\r\n[] \n", "null", "\"x\"", "-0", "1.5e3", "{\"a\":[{}]}"};
  for (const char* t : good) EXPECT_TRUE(parse_strict(t).has_value()) << t;
}

// nlohmann's lexer takes a NUL byte for the end of the input; no JSON text
// holds a raw NUL, so neither it nor what follows may be passed over.
TEST(JsonStrict, ANulByteDoesNotEndTheText) {
  using namespace std::string_view_literals;
  // The sv literals keep the NUL and what follows it in the view's size; a plain C string would
  // stop at the NUL and make several of these inputs look valid.
  for (std::string_view t : {"0\0\xEF"sv, "{}\0junk"sv, "{}\0"sv, "\0"sv, "[1\0]"sv, "\"a\0\""sv})
    EXPECT_FALSE(parse_strict(t).has_value()) << t.size() << " bytes";
}

TEST(JsonStrict, NumbersKeepTheirKind) {
  // 18446744073709551615 is the largest u64; one more no longer fits an integer kind and is parsed
  // as a float.
  auto v = parse_strict("[1, -1, 1.0, 1e3, 18446744073709551615, 18446744073709551616, -0]");
  ASSERT_TRUE(v);
  auto& a = *v;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_TRUE(a[1].is_number_integer() && !a[1].is_number_unsigned());
  EXPECT_TRUE(a[2].is_number_float());
  EXPECT_TRUE(a[3].is_number_float());
  EXPECT_EQ(as_u64(a[4]), 18446744073709551615ull);
  EXPECT_TRUE(a[5].is_number_float());
  EXPECT_FALSE(as_u64(a[5]));
  EXPECT_FALSE(as_u64(a[6]));  // "-0" carries a sign
  EXPECT_FALSE(as_u64(a[1]));
  // as_u64 accepts only a non-negative integer kind, so float 1.0 is refused although its value is
  // whole.
  EXPECT_FALSE(as_u64(a[2]));
}

TEST(JsonStrict, RepeatedNamesAreKeptInOrder) {
  auto v = parse_strict(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v);
  std::vector<std::pair<std::string, int>> seen;
  // items() walks the members in stored order, so both entries for "a" are seen where they stood.
  for (const auto& [k, x] : v->items()) seen.emplace_back(k, x.get<int>());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"a", 1}, {"b", 2}, {"a", 3}}));
}

TEST(JsonStrict, DeepNestingIsRefusedNotFatal) {
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  // 100000 levels exceed kMaxDepth; parsing must return empty rather than end the process.
  EXPECT_FALSE(parse_strict(deep));
  // Exactly kMaxDepth levels are still accepted, so the limit is inclusive.
  std::string ok(kMaxDepth, '[');
  ok += std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse_strict(ok));
}

// A name given twice means its later value, wherever a value is taken whole;
// equality compares the unique names, so a value equals itself.
TEST(JsonEquality, RepeatedNamesMeanTheLaterValue) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {R"({"a":1,"a":2})", R"({"a":1,"a":2})", true},
      {R"({"a":1,"a":2})", R"({"a":2})", true},
      {R"({"a":1,"a":2})", R"({"a":1})", false},
      {R"({"a":1,"b":2,"a":3})", R"({"b":2,"a":3})", true},
      {R"({"a":1,"b":2,"a":3})", R"({"a":1,"b":2,"c":3})", false},
      {R"({"a":1,"a":1})", R"({"a":1,"b":1})", false},
      {R"([{"x":{"y":1,"y":[2]}}])", R"([{"x":{"y":[2]}}])", true},
      {R"([{"x":{"y":1,"y":[2]}}])", R"([{"x":{"y":1}}])", false},
  };
  // Each pair is compared both ways and a against itself; for example {"a":1,"a":2} is taken as
  // {"a":2}, so it equals that and not {"a":1}.
  for (const auto& c : cases) {
    auto a = parse_strict(c.a), b = parse_strict(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(equal(*a, *b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(equal(*b, *a), c.equal) << c.b << " vs " << c.a;
    EXPECT_TRUE(equal(*a, *a)) << c.a;
  }
}

TEST(JsonValue, ParsedValuesCarryEachNameOnce) {
  // The later value takes the place of the first, at any depth.
  // Objects without repeats stay as they are.
  auto v = parse_value(R"({"a":1,"b":{"c":1,"c":2},"a":[{"d":0,"e":1,"d":3}],"f":{"g":[true]}})");
  ASSERT_TRUE(v);
  // The later "a" replaces the earlier one, inside it "d" takes 3 while "e" stays, and "b" folds
  // to its later "c" as well.
  EXPECT_EQ(dump_compact(*v), R"({"a":[{"d":3,"e":1}],"b":{"c":2},"f":{"g":[true]}})");
  // A truncated text gives an empty result, not a partial value.
  EXPECT_FALSE(parse_value("{"));

  Value folded = *parse_strict(R"([{"k":1,"k":null}])");
  // fold_repeated_names works in place on a parse_strict result, inside arrays too, and a later
  // null replaces an earlier number.
  fold_repeated_names(folded);
  EXPECT_EQ(dump_compact(folded), R"([{"k":null}])");
}

TEST(JsonWriter, PrettyLayoutByteForByte) {
  Value v = Value::object();
  v["members"] = Value::array();
  v["tombstones"] = Value::array({Value::object({{"pubkey_hex", "ab"}, {"subnet", "h\"\\\b\t\n\f\r\x01\x1f\x7f é"}})});
  v["o"] = Value::object();
  // 1u, -2 and 1.0 keep their kinds, so 1.0 is written with its fraction.
  v["n"] = Value::array({1u, -2, 1.0, 2.5, nullptr, true});
  // Two-space indent, one space after each colon, [] and {} for empty containers, members in
  // insertion order, no final newline.
  EXPECT_EQ(dump_pretty(v),
            "{\n"
            "  \"members\": [],\n"
            "  \"tombstones\": [\n"
            "    {\n"
            "      \"pubkey_hex\": \"ab\",\n"
            "      \"subnet\": \"h\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f é\"\n"
            "    }\n"
            "  ],\n"
            "  \"o\": {},\n"
            "  \"n\": [\n"
            "    1,\n"
            "    -2,\n"
            "    1.0,\n"
            "    2.5,\n"
            "    null,\n"
            "    true\n"
            "  ]\n"
            "}");
  // The 0x7f byte is spliced in between raw literals because escapes are not processed inside a
  // raw string.
  EXPECT_EQ(dump_compact(v.at("tombstones")), R"([{"pubkey_hex":"ab","subnet":"h\"\\\b\t\n\f\r\u0001\u001f)"
                                              "\x7f"
                                              R"( é"}])");
}

TEST(JsonEquality, IgnoresMemberOrderButNotNumberKind) {
  auto a = parse_strict(R"({"id":"x","addrs":[{"Ip":"1.2.3.4:5"}],"n":1})");
  auto b = parse_strict(R"({"n":1,"addrs":[{"Ip":"1.2.3.4:5"}],"id":"x"})");
  auto c = parse_strict(R"({"n":1.0,"addrs":[{"Ip":"1.2.3.4:5"}],"id":"x"})");
  auto d = parse_strict(R"({"n":1,"addrs":[],"id":"x"})");
  EXPECT_TRUE(equal(*a, *b));
  // 1 and 1.0 differ because number kind counts, yet signed 1 and unsigned 1u compare equal below.
  EXPECT_FALSE(equal(*a, *c));
  EXPECT_FALSE(equal(*a, *d));
  EXPECT_TRUE(equal(Value(1), Value(1u)));
  EXPECT_FALSE(equal(Value(-1), Value(1u)));
  // Arrays compare position by position, unlike object members.
  EXPECT_FALSE(equal(Value::array({1, 2}), Value::array({2, 1})));
}

TEST(JsonRecord, ObjectAndArrayForms) {
  // Gives the four fields, or empty once any read has marked the record failed; reads go on after
  // a failure, so failed() is checked only once, at the end.
  auto read = [](std::string_view text) -> std::optional<std::tuple<std::string, std::uint64_t, std::optional<std::string>, bool>> {
    auto v = parse_strict(text);
    if (!v) return std::nullopt;
    // As the cases below show, 3 and 4 bound an array's length; the array's items map by position
    // onto the listed names.
    Record r(*v, {"name", "epoch", "user", "hidden"}, 3, 4);
    auto name = r.req_string("name");
    auto epoch = r.req_u64("epoch");
    auto user = r.opt_string("user");
    bool hidden = r.flag_or("hidden", false);
    if (r.failed()) return std::nullopt;
    return std::tuple{name, epoch, user, hidden};
  };
  // The unlisted "x", even when repeated, does no harm because no read asks for it; the absent
  // "user" gives none and "hidden" its default.
  EXPECT_EQ(read(R"({"epoch":2,"name":"a","x":1,"x":2})"), (std::tuple{std::string("a"), 2ull, std::optional<std::string>{}, false}));
  EXPECT_EQ(read(R"(["a",2,"u",true])"), (std::tuple{std::string("a"), 2ull, std::optional<std::string>("u"), true}));
  // A null in the array position of an optional field reads as absent.
  EXPECT_EQ(read(R"(["a",2,null])"), (std::tuple{std::string("a"), 2ull, std::optional<std::string>{}, false}));
  const char* refused[] = {
      R"({"name":"a"})",                          // epoch missing
      R"({"name":"a","epoch":1,"name":"b"})",     // listed member twice
      R"({"name":"a","epoch":-1})",               // not a u64
      R"({"name":"a","epoch":"1"})",              // quoted number
      R"({"name":"a","epoch":1,"user":5})",       // wrong type
      R"({"name":"a","epoch":1,"hidden":null})",  // null flag
      R"(["a",2])",                               // too short
      R"(["a",2,null,true,1])",                   // too long
      R"("a")",
  };
  for (const char* t : refused) EXPECT_FALSE(read(t)) << t;
}

// A field is read by its name, never by where it stands in the list: a name
// the record does not list (a typo, a field dropped from the list) fails it
// even when the field is optional.
TEST(JsonRecord, UnlistedNameFailsTheRecord) {
  auto v = parse_strict(R"({"a":"x","b":1})");
  ASSERT_TRUE(v);
  Record r(*v, {"a", "b"});
  EXPECT_EQ(r.req_u64("b"), 1u);
  EXPECT_EQ(r.req_string("a"), "x");
  EXPECT_FALSE(r.failed());
  // Earlier successful reads do not keep the record from failing on this one.
  EXPECT_EQ(r.opt_string("c"), std::nullopt);
  EXPECT_TRUE(r.failed());
}
