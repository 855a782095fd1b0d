// What an endpoint keeps of closed connections, on a clock of the test's.
#include "closing.h"

#include <gtest/gtest.h>

namespace vyr::quic::detail {
namespace {

using namespace std::chrono_literals;
using Clock = ClosingTable::Clock;

CidKey id(std::uint8_t n) {
  std::uint8_t raw[8] = {n, n, n, n, n, n, n, n};
  return CidKey::of(raw, sizeof raw);
}

const SocketAddr kPeer(asio::ip::make_address("127.0.0.1"), 4433);

// The packets, counted from the close, that earn the close again: the first,
// then twice as many as the last answered, and any that comes a probe
// timeout or more after the last answer.
TEST(ClosingTable, AnswersAtDoublingCountsAndOncePerProbeTimeoutAtLeast) {
  struct Case {
    const char* name;
    Clock::duration gap;  // between packets
    std::vector<int> answered;
  } cases[] = {
      {"a burst", 0ms, {1, 2, 4, 8, 16}},
      {"a packet each 4 ms, probe timeout 10 ms", 4ms, {1, 2, 4, 7, 10, 13, 16, 19}},
      {"slower than the probe timeout", 10ms, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClosingTable t(3, 1s, 8);
    const auto t0 = Clock::time_point{} + 1h;
    t.add({id(1), id(2)}, Bytes{1, 2, 3}, kPeer, 1, 10ms, t0);
    std::vector<int> answered;
    for (int n = 1; n <= 20; ++n) {
      std::optional<ClosingTable::Answer> a;
      ASSERT_TRUE(t.on_packet(id(n % 2 ? 1 : 2), t0 + n * c.gap, a));
      if (!a) continue;
      answered.push_back(n);
      EXPECT_EQ(*a->packet, (Bytes{1, 2, 3}));
      EXPECT_EQ(a->to, kPeer);
      EXPECT_EQ(a->sock, 1u);
    }
    EXPECT_EQ(answered, c.answered);
  }
}

// Kept for three probe timeouts and at least the floor; a connection that
// sent no close (the peer's came) keeps its ids, answering nothing.
TEST(ClosingTable, ForgetsAnEntryWhenItsPeriodEnds) {
  ClosingTable t(3, 1s, 8);
  const auto t0 = Clock::time_point{} + 1h;
  t.add({id(1)}, Bytes{9}, kPeer, 0, 100ms, t0);  // the floor: 1 s
  t.add({id(2)}, Bytes{}, kPeer, 0, 500ms, t0);   // three probe timeouts: 1.5 s
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(t.next_due(), t0 + 1s);
  std::optional<ClosingTable::Answer> a;
  EXPECT_TRUE(t.on_packet(id(2), t0 + 10ms, a));
  EXPECT_FALSE(a) << "a draining connection sends nothing";
  EXPECT_TRUE(t.on_packet(id(1), t0 + 999ms, a));
  EXPECT_TRUE(a);
  a.reset();
  EXPECT_FALSE(t.on_packet(id(1), t0 + 1s, a)) << "past its period";
  EXPECT_FALSE(a);
  t.expire(t0 + 1400ms);
  EXPECT_EQ(t.next_due(), t0 + 1500ms);
  EXPECT_EQ(t.size(), 1u);
  t.expire(t0 + 1500ms);
  EXPECT_EQ(t.next_due(), std::nullopt);
  EXPECT_EQ(t.size(), 0u);
  EXPECT_FALSE(t.on_packet(id(2), t0 + 1500ms, a));
}

// A full table makes room by the entry due first; an id closed again
// replaces its old entry, with all of that entry's ids.
TEST(ClosingTable, StaysWithinItsBound) {
  ClosingTable t(3, 1s, 2);
  const auto t0 = Clock::time_point{} + 1h;
  std::optional<ClosingTable::Answer> a;
  t.add({id(1)}, Bytes{1}, kPeer, 0, 10ms, t0);
  t.add({id(2)}, Bytes{2}, kPeer, 0, 10ms, t0 + 1ms);
  t.add({id(3)}, Bytes{3}, kPeer, 0, 10ms, t0 + 2ms);
  EXPECT_EQ(t.size(), 2u);
  EXPECT_FALSE(t.on_packet(id(1), t0 + 3ms, a));
  EXPECT_TRUE(t.on_packet(id(2), t0 + 3ms, a));
  t.add({id(3), id(4)}, Bytes{4}, kPeer, 0, 10ms, t0 + 4ms);
  EXPECT_EQ(t.size(), 2u);
  a.reset();
  EXPECT_TRUE(t.on_packet(id(3), t0 + 5ms, a));
  ASSERT_TRUE(a);
  EXPECT_EQ(*a->packet, Bytes{4});
  t.clear();
  EXPECT_EQ(t.size(), 0u);
  EXPECT_FALSE(t.on_packet(id(2), t0 + 5ms, a));
}

}  // namespace
}  // namespace vyr::quic::detail
