/*
 * Checks that codec::write_frame sends each envelope as a 4-byte big-endian length followed by its
 * compact JSON body. The tests pin the member order and base64 chunk text of the msg envelopes,
 * and the body size limit. They also cover how write_frame reacts to failing, short or stalled
 * sinks, and to text that is not UTF-8. body_of runs one envelope through a MemoryWriter, checks
 * that the prefix matches the bytes after it, and returns the body for comparison.
 */
#include <gtest/gtest.h>

#include <string>

#include "frame_sinks.h"
#include "vyr/base/bytes.h"
#include "vyr/daemon/codec.h"
#include "vyr/daemon/frame.h"
#include "vyr/daemon/msg.h"

namespace vyr {
namespace {

using testing::ScriptedWriter;

std::string body_of(const frame::Envelope& env) {
  codec::MemoryWriter w;
  EXPECT_TRUE(codec::write_frame(w, env).has_value());
  EXPECT_GE(w.data().size(), 4u);
  // subspan(4) drops the length prefix; the size check above keeps that skip in range.
  const std::string body(as_text(ByteView(w.data()).subspan(4)));
  EXPECT_EQ(get_u32_be(w.data().data()), body.size());
  return body;
}

TEST(ClientFrame, EndOfStreamExampleIsEightyNineBytes) {
  codec::MemoryWriter w;
  ASSERT_TRUE(codec::write_frame(w, msg::net_stream_eof_envelope(3, 2)).has_value());
  const std::string body = R"({"protocol_version":1,"kind":"net-stream-eof","payload":{"stream_id":3,"next_seq":2}})";
  ASSERT_EQ(body.size(), 85u);
  // 85 bytes is 0x55, so the prefix is 00 00 00 55 and the whole frame is 4 + 85 = 89 bytes.
  Bytes expected = {0x00, 0x00, 0x00, 0x55};
  put_bytes(expected, as_bytes(body));
  EXPECT_EQ(w.data(), expected);
  EXPECT_EQ(w.data().size(), 89u);
  EXPECT_EQ(w.flushes(), 1u);
}

TEST(ClientFrame, EnvelopeAndPayloadMemberOrder) {
  const std::string hex(64, 'a');
  struct Case {
    frame::Envelope env;
    std::string body;
  } cases[] = {
      {msg::net_presence_envelope({0, "connected", 1, hex}),
       R"({"protocol_version":1,"kind":"net-presence-event","payload":{"seq":0,"kind":"connected","conn_id":1,"remote_id_hex":")" +
           hex + R"("}})"},
      {msg::net_stream_data_envelope(7, 18446744073709551615ull, to_bytes("hi")),
       R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":7,"seq":18446744073709551615,"data_b64":"aGk="}})"},
      {msg::net_stream_eof_envelope(0, 0),
       R"({"protocol_version":1,"kind":"net-stream-eof","payload":{"stream_id":0,"next_seq":0}})"},
      {frame::Envelope::make("custom", json::Value::array({1, "x"})),
       R"({"protocol_version":1,"kind":"custom","payload":[1,"x"]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(body_of(c.env), c.body);
}

TEST(ClientFrame, ChunkBase64) {
  struct Case {
    Bytes data;
    std::string b64;
  } cases[] = {{{}, ""}, {{0x00}, "AA=="}, {{0xfb, 0xff, 0xbf}, "+/+/"}, {{1, 2, 3, 4}, "AQIDBA=="}};
  for (const auto& c : cases) {
    const auto env = msg::net_stream_data_envelope(1, 0, c.data);
    EXPECT_EQ(env.payload["data_b64"], c.b64);
  }
}

// An envelope whose compact body is exactly n bytes.
frame::Envelope envelope_of_size(std::size_t n) {
  // The overhead is the body with an empty string payload, so n must be at least this length or
  // the subtraction wraps.
  const std::size_t overhead = std::string(R"({"protocol_version":1,"kind":"k","payload":""})").size();
  return frame::Envelope::make("k", std::string(n - overhead, 'x'));
}

TEST(ClientFrame, BodyLimitIsSixteenMebibytes) {
  {
    codec::MemoryWriter w;
    ASSERT_TRUE(codec::write_frame(w, envelope_of_size(codec::kMaxFrameBody)).has_value());
    ASSERT_EQ(w.data().size(), codec::kMaxFrameBody + 4);
    // A body of exactly 16 MiB (2^24 bytes) is still accepted, and its prefix reads 0x01000000.
    EXPECT_EQ(Bytes(w.data().begin(), w.data().begin() + 4), (Bytes{0x01, 0x00, 0x00, 0x00}));
  }
  {
    ScriptedWriter w;
    auto r = codec::write_frame(w, envelope_of_size(codec::kMaxFrameBody + 1));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
    EXPECT_EQ(r.error().message, "frame too large: 16777217 bytes");
    // The limit is checked before the sink is touched, so an oversized frame writes and flushes
    // nothing.
    EXPECT_EQ(w.writes, 0);
    EXPECT_EQ(w.flushes, 0);
  }
}

TEST(ClientFrame, SinkFailures) {
  const auto env = msg::net_stream_eof_envelope(3, 2);
  {
    ScriptedWriter w;
    // The first write call fails, so no flush follows and nothing reaches the sink's data.
    w.fail_write = 0;
    auto r = codec::write_frame(w, env);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "pipe broken");
    EXPECT_EQ(w.writes, 1);
    EXPECT_EQ(w.flushes, 0);
    EXPECT_TRUE(w.data.empty());
  }
  {
    ScriptedWriter w;
    w.fail_flush = true;
    auto r = codec::write_frame(w, env);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "flush failed");
    // The full 89-byte frame was taken before the flush reported its error.
    EXPECT_EQ(w.data.size(), 89u);
  }
  {
    // Short writes are continued until every byte is taken.
    ScriptedWriter w;
    // Three bytes per call splits the 89-byte frame over many writes; the result must match the
    // unconstrained MemoryWriter's bytes exactly.
    w.max_accept = 3;
    ASSERT_TRUE(codec::write_frame(w, env).has_value());
    codec::MemoryWriter whole;
    ASSERT_TRUE(codec::write_frame(whole, env).has_value());
    EXPECT_EQ(w.data, whole.data());
    EXPECT_EQ(w.flushes, 1);
  }
  {
    // A sink that takes nothing must not spin.
    ScriptedWriter w;
    w.max_accept = 0;
    EXPECT_FALSE(codec::write_frame(w, env).has_value());
    EXPECT_EQ(w.flushes, 0);
  }
}

TEST(ClientFrame, TextThatIsNotUtf8IsRefusedBeforeWriting) {
  ScriptedWriter w;
  // "\xff" in remote_id_hex is not valid UTF-8, so encoding fails and writes stays zero.
  auto r = codec::write_frame(w, msg::net_presence_envelope({0, "connected", 1, "\xff"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(w.writes, 0);
}

}  // namespace
}  // namespace vyr
