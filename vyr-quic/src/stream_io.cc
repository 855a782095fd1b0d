// The awaitable operations behind the handles. Each checks its own
// condition under the connection's mutex, and checks first whether its work
// is already done: an operation whose bytes were taken succeeds, whatever
// happens to the stream afterwards.
#include <algorithm>

#include "connection.h"
#include "endpoint_impl.h"
#include "errors.h"
#include "transport.h"

namespace vyr::quic {

using detail::StreamState;
using detail::wait_on;

using errors::cancelled;
using errors::stream_closed;

Error ConnectionImpl::lost() const {
  std::optional<std::uint64_t> code;
  if (close_info_.application) code = close_info_.code;
  return errors::connection_lost(close_info_, code);
}

std::optional<Error> ConnectionImpl::read_blocker(const StreamState& st) const {
  if (st.reset_code) {
    return errors::stream_reset(*st.reset_code);
  }
  if (closed_) return lost();
  if (st.closed && !st.fin_received) return stream_closed();
  return std::nullopt;
}

asio::awaitable<Result<void>> ConnectionImpl::handshake() {
  auto keep = shared_from_this();
  if (co_await wait_on(mu_, hs_wait_, [&] { return established_ || closed_; })) {
    co_return std::unexpected(errors::handshake_cancelled());
  }
  std::lock_guard lock(mu_);
  if (!established_) co_return std::unexpected(errors::handshake(hs_error_.value_or(lost_text())));
  co_return Result<void>{};
}

asio::awaitable<Result<std::shared_ptr<StreamState>>> ConnectionImpl::open_bi() {
  auto keep = shared_from_this();
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || !conn_) co_return std::unexpected(lost());
      std::int64_t id = -1;
      int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
      if (rv == 0) co_return new_stream(id);
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return std::unexpected(errors::stream_open(rv));
    }
    if (co_await wait_on(mu_, open_wait_,
                         [&] { return closed_ || !conn_ || ngtcp2_conn_get_streams_bidi_left(conn_) > 0; })) {
      co_return std::unexpected(cancelled());
    }
  }
}

asio::awaitable<Result<std::shared_ptr<StreamState>>> ConnectionImpl::accept_bi() {
  auto keep = shared_from_this();
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!incoming_streams_.empty()) {
        // A stream id opens every lower one of its type (RFC 9000, 3.2): one
        // whose bytes are still on the way is handed out first, as it is.
        std::shared_ptr<StreamState> st;
        auto first = incoming_streams_.begin();
        // Once closed, no stream can arrive any more: no gap is kept open.
        if (first->first <= next_peer_bidi_ || closed_) {
          st = std::move(first->second);
          incoming_streams_.erase(first);
        } else {
          st = new_stream(next_peer_bidi_);
          st->known = false;
        }
        next_peer_bidi_ = std::max(next_peer_bidi_, st->id + 4);
        st->accepted = true;
        if (st->closed && conn_) {
          ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
          request_flush();
        }
        co_return st;
      }
      if (closed_) co_return std::unexpected(lost());
    }
    if (co_await wait_on(mu_, accept_wait_, [&] { return closed_ || !incoming_streams_.empty(); })) {
      co_return std::unexpected(cancelled());
    }
  }
}

asio::awaitable<CloseInfo> ConnectionImpl::closed() {
  auto keep = shared_from_this();
  bool was_cancelled = co_await wait_on(mu_, closed_wait_, [&] { return closed_; });
  std::lock_guard lock(mu_);
  if (was_cancelled && !closed_) co_return errors::wait_cancelled();
  co_return close_info_;
}

// ngtcp2 tells of a peer's stop only when the stream is written: a write
// whose length no stream can have is refused for the stop first, if there is
// one, and otherwise for its length, before anything is written. Once this
// side's FIN has gone, ngtcp2 refuses writes the same way for the FIN: the
// answer then tells nothing of the peer.
bool ConnectionImpl::stop_taken(StreamState& st) {
  if (st.stopped || st.closed || !st.known || st.fin_sent || closed_ || !conn_) return st.stopped;
  ngtcp2_vec none{nullptr, NGTCP2_MAX_VARINT + 1};
  ngtcp2_ssize datalen = -1;
  if (ngtcp2_conn_writev_stream(conn_, nullptr, nullptr, nullptr, 0, &datalen, 0, st.id, &none, 1, 0) ==
      NGTCP2_ERR_STREAM_SHUT_WR) {
    stopped_by_peer(st);
  }
  return st.stopped;
}

void ConnectionImpl::stopped_by_peer(StreamState& st) {
  // Nothing more goes. ngtcp2 may still send again what it took (lost
  // packets), until the stream closes.
  st.stopped = true;
  st.send.drop_unsent();
  st.writers.notify_all();
  check_linger();
}

