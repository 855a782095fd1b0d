// The pairing wire codec: byte layouts, decoder refusals and encoders.
#include <gtest/gtest.h>

#include "vyr/net/pairing/wire.h"

using namespace vyr;
using namespace vyr::wire;

namespace {

// Dereferences without checking, so it is used only with well-formed literals.
Bytes hex(std::string_view h) { return *parse_hex(h); }

// A frame is a 4-byte big-endian body length followed by the body.
std::string frame_hex(const Bytes& body) {
  Bytes f;
  put_u32_be(f, static_cast<std::uint32_t>(body.size()));
  put_bytes(f, body);
  return hex_lower(f);
}

// A body that decodes yields "decoded <kind>", so a refusal case that wrongly succeeds fails with
// a readable message.
std::string refusal(const Bytes& body) {
  auto r = decode_message(body);
  return r ? std::string("decoded ") + std::string(message_kind_name(*r)) : r.error().display();
}

// Encodes a Hello without an intro and then appends raw bytes, so that the tail is read as a
// partial intro.
Bytes hello_body(std::string_view subnet, std::uint64_t step, ByteView tail = {}) {
  Bytes b = encode_hello(Hello{std::string(subnet), step, std::nullopt});
  put_bytes(b, tail);
  return b;
}

}  // namespace

TEST(WireCodec, FrameExamples) {
  // Done is tag 06 plus one byte (2 bytes). Announce is tag 02 plus an 8-byte epoch (9). Abort is
  // tag 00, a reason byte and an 8-byte value (10). Hello is 1+4+4+8 = 17 = 0x11.
  EXPECT_EQ(frame_hex(encode_done(true)), "000000020601");
  EXPECT_EQ(frame_hex(encode_announce(2)), "000000090200000000000000" "02");
  EXPECT_EQ(frame_hex(encode_abort(2, 4)), "0000000a00020000000000000004");
  EXPECT_EQ(frame_hex(hello_body("home", 1)), "00000011010000000468" "6f6d650000000000000001");
  Bytes tag(32, 0xab);
  // Spake2 is tag 04, a length-prefixed message (4 + 3 bytes), then the 32-byte tag, giving 8 +
  // 32.
  Bytes spake2 = encode_spake2(to_bytes("xyz"), *reinterpret_cast<const Tag*>(tag.data()));
  EXPECT_EQ(hex_lower(ByteView(spake2).first(8)), "0400000003" "78797a");
  EXPECT_EQ(spake2.size(), 8u + 32);
}

TEST(WireCodec, DecodesEveryKind) {
  auto hello = decode_message(hello_body("home", 1));
  ASSERT_TRUE(hello);
  EXPECT_EQ(std::get<Hello>(*hello).subnet, "home");
  EXPECT_EQ(std::get<Hello>(*hello).step, 1u);
  EXPECT_FALSE(std::get<Hello>(*hello).intro);

  Bytes with_intro = encode_hello(Hello{"home", 9, PairingIntro{"laptop", "ab12"}});
  with_intro.push_back(0xee);  // trailing bytes are ignored
  auto intro = decode_message(with_intro);
  ASSERT_TRUE(intro);
  EXPECT_EQ(std::get<Hello>(*intro).intro, (PairingIntro{"laptop", "ab12"}));

  // A Done byte of 02 decodes as accepted, and 00 decodes as refused.
  auto done = decode_message(hex("0602"));
  ASSERT_TRUE(done);
  EXPECT_TRUE(std::get<Done>(*done).accepted);
  EXPECT_FALSE(std::get<Done>(*decode_message(hex("0600"))).accepted);

  // The reason byte ff comes back as 255, and the value as 9 from its 8 big-endian bytes.
  auto abort = decode_message(hex("00ff0000000000000009"));
  ASSERT_TRUE(abort);
  EXPECT_EQ(std::get<Abort>(*abort).reason, 255);
  EXPECT_EQ(std::get<Abort>(*abort).value, 9u);

  Tag t{};
  // Setting only the last tag byte shows the tag is carried in order.
  t[31] = 7;
  auto confirm = decode_message(encode_confirm(t));
  ASSERT_TRUE(confirm);
  EXPECT_EQ(std::get<Confirm>(*confirm).tag, t);
  EXPECT_EQ(std::get<Spake1>(*decode_message(encode_spake1(to_bytes("ab")))).msg, to_bytes("ab"));
  EXPECT_EQ(std::get<Announce>(*decode_message(encode_announce(77))).epoch, 77u);
}

