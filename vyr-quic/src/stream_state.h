// Per-stream state of a connection: what was written and not yet
// acknowledged, what arrived and was not yet read, and the flags of both
// halves. Plain data: the connection serialises every access under its
// mutex, and none of it touches a socket.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "vyr/base/bytes.h"
#include "wait.h"

namespace vyr::quic::detail {

// Bytes written to a stream, from the first unacknowledged one on. ngtcp2
// keeps pointers into the blocks until the bytes are acknowledged, so a
// block never moves or grows past the capacity it was made with.
class SendBuffer {
 public:
  static constexpr std::size_t kBlock = 16 * 1024;

  // Copies the bytes; small writes share a block.
  void append(ByteView data);
  std::uint64_t queued() const { return queued_; }  // stream offset after the last byte written
  std::uint64_t sent() const { return sent_; }      // offset up to which ngtcp2 has taken bytes
  std::uint64_t acked() const { return acked_; }    // offset up to which the peer acknowledged
  std::uint64_t unsent() const { return queued_ - sent_; }

  // Up to `max` views of the unsent bytes, in order; `all` tells whether
  // they cover every unsent byte.
  std::size_t gather(ngtcp2_vec* out, std::size_t max, bool& all) const;
  void mark_sent(std::uint64_t n) { sent_ += n; }
  // ngtcp2 acknowledges in order, without overlap.
  void ack(std::uint64_t offset, std::uint64_t len);
  // Lets go of the bytes ngtcp2 never took; those it took stay, as it may
  // send them again until they are acknowledged or the stream is closed.
  void drop_unsent();
  // Releases every block: only once ngtcp2 holds no pointer into them (the
  // stream or the connection is gone).
  void clear();

 private:
  std::deque<Bytes> blocks_;
  std::uint64_t base_ = 0;  // stream offset of blocks_.front()
  std::uint64_t queued_ = 0, sent_ = 0, acked_ = 0;
};

// Bytes that arrived in order and were not yet read.
class RecvBuffer {
 public:
  static constexpr std::size_t kBlock = 64 * 1024;
  static constexpr std::size_t kSmallBlock = 4 * 1024;

  void push(const std::uint8_t* data, std::size_t len);
  std::size_t size() const { return size_; }
  // Up to `max` bytes. A front block that is mostly full and fits is handed
  // over as it is; anything else is copied out.
  Bytes take(std::size_t max);
  // Appends up to `max` bytes to `out`; returns how many.
  std::size_t take_into(Bytes& out, std::size_t max);
  // Drops everything; returns how many bytes were dropped.
  std::size_t clear();

 private:
  std::deque<Bytes> blocks_;
  std::size_t rpos_ = 0;  // read position in blocks_.front()
  std::size_t size_ = 0;
};

struct StreamState {
  explicit StreamState(std::int64_t stream_id) : id(stream_id) {}

  std::int64_t id;

  // Receive half.
  RecvBuffer recv;
  bool fin_received = false;
  std::optional<std::uint64_t> reset_code;  // RESET_STREAM from the peer
  bool recv_dropped = false;                // nobody reads any more; arrivals are discarded
  WaitList readers;

  // Send half.
  SendBuffer send;
  bool fin_queued = false;
  bool fin_sent = false;
  bool fin_acked = false;
  bool fin_alone = false;  // the FIN went in a frame without bytes
  // The peer asked us to stop (STOP_SENDING): ngtcp2 then refuses further
  // writes, which is how this is learned (without the peer's code).
  bool stopped = false;
  WaitList writers;

  bool closed = false;  // ngtcp2 closed the stream; nothing more happens on it
  // ngtcp2 has the stream. A peer's stream handed out before its first frame
  // arrived (a later one's came first) is not known to it until then: what is
  // written waits, and a stop is asked for once it is.
  bool known = true;
  // A stream the peer opened renews its credit for a new one once it was
  // both accepted here and closed.
  bool accepted = false;

  bool has_pending_send() const {
    return known && !closed && !stopped && (send.unsent() > 0 || (fin_queued && !fin_sent));
  }
  // Everything written reached the peer, or never will.
  bool delivered() const {
    return closed || stopped || (send.acked() == send.queued() && (!fin_queued || fin_acked));
  }
  // A read cannot wait for more.
  bool readable() const { return recv.size() > 0 || fin_received || reset_code || closed; }
  // ngtcp2 reports how far the contiguous acknowledged range grew, and an
  // empty range only for a frame with the FIN that added nothing to it: the
  // FIN's frame may be acknowledged before an earlier gap is repaired. A FIN
  // that went with the last bytes is acknowledged once the range reaches the
  // end. (A lone FIN that ngtcp2 sent again joined to lost bytes is not
  // seen; the stream's close or the linger's silence ends the wait then.)
  void on_acked(std::uint64_t offset, std::uint64_t len) {
    send.ack(offset, len);
    if (fin_sent && (len == 0 || (!fin_alone && offset + len == send.queued()))) fin_acked = true;
  }
};

}  // namespace vyr::quic::detail
