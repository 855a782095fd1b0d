// Packet output of a connection: which stream's bytes go next, gathering
// them for ngtcp2, packing the packets of one burst into trains for
// segmentation offload, pacing, and what the socket could not take.
#include <algorithm>
#include <array>
#include <cstring>

#include "connection.h"
#include "endpoint_impl.h"
#include "transport.h"

namespace vyr::quic {

using detail::StreamState;

namespace detail {
ngtcp2_tstamp now_ts();
}
using detail::now_ts;

namespace {

// Packets of one burst for one path, back to back in strides of equal size;
// the last one may be shorter. A train is one system call where the kernel
// segments it.
struct Train {
  std::array<std::uint8_t, detail::kMaxTrainBytes> buf;
  std::size_t used = 0;
  std::size_t seg = 0;
  detail::Destination dest;
};

}  // namespace

bool ConnectionImpl::send_packets(const detail::Destination& dest, const std::uint8_t* data, std::size_t len,
                                  std::size_t seg) {
  auto& sock = ep_->socket(dest.sock);
  std::size_t sent = sock.send(dest.to, data, len, seg);
  if (sent == len) return true;
  // The socket is full: keep the rest and stop writing until it has room.
  blocked_.assign(data + sent, data + len);
  blocked_seg_ = seg;
  blocked_dest_ = dest;
  if (!waiting_writable_) {
    waiting_writable_ = true;
    sock.when_writable([w = weak_from_this()] {
      auto self = w.lock();
      if (!self) return;
      asio::post(self->strand_, [self] { self->resume_blocked(); });
    });
  }
  return false;
}

void ConnectionImpl::resume_blocked() {
  std::lock_guard lock(mu_);
  waiting_writable_ = false;
  flush();
}

void ConnectionImpl::flush() {
  if (closed_ || !conn_) return;
  unflushed_credit_ = 0;  // whatever credit is due goes now
  if (!blocked_.empty()) {
    Bytes pending = std::move(blocked_);
    blocked_.clear();
    if (!send_packets(blocked_dest_, pending.data(), pending.size(), blocked_seg_)) return;
  }
  thread_local Train train;
  train.used = train.seg = 0;
  bool blocked = false;
  auto send_train = [&] {
    if (train.used && !blocked) blocked = !send_packets(train.dest, train.buf.data(), train.used, train.seg);
    train.used = train.seg = 0;
  };

  // The buffer offered is the largest packet this side may send at all, as
  // ngtcp2 asks: a path MTU probe is that large, and would not fit in one of
  // the path's current size. Packets other than probes keep to the path's.
  const std::size_t dest_len = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  static_assert(detail::kMaxUdpPayload <= detail::kPacketSlot);
  const std::size_t path_payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto ts = now_ts();
  const std::size_t max_pkts =
      std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_) / path_payload, 1, detail::kMaxBurstPackets);

  // Streams with bytes or a FIN to send, served one after the other; one
  // out of the peer's credit is passed over until the next flush.
  std::vector<StreamState*> cand;
  for (auto& [id, st] : streams_) {
    if (st->has_pending_send()) cand.push_back(st.get());
  }
  // Until the handshake is confirmed the peer may lack our Finished and so
  // cannot acknowledge stream packets. Were they to fill the congestion
  // window, ngtcp2 0.12 could not resend a Finished that was lost: its resend
  // waits for room in the window, and no probe timer runs for 1-RTT packets
  // before confirmation, so the peer's handshake would wait for the idle
  // timeout. Stream bytes therefore go only while less than a packet is in
  // flight, below the smallest window ngtcp2 shrinks to (two packets).
  // Asked only between packets: while a packet is being filled
  // (NGTCP2_WRITE_STREAM_FLAG_MORE) ngtcp2 takes no other call.
  auto streams_wait = [&] {
    if (confirmed_) return false;
    ngtcp2_conn_stat s;
    ngtcp2_conn_get_conn_stat(conn_, &s);
    return s.bytes_in_flight >= path_payload;
  };
  bool in_packet = false, streams_held = false;
  std::vector<StreamState*> progressed;
  const bool repeat = std::exchange(repeat_probe_, false);
  std::array<std::uint8_t, detail::kPacketSlot> probe;
  std::size_t probe_len = 0;
  detail::Destination probe_dest;
  std::size_t si = 0, pkts = 0;
  bool limited = false;  // stopped with stream bytes that could not go yet
  for (;;) {
    while (si < cand.size() && !cand[si]->has_pending_send()) ++si;
    if (!in_packet) streams_held = streams_wait();
    StreamState* st = si < cand.size() && !streams_held ? cand[si] : nullptr;
    std::int64_t sid = -1;
    std::array<ngtcp2_vec, 16> vec;
    std::size_t vcnt = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (st) {
      sid = st->id;
      bool all = true;
      vcnt = st->send.gather(vec.data(), vec.size(), all);
      if (st->fin_queued && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    if (train.used + detail::kPacketSlot > train.buf.size()) send_train();
    if (blocked) break;
    ngtcp2_ssize ndatalen = -1;
    auto nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, train.buf.data() + train.used, dest_len,
                                            &ndatalen, flags, sid, vcnt ? vec.data() : nullptr, vcnt, ts);
    if (st && ndatalen >= 0) {
      st->send.mark_sent(static_cast<std::uint64_t>(ndatalen));
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->send.unsent() == 0) {
        st->fin_sent = true;
        st->fin_alone = ndatalen == 0;
      }
      if (progressed.empty() || progressed.back() != st) progressed.push_back(st);
    }
    // These three leave the packet open for more frames.
    in_packet = nwrite == NGTCP2_ERR_WRITE_MORE || nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED ||
                nwrite == NGTCP2_ERR_STREAM_SHUT_WR;
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED && st) {
        ++si;
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR && st) {
        stopped_by_peer(*st);
        ++si;
        continue;
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      send_train();
      fail(static_cast<int>(nwrite));
      return;
    }
    if (nwrite == 0) {
      limited = st != nullptr;
      break;
    }
    auto n = static_cast<std::size_t>(nwrite);
    const auto dest = destination(ps.path);
    if (repeat && pkts == 0) {
      std::memcpy(probe.data(), train.buf.data() + train.used, n);
      probe_len = n;
      probe_dest = dest;
    }
    if (train.seg != 0 && (n > train.seg || dest != train.dest)) {
      // A longer packet, or one for another path, cannot follow in the
      // train: it starts the next one.
      std::array<std::uint8_t, detail::kPacketSlot> tmp;
      std::memcpy(tmp.data(), train.buf.data() + train.used, n);
      send_train();
      if (blocked) break;
      std::memcpy(train.buf.data(), tmp.data(), n);
    }
    if (train.seg == 0) {
      train.seg = n;
      train.dest = dest;
    }
    train.used += n;
    // A shorter packet ends the train. A probe larger than the path's size
    // goes alone: a send refused for its size then loses only the probe.
    if (n < train.seg || n > path_payload) send_train();
    if (++pkts >= max_pkts) {
      limited = true;
      break;
    }
  }
  send_train();
  if (probe_len && !blocked) (void)send_packets(probe_dest, probe.data(), probe_len, probe_len);
  // Pacing. Before the first RTT sample ngtcp2 would pace at cwnd over the
  // initial RTT guess (kInitialRtt), holding back the rest of the handshake
  // after the first Initial; bursts are bounded by the initial window
  // until then anyway, so pacing starts with a measured RTT. A burst that
  // sent everything there was is application-limited and not paced: its
  // spacing is accounted as already passed, so no wake-up is due for it.
  ngtcp2_conn_stat cstat;
  ngtcp2_conn_get_conn_stat(conn_, &cstat);
  if (cstat.first_rtt_sample_ts != UINT64_MAX) ngtcp2_conn_update_pkt_tx_time(conn_, limited || blocked ? ts : 0);
  if (lingering_) linger_sent(cstat);
  // Writers wait for the backlog to fall below the send-ahead bound.
  for (auto* p : progressed) {
    if (p->send.unsent() < detail::kSendAhead) p->writers.notify_all();
  }
  arm_timer();
}

}  // namespace vyr::quic