asio::awaitable<Result<void>> ConnectionImpl::write(std::shared_ptr<StreamState> sp, ByteView data) {
  auto keep = shared_from_this();
  StreamState& st = *sp;
  std::size_t pos = 0;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (pos == data.size()) co_return Result<void>{};
      if (closed_) co_return std::unexpected(lost());
      // The caller's own mistake comes first: nothing is asked of ngtcp2.
      if (st.fin_queued) co_return std::unexpected(errors::stream_already_finished());
      if (stop_taken(st)) co_return std::unexpected(errors::stream_stopped());
      if (st.closed) co_return std::unexpected(stream_closed());
      if (st.send.unsent() < detail::kSendAhead) {
        std::size_t n = std::min(data.size() - pos, detail::kSendAhead);
        st.send.append(data.subspan(pos, n));
        pos += n;
        request_flush();
        continue;
      }
    }
    if (co_await wait_on(mu_, st.writers, [&] {
          return closed_ || st.stopped || st.closed || st.send.unsent() < detail::kSendAhead;
        })) {
      co_return std::unexpected(cancelled());
    }
  }
}

Result<void> ConnectionImpl::finish(StreamState& st) {
  std::lock_guard lock(mu_);
  if (st.fin_queued && (st.fin_sent || !st.stopped)) return {};
  if (closed_) return std::unexpected(lost());
  if (stop_taken(st)) return std::unexpected(errors::stream_stopped());
  if (st.closed) return std::unexpected(stream_closed());
  st.fin_queued = true;
  request_flush();
  return {};
}

asio::awaitable<Result<Bytes>> ConnectionImpl::read_exact(std::shared_ptr<StreamState> sp, std::size_t n) {
  auto keep = shared_from_this();
  StreamState& st = *sp;
  Bytes out;
  out.reserve(std::min<std::size_t>(n, 1 << 20));
  for (;;) {
    {
      std::lock_guard lock(mu_);
      consumed(st, st.recv.take_into(out, n - out.size()));
      if (out.size() == n) co_return out;
      if (st.fin_received) co_return std::unexpected(errors::stream_finished_early());
      if (auto e = read_blocker(st)) co_return std::unexpected(*e);
    }
    if (co_await wait_on(mu_, st.readers, [&] { return closed_ || st.readable(); })) {
      co_return std::unexpected(cancelled());
    }
  }
}

asio::awaitable<Result<std::optional<Bytes>>> ConnectionImpl::read_chunk(std::shared_ptr<StreamState> sp, std::size_t max) {
  auto keep = shared_from_this();
  StreamState& st = *sp;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (st.recv.size() > 0 && max > 0) {
        Bytes out = st.recv.take(max);
        consumed(st, out.size());
        co_return std::optional<Bytes>(std::move(out));
      }
      if (st.recv.size() == 0 && st.fin_received) co_return std::optional<Bytes>();
      if (auto e = read_blocker(st)) co_return std::unexpected(*e);
      if (max == 0) co_return std::optional<Bytes>(Bytes{});
    }
    if (co_await wait_on(mu_, st.readers, [&] { return closed_ || st.readable(); })) {
      co_return std::unexpected(cancelled());
    }
  }
}

asio::awaitable<Result<Bytes>> ConnectionImpl::read_to_end(std::shared_ptr<StreamState> sp, std::size_t limit) {
  auto keep = shared_from_this();
  StreamState& st = *sp;
  Bytes out;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // One byte past the limit tells an overlong stream apart.
      consumed(st, st.recv.take_into(out, limit + 1 - out.size()));
      if (out.size() > limit) {
        co_return std::unexpected(errors::stream_longer_than(limit));
      }
      if (st.recv.size() == 0) {
        if (st.fin_received) co_return out;
        if (auto e = read_blocker(st)) co_return std::unexpected(*e);
      }
    }
    if (co_await wait_on(mu_, st.readers, [&] { return closed_ || st.readable(); })) {
      co_return std::unexpected(cancelled());
    }
  }
}

void ConnectionImpl::drop_send(StreamState& st) {
  std::lock_guard lock(mu_);
  if (closed_ || !conn_ || st.closed || st.fin_queued || st.stopped) return;
  st.fin_queued = true;
  request_flush();
}

void ConnectionImpl::drop_recv(StreamState& st) {
  std::lock_guard lock(mu_);
  // What nobody can read any more goes, whatever became of the stream: it
  // counts as unread no longer, and while the connection is open the peer
  // gets its credit back.
  const std::size_t pending = st.recv.clear();
  if (!(closed_ || !conn_ || st.closed || st.fin_received || st.reset_code || st.recv_dropped)) {
    st.recv_dropped = true;
    // One not known yet is stopped once it is (nothing can have arrived).
    if (st.known) {
      ngtcp2_conn_shutdown_stream_read(conn_, st.id, 0);
      request_flush();
    }
  }
  consumed(st, pending);
}

}  // namespace vyr::quic
