/*
 * Checks the exact byte layout of roster lists and reseed entries, that decoding undoes encoding,
 * and that the decoders refuse any body that is malformed, cut short or followed by extra bytes.
 * It also checks how the proof frame reader treats lengths at, above and below kFrameLimit. The
 * small builders cat, u32 and lp put expected bodies together by hand, so the tests compare exact
 * bytes rather than only round trips.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "vyr/daemon/seedproofx_wire.h"
#include "vyr/testing/mem_stream.h"

namespace vyr::seedproofx {
namespace {

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes u32(std::uint32_t v) {
  Bytes b;
  put_u32_be(b, v);
  return b;
}
// put_field writes a four-byte length and then the bytes, so lp("home") is 8 bytes; that is why
// one reseed entry is 4 + 8 + 4 + 20 + 8 = 44 bytes.
Bytes lp(std::string_view s) {
  Bytes b;
  put_field(b, s);
  return b;
}

RosterEntry member(std::optional<json::Value> address) {
  return RosterEntry{std::string(64, 'a'), "home", "desk", "m1", std::move(address), "1700000000", 7};
}

TEST(SeedProofLists, ExactBytes) {
  EXPECT_EQ(encode_roster_lists({}, {}), Bytes(8, 0));
  EXPECT_EQ(encode_reseed_entries({}), Bytes(4, 0));

  const Bytes seed(20, 0x22);
  const Bytes one = encode_reseed_entries({{"home", seed, 2}});
  ASSERT_EQ(one.size(), 44u);
  EXPECT_EQ(one, cat({u32(1), lp("home"), u32(20), seed, {0, 0, 0, 0, 0, 0, 0, 2}}));

  // An absent address is written as a zero length, the same bytes as an empty field. The timestamp
  // field and the eight-byte big-endian 7 follow it, and then the tombstone list with its own
  // count.
  const Bytes lists = encode_roster_lists({member(std::nullopt)}, {{"k", "home", "99"}});
  EXPECT_EQ(lists, cat({u32(1), lp(std::string(64, 'a')), lp("home"), lp("desk"), lp("m1"), u32(0),
                        lp("1700000000"), {0, 0, 0, 0, 0, 0, 0, 7}, u32(1), lp("k"), lp("home"), lp("99")}));
}

TEST(SeedProofLists, RoundTrips) {
  json::Value addr = json::Value::object();
  addr["id"] = std::string(64, 'b');
  addr["addrs"] = json::Value::array({json::Value{{"Ip", "127.0.0.1:5"}}});
  const std::vector<RosterEntry> members = {member(std::nullopt), member(addr), member(json::Value())};
  // Tombstones made of empty strings, and a reseed entry with an empty seed and the largest u64,
  // check that empty and extreme values come back unchanged.
  const std::vector<Tombstone> tombstones = {{"", "", ""}, {"x", "home", "1"}};
  auto dec = decode_roster_lists(encode_roster_lists(members, tombstones));
  ASSERT_TRUE(dec);
  ASSERT_EQ(dec->members.size(), 3u);
  EXPECT_FALSE(dec->members[0].address);
  ASSERT_TRUE(dec->members[1].address);
  EXPECT_EQ(json::dump_compact(*dec->members[1].address), json::dump_compact(addr));
  ASSERT_TRUE(dec->members[2].address);  // the text null is an address whose value is null
  EXPECT_TRUE(dec->members[2].address->is_null());
  EXPECT_EQ(dec->tombstones, tombstones);

  const std::vector<ReseedEntry> entries = {{"home", Bytes(20, 1), 2}, {"work", {}, ~0ull}};
  EXPECT_EQ(decode_reseed_entries(encode_reseed_entries(entries)), entries);
}

TEST(SeedProofLists, DecodersRefuseWholeBodies) {
  const Bytes good_lists = encode_roster_lists({member(std::nullopt)}, {{"k", "home", "1"}});
  const Bytes good_reseed = encode_reseed_entries({{"home", Bytes(20, 1), 2}});
  auto with_extra = [](Bytes b) {
    b.push_back(0);
    return b;
  };
  // Address bytes " null " with white space are a JSON text; "{" is not.
  auto with_address = [](std::string_view text) {
    // Builds one member whose only non-empty fields are "k", "home" and the address text, with a
    // zero u64 and no tombstones, so each case changes only the address.
    return cat({u32(1), lp("k"), lp("home"), lp(""), lp(""), lp(text), lp(""), Bytes(8, 0), u32(0)});
  };
  ASSERT_TRUE(decode_roster_lists(with_address(" null ")));
  // A name given twice inside an address keeps the later value.
  auto twice = decode_roster_lists(with_address(R"({"a":1,"b":2,"a":3})"));
  ASSERT_TRUE(twice);
  EXPECT_EQ(json::dump_compact(*twice->members.at(0).address), R"({"a":3,"b":2})");
  ASSERT_TRUE(decode_roster_lists(good_lists));
  ASSERT_TRUE(decode_reseed_entries(good_reseed));

  // The prefix in the last case is 4 + (4+64) + (4+4) + (4+4) + (4+2) + 4 + (4+10) + 8 = 120
  // bytes, which ends just after the one member and leaves out the tombstone count. A count of
  // 2^32-1 promises far more entries than the bytes hold.
  const std::vector<std::pair<const char*, Bytes>> bad_lists = {
      {"empty body", {}},
      {"count 2^32-1 and little data", cat({u32(0xffffffffu), lp("k")})},
      {"byte after the last tombstone", with_extra(good_lists)},
      {"address not JSON", with_address("{")},
      {"address two JSON texts", with_address("1 2")},
      {"subnet not UTF-8", cat({u32(0), u32(1), lp("k"), lp("\xff"), lp("1")})},
      {"cut inside a tombstone", Bytes(good_lists.begin(), good_lists.end() - 20)},
      {"no tombstone count", Bytes(good_lists.begin(), good_lists.begin() + 4 + 4 + 64 + 8 + 8 + 6 + 4 + 14 + 8)},
  };
  // Each body must be refused as a whole; the label goes into the failure message to name the
  // case.
  for (const auto& [what, body] : bad_lists) EXPECT_FALSE(decode_roster_lists(body)) << what;

  // The seed case declares 21 bytes where only 20 remain. The subnet case uses a lone 0xc3 lead
  // byte with nothing after it.
  const std::vector<std::pair<const char*, Bytes>> bad_reseed = {
      {"empty body", {}},
      {"count 2^32-1 and little data", cat({u32(0xffffffffu), lp("home")})},
      {"byte after the last entry", with_extra(good_reseed)},
      {"subnet not UTF-8", cat({u32(1), lp("\xc3"), lp(""), Bytes(8, 0)})},
      {"seed past the end", cat({u32(1), lp("home"), u32(21), Bytes(20, 0)})},
  };
  for (const auto& [what, body] : bad_reseed) EXPECT_FALSE(decode_reseed_entries(body)) << what;
}

TEST(SeedProofFrames, ReaderLimits) {
  asio::io_context io;
  testing::Pipe pipe(io.get_executor());
  testing::MemRecv recv(pipe);
  // A body of exactly kFrameLimit bytes must still be accepted.
  const Bytes max_body(kFrameLimit, 0x33);
  pipe.data = framing::framed(max_body);
  // Refused length: the body stays on the stream and is read as frames.
  put_bytes(pipe.data, Bytes{0x00, 0x01, 0x00, 0x01});
  // The refused header uses up only its four bytes, so this frame is what the third read returns.
  put_bytes(pipe.data, framing::framed(to_bytes("Z")));
  // A zero length is refused as well, as the fourth result shows.
  put_u32_be(pipe.data, 0);
  put_bytes(pipe.data, Bytes{0x00, 0x00, 0x00, 0x03, 'a', 'b'});  // ends inside the body
  pipe.fin = true;

  using Step = framing::ReadError<quic::Error>::Step;
  std::vector<framing::ReadResult<testing::MemRecv>> got;
  // All five reads run in order in one coroutine, and io.run returns only after they complete.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 5; ++i) got.push_back(co_await read_proof_frame(recv, kFrameLimit));
  }, asio::detached);
  io.run();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], max_body);
  ASSERT_FALSE(got[1]);
  EXPECT_EQ(got[1].error().step, Step::Refused);
  // The error reports the length it read; that length must be one more than kFrameLimit for this
  // header to sit just past the limit.
  EXPECT_EQ(got[1].error().length, kFrameLimit + 1);
  EXPECT_EQ(got[2], to_bytes("Z"));
  ASSERT_FALSE(got[3]);
  EXPECT_EQ(got[3].error().step, Step::Refused);
  ASSERT_FALSE(got[4]);
  EXPECT_EQ(got[4].error().step, Step::Body);
  // The last header promises 3 bytes but only 2 follow before fin, so the body read fails with the
  // stream's end as its cause.
  EXPECT_EQ(got[4].error().cause->kind, quic::ErrorKind::StreamEnded);
}

}  // namespace
}  // namespace vyr::seedproofx