TEST(WireCodec, Refusals) {
  Bytes big_prefix = hex("03" "00010001");  // Spake1 with a 65,537-byte field
  // This claims 100 (0x64) bytes, but only the 50 added below follow, so the read runs out.
  Bytes short_field = hex("03" "00000064");
  short_field.resize(short_field.size() + 50);
  struct Case { Bytes body; std::string text; };
  const std::vector<Case> cases = {
      {{}, "pairing wire protocol error: frame truncated"},
      {hex("08"), "pairing wire protocol error: unknown frame tag 8"},
      {hex("ff"), "pairing wire protocol error: unknown frame tag 255"},
      {hello_body("home", 1, hex("00")), "pairing wire protocol error: frame truncated"},
      {hello_body("home", 1, hex("000000")), "pairing wire protocol error: frame truncated"},
      {hello_body("home", 1, hex("0000000000")), "pairing wire protocol error: frame truncated"},
      {hello_body("\xff", 1), "pairing wire protocol error: subnet name not utf-8"},
      {hello_body("home", 1, hex("00000001ff00000000")), "pairing wire protocol error: intro label not utf-8"},
      {hello_body("home", 1, hex("0000000000000001c3")), "pairing wire protocol error: intro machine id not utf-8"},
      {big_prefix, "pairing wire protocol error: field length out of range"},
      {short_field, "pairing wire protocol error: frame truncated"},
      {hex("04" "00000000"), "pairing wire protocol error: frame truncated"},  // Spake2 without a tag
      {hex("0500"), "pairing wire protocol error: frame truncated"},
      {hex("06"), "pairing wire protocol error: frame truncated"},
      {hex("0001"), "pairing wire protocol error: frame truncated"},
      {hex("0200000000000000"), "pairing wire protocol error: frame truncated"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.body), c.text) << hex_lower(c.body);
}

TEST(WireCodec, SeedRosterRoundTrip) {
  totp::Seed seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  Bytes empty = encode_seed(seed, 3, {}, {});
  // The tag byte, the 20-byte seed, the 8-byte epoch and two 4-byte counts, both zero.
  ASSERT_EQ(empty.size(), 1u + 20 + 8 + 8);
  EXPECT_EQ(hex_lower(ByteView(empty).last(8)), "0000000000000000");

  // The entries cover an address given as JSON, an absent address with empty strings, and a JSON
  // null.
  std::vector<roster::RosterEntry> members = {
      {"aa", "home", "laptop", "m1", json::Value::parse(R"({"b":1,"a":[2]})"), "1700000000", 4},
      {"bb", "home", "", "", std::nullopt, "", 0},
      {"cc", "home", "x", "y", json::Value(nullptr), "5", 9},
  };
  std::vector<roster::Tombstone> tombs = {{"dd", "home", "1700000000123"}};
  auto decoded = decode_message(encode_seed(seed, 3, members, tombs));
  ASSERT_TRUE(decoded);
  const auto& s = std::get<Seed>(*decoded);
  EXPECT_EQ(s.seed, seed);
  EXPECT_EQ(s.epoch, 3u);
  ASSERT_EQ(s.members.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(s.members[i].pubkey_hex, members[i].pubkey_hex);
    // The subnet is not carried in the roster encoding, so it always decodes as empty.
    EXPECT_EQ(s.members[i].subnet, "");
    EXPECT_EQ(s.members[i].label, members[i].label);
    EXPECT_EQ(s.members[i].machine_id, members[i].machine_id);
    EXPECT_EQ(s.members[i].last_seen, members[i].last_seen);
    EXPECT_EQ(s.members[i].lease_epoch, members[i].lease_epoch);
    EXPECT_EQ(s.members[i].address.has_value(), members[i].address.has_value());
  }
  // Object members keep their order through encoding: "b" stays before "a".
  EXPECT_EQ(json::dump_compact(*s.members[0].address), R"({"b":1,"a":[2]})");
  // A JSON null decodes as present, distinct from the absent address of the second entry.
  EXPECT_TRUE(s.members[2].address->is_null());  // "null" is a present null
  // A name given twice inside an address keeps the later value.
  auto twice = decode_message(encode_seed(
      seed, 3, {{"aa", "home", "", "", json::parse_strict(R"({"a":1,"b":2,"a":3})"), "", 0}}, {}));
  ASSERT_TRUE(twice);
  // The duplicate "a" keeps its first position but takes the later value 3.
  EXPECT_EQ(json::dump_compact(*std::get<Seed>(*twice).members.at(0).address), R"({"a":3,"b":2})");
  ASSERT_EQ(s.tombstones.size(), 1u);
  EXPECT_EQ(s.tombstones[0].pubkey_hex, "dd");
  EXPECT_EQ(s.tombstones[0].subnet, "");
  EXPECT_EQ(s.tombstones[0].stamp, "1700000000123");

  // A Seed that ends after the epoch has empty lists.
  Bytes bare(empty.begin(), empty.begin() + 29);
  auto b = decode_message(bare);
  ASSERT_TRUE(b);
  EXPECT_TRUE(std::get<Seed>(*b).members.empty() && std::get<Seed>(*b).tombstones.empty());
}

