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
  bool too_large = false;
  std::size_t sent = sock.send(dest.to, data, len, seg, &too_large);
  // A path MTU probe (larger than the path's size) refused is only a probe lost.
  if (too_large && seg <= ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_)) blackhole_.refused(now_ts());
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
  // After a black hole it is the base size instead, against ngtcp2.h's
  // "should be at least max_tx_udp_payload_size", on purpose: ngtcp2 never
  // lowers a path's size, and the buffer is the one bound on the packets it
  // writes. Everything ngtcp2 must send fits in it (the handshake's padded
  // datagrams and path challenges are of the base size), lost stream and
  // crypto data is split afresh into packets that fit, and a path MTU probe
  // that does not fit is not sent.
  const auto ts = now_ts();
  ngtcp2_conn_stat cstat;  // as of the flush's start; read again at its end
  ngtcp2_conn_get_conn_stat(conn_, &cstat);
  blackhole_.before_flush(cstat.pto_count, ts);
  const std::size_t dest_len = blackhole_.buffer(ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  static_assert(detail::kMaxUdpPayload <= detail::kPacketSlot);
  const std::size_t path_payload = std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), dest_len);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const std::size_t max_pkts =
      std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_) / path_payload, 1, detail::kMaxBurstPackets);

  // Streams with bytes or a FIN to send, served one after the other; one
  // out of the peer's credit is passed over until the next flush.
  std::vector<StreamState*> cand;
  for (auto& [id, st] : streams_) {
    if (st->has_pending_send()) cand.push_back(st.get());
  }
  // Until the handshake is confirmed, stream bytes go up to a bound in all
  // (transport.h says why); more of a stream waits for the confirmation.
  auto unconfirmed_room = [&]() -> std::uint64_t {
    if (confirmed_) return UINT64_MAX;
    return detail::kUnconfirmedStreamBytes - std::min(detail::kUnconfirmedStreamBytes, unconfirmed_stream_);
  };
  std::vector<StreamState*> progressed;
  const bool repeat = std::exchange(repeat_probe_, false);
  std::array<std::uint8_t, detail::kPacketSlot> probe;
  std::size_t probe_len = 0;
  detail::Destination probe_dest;
  std::size_t si = 0, pkts = 0, largest = 0;
  bool limited = false;  // stopped with stream bytes that could not go yet
  // Pacing packet by packet while the spacing holds the next packet back
  // (see below): `charged` packets are accounted, the last of them charged
  // in full when `spaced`, so that one more going shows the spacing is
  // within ngtcp2's slack. Not where the window takes all there is to send:
  // that burst is application-limited.
  const bool paced = cstat.first_rtt_sample_ts != UINT64_MAX;
  const bool slow_start = cstat.cwnd < cstat.ssthresh;
  std::uint64_t unsent = 0;
  for (auto* c : cand) unsent += c->send.unsent();
  bool each = paced && unsent > ngtcp2_conn_get_cwnd_left(conn_), spaced = false;
  std::size_t charged = 0;
  for (;;) {
    // pkts grows only as a packet is done, so none is being filled here.
    if (each && pkts > charged) {
      if (spaced) {
        each = false;
      } else {
        spaced = !slow_start || charged % 2 == 1;
        // Against ngtcp2.h's "after all aggregated datagrams are sent", on
        // purpose: the charge is what ends the train here, and the train
        // still leaves within this flush, at the same time stamp.
        ngtcp2_conn_update_pkt_tx_time(conn_, spaced ? ts : 0);
        charged = pkts;
      }
    }
    while (si < cand.size() && !cand[si]->has_pending_send()) ++si;
    const std::uint64_t room = unconfirmed_room();
    StreamState* st = si < cand.size() && room > 0 ? cand[si] : nullptr;
    std::int64_t sid = -1;
    std::array<ngtcp2_vec, 16> vec;
    std::size_t vcnt = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (st) {
      sid = st->id;
      bool all = true;
      vcnt = st->send.gather(vec.data(), vec.size(), all);
      std::uint64_t offered = 0;
      for (std::size_t i = 0; i < vcnt; ++i) {
        if (offered + vec[i].len > room) {
          vec[i].len = room - offered;
          vcnt = i + (vec[i].len > 0 ? 1 : 0);
          all = false;
          break;
        }
        offered += vec[i].len;
      }
      if (st->fin_queued && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    if (train.used + detail::kPacketSlot > train.buf.size()) send_train();
    if (blocked) break;
    ngtcp2_ssize ndatalen = -1;
    auto nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, train.buf.data() + train.used, dest_len,
                                            &ndatalen, flags, sid, vcnt ? vec.data() : nullptr, vcnt, ts);
    if (st && ndatalen >= 0) {
      st->send.mark_sent(static_cast<std::uint64_t>(ndatalen));
      if (!confirmed_) unconfirmed_stream_ += static_cast<std::uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->send.unsent() == 0) {
        st->fin_sent = true;
        st->fin_alone = ndatalen == 0;
      }
      if (progressed.empty() || progressed.back() != st) progressed.push_back(st);
    }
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
    // Path MTU probes are ngtcp2's to lose: only packets of the path's size count.
    if (n <= path_payload) largest = std::max(largest, n);
    // The probe to double is the flush's first long-header packet: ngtcp2
    // may write a path MTU probe (1-RTT) before it.
    if (repeat && probe_len == 0 && (train.buf[train.used] & 0x80) != 0) {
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
  blackhole_.sent(largest);
  // Pacing. Before the first RTT sample ngtcp2 would pace at cwnd over the
  // initial RTT guess (kInitialRtt), holding back the rest of the handshake
  // after the first Initial; bursts are bounded by the initial window
  // until then anyway, so pacing starts with a measured RTT. A burst that
  // sent everything there was is application-limited and not paced: its
  // spacing is accounted as already passed, so no wake-up is due for it.
  // Otherwise each packet is charged as it is written. Where its spacing
  // exceeds ngtcp2's slack (1 ms) the next one waits for a wake-up of its
  // own, so a round trip's packets go spread over it and the peer's ACKs
  // come spread too. Sent at once, they came back in one ACK, and ngtcp2's
  // CUBIC, which grows the window to at most 2.89 times the delivery it
  // measured up to the ACK before, grew it about 1.45-fold a round trip.
  // Where a packet goes within the slack anyway, charging each would charge
  // only the last, so the rest of the burst is charged once after it, as
  // ngtcp2.h asks of datagrams sent together. In slow start every second
  // packet goes uncharged: ngtcp2 paces at 1.25 windows a round trip, below
  // slow start's doubling. Over a 1.5 s round trip, 1 MiB each way then took
  // 0.6 to 1.1 s less (of 13 to 15).
  ngtcp2_conn_get_conn_stat(conn_, &cstat);
  if (paced) ngtcp2_conn_update_pkt_tx_time(conn_, limited || blocked ? ts : 0);
  count_probes(cstat);
  if (lingering_) linger_keep_alive();
  // Writers wait for the backlog to fall below the send-ahead bound.
  for (auto* p : progressed) {
    if (p->send.unsent() < detail::kSendAhead) p->writers.notify_all();
  }
  arm_timer();
}

}  // namespace vyr::quic
