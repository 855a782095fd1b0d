#include "blackhole.h"

#include <algorithm>
#include <chrono>

#include "transport.h"

namespace vyr::quic::detail {

static_assert(kBasePayload == NGTCP2_MAX_UDP_PAYLOAD_SIZE);

namespace {

ngtcp2_duration ns(std::chrono::nanoseconds d) { return static_cast<ngtcp2_duration>(d.count()); }

}  // namespace

void BlackHole::before_flush(std::size_t pto_count, ngtcp2_tstamp now) {
  if (fallen_ && now >= raise_at_) {
    fallen_ = false;
    raised_at_ = now;
  }
  if (pto_count == 0) {
    large_unacked_ = false;
  } else if (!fallen_ && large_unacked_ && pto_count >= kBlackHolePtos) {
    fall(now);
  }
}

std::size_t BlackHole::buffer(std::size_t full) const { return fallen_ ? std::min(full, kBasePayload) : full; }

void BlackHole::sent(std::size_t largest) {
  if (largest > kBasePayload) large_unacked_ = true;
}

void BlackHole::refused(ngtcp2_tstamp now) {
  if (!fallen_) fall(now);
}

void BlackHole::fall(ngtcp2_tstamp now) {
  // The full size failed again within the hold after it was tried: the
  // path is still narrow, so the next try waits longer.
  const bool again = raised_at_ != 0 && now - raised_at_ < hold_;
  hold_ = again ? std::min(2 * hold_, ns(kBlackHoleMaxHold)) : ns(kBlackHoleHold);
  fallen_ = true;
  large_unacked_ = false;
  raise_at_ = now + hold_;
  ++falls_;
}

}  // namespace vyr::quic::detail
