// The per-stream buffers and flags, without a connection or a socket.
#include "stream_state.h"

#include <gtest/gtest.h>

#include <numeric>

namespace vyr::quic::detail {
namespace {

Bytes seq_bytes(std::size_t n, std::uint8_t from = 0) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), from);
  return b;
}

Bytes joined(const ngtcp2_vec* v, std::size_t n) {
  Bytes out;
  for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), v[i].base, v[i].base + v[i].len);
  return out;
}

TEST(SendBuffer, GathersUnsentBytesAcrossBlocksAndFreesWhatWasAcknowledged) {
  SendBuffer b;
  b.append(seq_bytes(10));  // small writes share a block
  b.append(seq_bytes(10, 10));
  const Bytes big = seq_bytes(SendBuffer::kBlock + 5, 20);  // a large one has its own
  b.append(big);
  ASSERT_EQ(b.queued(), 25 + SendBuffer::kBlock);

  ngtcp2_vec v[4];
  bool all = false;
  std::size_t n = b.gather(v, 4, all);
  EXPECT_TRUE(all);
  ASSERT_EQ(n, 2u);
  const std::uint8_t* first_block = v[0].base;
  Bytes expect = seq_bytes(20);
  expect.insert(expect.end(), big.begin(), big.end());
  EXPECT_EQ(joined(v, n), expect);

  // Part of the first block went out: gathering starts inside it.
  b.mark_sent(15);
  n = b.gather(v, 1, all);
  EXPECT_FALSE(all);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(v[0].base, first_block + 15);
  EXPECT_EQ(v[0].len, 5u);

  // Appending to a block ngtcp2 points into never moves it.
  b.mark_sent(b.unsent());
  b.append(seq_bytes(3));
  n = b.gather(v, 4, all);
  EXPECT_EQ(joined(v, n), seq_bytes(3));

  b.ack(0, 20);
  EXPECT_EQ(b.acked(), 20u);
  b.ack(20, b.queued() - 20);
  EXPECT_EQ(b.acked(), b.queued());
  b.clear();
  EXPECT_EQ(b.unsent(), 0u);
}

// A stopped stream lets go of what ngtcp2 never took; what it took stays
// where it is, since it may send it again until it is acknowledged.
TEST(SendBuffer, DroppingTheUnsentKeepsWhatWasTaken) {
  for (std::uint64_t sent : {std::uint64_t{0}, std::uint64_t{7}, std::uint64_t{SendBuffer::kBlock + 3}}) {
    SendBuffer b;
    const Bytes data = seq_bytes(3 * SendBuffer::kBlock);
    for (std::size_t off = 0; off < data.size(); off += SendBuffer::kBlock) {
      b.append(ByteView(data).subspan(off, SendBuffer::kBlock));
    }
    ngtcp2_vec taken[4];
    bool all = false;
    const std::size_t n = b.gather(taken, 4, all);
    b.mark_sent(sent);
    b.drop_unsent();
    EXPECT_EQ(b.queued(), sent);
    EXPECT_EQ(b.unsent(), 0u);
    // The views ngtcp2 holds still show the bytes it took.
    Bytes seen;
    for (std::size_t i = 0; i < n && seen.size() < sent; ++i) {
      const std::size_t len = std::min<std::size_t>(taken[i].len, sent - seen.size());
      seen.insert(seen.end(), taken[i].base, taken[i].base + len);
    }
    EXPECT_TRUE(seen == Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(sent))) << sent;
    b.ack(0, sent);
    EXPECT_EQ(b.acked(), sent);
  }
}

TEST(RecvBuffer, HandsOverFullBlocksAndCopiesTheRest) {
  RecvBuffer r;
  // The first bytes go to a small block; once a backlog builds up, to full ones.
  const std::size_t total = RecvBuffer::kSmallBlock + RecvBuffer::kBlock + 100;
  const Bytes data = seq_bytes(total);
  for (std::size_t off = 0; off < total; off += 1400) r.push(data.data() + off, std::min<std::size_t>(1400, total - off));
  ASSERT_EQ(r.size(), total);
  Bytes small = r.take(RecvBuffer::kBlock);
  Bytes full = r.take(RecvBuffer::kBlock);
  ASSERT_EQ(small.size(), RecvBuffer::kSmallBlock);
  ASSERT_EQ(full.size(), RecvBuffer::kBlock);
  EXPECT_TRUE(std::equal(small.begin(), small.end(), data.begin()));
  EXPECT_TRUE(std::equal(full.begin(), full.end(), data.begin() + RecvBuffer::kSmallBlock));
  // The tail block is mostly empty: its bytes are copied out.
  Bytes part = r.take(30);
  EXPECT_EQ(part, Bytes(data.end() - 100, data.end() - 70));
  Bytes rest;
  EXPECT_EQ(r.take_into(rest, 1000), 70u);
  EXPECT_EQ(rest, Bytes(data.end() - 70, data.end()));
  EXPECT_EQ(r.size(), 0u);

  r.push(data.data(), 10);
  EXPECT_EQ(r.clear(), 10u);
  EXPECT_TRUE(r.take(10).empty());
}

// What "delivered" means for a released connection: every byte and the FIN
// acknowledged, the FIN with the frame that carried it.
TEST(StreamState, DeliveredOnceBytesAndTheFinAreAcknowledged) {
  struct Case {
    bool fin_alone;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> acks;  // (offset, len)
    bool delivered;
  };
  const Case cases[] = {
      {false, {{0, 100}}, true},           // FIN went with the last bytes
      {false, {{0, 60}}, false},           // some bytes still out
      {true, {{0, 100}}, false},           // bytes acknowledged, the lone FIN not yet
      {true, {{0, 100}, {100, 0}}, true},  // and then the lone FIN
      // The FIN's frame acknowledged before a gap before it is repaired:
      // ngtcp2 reports an empty range where the gap starts.
      {true, {{0, 60}, {60, 0}, {60, 40}}, true},
      {false, {{0, 60}, {60, 0}, {60, 40}}, true},
      {true, {{0, 60}, {60, 0}}, false},  // the gap not yet
  };
  for (const auto& c : cases) {
    StreamState st(0);
    st.send.append(seq_bytes(100));
    st.send.mark_sent(100);
    st.fin_queued = st.fin_sent = true;
    st.fin_alone = c.fin_alone;
    for (auto [off, len] : c.acks) st.on_acked(off, len);
    EXPECT_EQ(st.delivered(), c.delivered) << "fin_alone " << c.fin_alone << ", acks " << c.acks.size();
  }
  StreamState stopped(4);
  stopped.send.append(seq_bytes(5));
  EXPECT_FALSE(stopped.delivered());
  stopped.stopped = true;  // what the peer refused will never be acknowledged
  EXPECT_TRUE(stopped.delivered());
  EXPECT_FALSE(stopped.has_pending_send());
}

}  // namespace
}  // namespace vyr::quic::detail
