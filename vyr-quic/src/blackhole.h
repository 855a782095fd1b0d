// Black-hole detection for a connection's datagram size. ngtcp2 0.12 only
// ever raises a path's size (its path MTU discovery) and never lowers it:
// once a path stops carrying that size, every full-size packet and every
// resend of its data is lost, while the peer's small acknowledgements still
// arrive, so the connection stays open and silent. This notices it and has
// the connection write packets of the base size (which every QUIC path
// carries) until it tries its full size again.
//
// A plain class, fed by its connection (under the connection's mutex): the
// size of what each flush sent, ngtcp2's count of consecutive probe
// timeouts, and sends the socket refused for their size.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>

namespace vyr::quic::detail {

class BlackHole {
 public:
  // Before a flush writes, at `now`: ngtcp2's count of consecutive probe
  // timeouts (0 once the peer acknowledged something new). A hold that ran
  // out lets the full size go again.
  void before_flush(std::size_t pto_count, ngtcp2_tstamp now);
  // The buffer length to give ngtcp2 for the packets of the flush: `full`
  // (what ngtcp2 asks for) unless the path fell, then the base size.
  std::size_t buffer(std::size_t full) const;
  // After a flush: the largest datagram it sent, path MTU probes left out
  // (a probe too large for the path is lost as a matter of course).
  void sent(std::size_t largest);
  // The socket refused a datagram of the connection's current packet size
  // as too large for the way out: the path is narrower for certain.
  void refused(ngtcp2_tstamp now);

  // Packets are kept to the base size.
  bool fallen() const { return fallen_; }
  // How many times the path was found to have fallen.
  std::size_t falls() const { return falls_; }

 private:
  void fall(ngtcp2_tstamp now);

  bool fallen_ = false;
  bool large_unacked_ = false;    // a datagram above the base size since the peer last acknowledged
  ngtcp2_tstamp raise_at_ = 0;    // when a fallen path tries its full size again
  ngtcp2_tstamp raised_at_ = 0;   // when it last did (0: never fell)
  ngtcp2_duration hold_ = 0;      // the hold of the last fall
  std::size_t falls_ = 0;
};

}  // namespace vyr::quic::detail