TEST(WireCodec, RosterRefusals) {
  // Only the 29-byte head is kept, and each case appends its own roster bytes.
  Bytes head = encode_seed(totp::Seed{}, 1, {}, {});
  head.resize(29);
  auto seed_with = [&](std::string_view roster_hex) {
    Bytes b = head;
    put_bytes(b, hex(roster_hex));
    return refusal(b);
  };
  // A huge count in a short body runs out of data without reserving for it.
  EXPECT_EQ(seed_with("ffffffff"), "pairing wire protocol error: frame truncated");
  EXPECT_EQ(seed_with("ffffffff" "00000000"), "pairing wire protocol error: frame truncated");
  // A member count of 0, then a tombstone count of ffffffff with too few bytes behind it.
  EXPECT_EQ(seed_with("00000000" "ffffffff" "00000000"), "pairing wire protocol error: frame truncated");
  // The member fields are read in this order: pubkey, label, machine_id, address, last_seen. Each
  // case empties the fields before the bad one.
  EXPECT_EQ(seed_with("00000001" "00000001ff"), "pairing wire protocol error: roster pubkey not utf-8");
  EXPECT_EQ(seed_with("00000001" "00000000" "00000001ff"), "pairing wire protocol error: roster label not utf-8");
  EXPECT_EQ(seed_with("00000001" "00000000" "00000000" "00000001ff"),
            "pairing wire protocol error: roster machine_id not utf-8");
  EXPECT_EQ(seed_with("00000001" "00000000" "00000000" "00000000" "000000027b7b"),
            "pairing wire protocol error: roster address not json");
  EXPECT_EQ(seed_with("00000001" "00000000" "00000000" "00000000" "00000000" "00000001ff"),
            "pairing wire protocol error: roster last_seen not utf-8");
  // The tombstone fields are pubkey then stamp. Their subnet, like the members', is not on the
  // wire.
  EXPECT_EQ(seed_with("00000000" "00000001" "00000001ff"), "pairing wire protocol error: tombstone pubkey not utf-8");
  EXPECT_EQ(seed_with("00000000" "00000001" "00000000" "00000001ff"),
            "pairing wire protocol error: tombstone stamp not utf-8");
  // This is a complete entry of 4-byte prefixes, an empty last_seen, an 8-byte lease_epoch and a
  // tombstone count. Its address is still refused, so the address is parsed as JSON, not just
  // length-checked.
  EXPECT_EQ(seed_with("00000001" "00000000" "00000000" "00000000" "00000002" "2020" "00000000" "0000000000000000"
                      "00000000"),
            "pairing wire protocol error: roster address not json");
}

TEST(WireCodec, ReaderKeepsPositionOnFailure) {
  Bytes body = hex("00000064" "0102");
  WireReader r(body);
  // The prefix claims 100 bytes with only 2 behind it. A failed read leaves the position where it
  // was, as does the failed take(7) of 6 bytes, so the u32 can still be read.
  EXPECT_FALSE(r.read_len_prefixed());
  EXPECT_EQ(r.position(), 0u);
  EXPECT_FALSE(r.take(7));
  EXPECT_EQ(r.remaining(), 6u);
  EXPECT_EQ(*r.read_u32(), 100u);
  EXPECT_EQ(r.remaining(), 2u);
}

TEST(WireCodec, ErrorTexts) {
  EXPECT_EQ(PairingError::io("read len: x").display(), "pairing wire io: read len: x");
  EXPECT_EQ(PairingError::totp_outside_window().display(), "pairing rejected: TOTP step outside the \u00b11 window");
  EXPECT_EQ(PairingError::unknown_subnet("work").display(), "pairing rejected: unknown subnet work");
  EXPECT_EQ(PairingError::refusal(ratelimit::RateLimitError::rate_limited(4)).display(),
            "pairing refused: pairing rate-limited \u2014 retry in 4s");
  EXPECT_EQ(PairingError::spake_error(spake::SpakeError::confirmation_failed()).display(),
            "key confirmation failed \u2014 pairing aborted");
  // The text names the expected kind first, then the kind of the message actually given.
  EXPECT_EQ(unexpected_message("Hello", Spake1{}).display(), "pairing wire protocol error: expected Hello, got Spake1");
}
