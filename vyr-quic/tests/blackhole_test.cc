#include "blackhole.h"

#include <gtest/gtest.h>

#include <chrono>

#include "transport.h"

namespace vyr::quic::detail {
namespace {

constexpr std::size_t kFull = kLargestProbe;
constexpr ngtcp2_tstamp kSecond = 1'000'000'000;
constexpr ngtcp2_tstamp kHold = static_cast<ngtcp2_tstamp>(std::chrono::nanoseconds(kBlackHoleHold).count());
constexpr ngtcp2_tstamp kMaxHold = static_cast<ngtcp2_tstamp>(std::chrono::nanoseconds(kBlackHoleMaxHold).count());

// What a flush at `now` tells it, then the buffer the flush offers.
std::size_t flush(BlackHole& b, std::size_t pto_count, std::size_t largest, ngtcp2_tstamp now) {
  b.before_flush(pto_count, now);
  const auto len = b.buffer(kFull);
  b.sent(std::min(largest, len));
  return len;
}

// The buffer of a flush at `now` that saw no probe timeout.
std::size_t at(BlackHole& b, ngtcp2_tstamp now) {
  b.before_flush(0, now);
  return b.buffer(kFull);
}

// The path falls only when probe timeouts in a row follow datagrams above
// the base size with nothing acknowledged in between; the flush that finds
// it writes its probes at the base size already.
TEST(BlackHole, FallsOnlyWhenFullSizeDatagramsGoUnacknowledged) {
  struct Case {
    const char* name;
    std::size_t largest;                // of each flush
    std::vector<std::size_t> ptos;      // ngtcp2's count at each flush
    bool falls;
  } cases[] = {
      {"acknowledged all along", kFull, {0, 0, 0, 0}, false},
      {"a tail loss", kFull, {0, 1, 0, 1, 0}, false},
      {"two timeouts in a row", kFull, {0, 1, 2}, true},
      {"only small datagrams out", kBasePayload, {0, 1, 2, 3}, false},
      {"an acknowledgement between", kFull, {0, 1, 0, 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlackHole b;
    ngtcp2_tstamp now = kSecond;
    std::size_t len = 0;
    for (auto pto : c.ptos) len = flush(b, pto, c.largest, now += kSecond);
    EXPECT_EQ(b.fallen(), c.falls);
    EXPECT_EQ(len, c.falls ? kBasePayload : kFull);
  }
}

// A send refused for its size counts at once; the base size then holds for
// the hold, the full size is tried again, and a try that fails soon waits
// twice as long next time, up to the longest hold, while a fall long after
// the last try starts from the first hold again.
TEST(BlackHole, RefusalFallsAtOnceAndTheHoldBacksOff) {
  BlackHole b;
  ngtcp2_tstamp now = kSecond;
  b.refused(now);
  ASSERT_TRUE(b.fallen());
  EXPECT_EQ(at(b, now + kHold - 1), kBasePayload);
  ngtcp2_tstamp hold = kHold;
  for (int i = 0; i < 6; ++i) {
    now += hold;
    EXPECT_EQ(at(b, now), kFull) << "try " << i;
    b.refused(now + kSecond);  // the try fails at once
    now += kSecond;
    hold = std::min(2 * hold, kMaxHold);
    EXPECT_EQ(at(b, now + hold - 1), kBasePayload) << "try " << i;
  }
  now += hold;
  EXPECT_EQ(at(b, now), kFull);
  now += kMaxHold;  // a try that held
  b.refused(now);
  EXPECT_EQ(at(b, now + kHold - 1), kBasePayload);
  EXPECT_EQ(at(b, now + kHold), kFull);
  EXPECT_EQ(b.falls(), 8u);
}

}  // namespace
}  // namespace vyr::quic::detail
