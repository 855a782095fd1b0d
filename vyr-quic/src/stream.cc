// Connection and stream handles: the awaitable operations of the layer.
#include <algorithm>

#include "internal.h"

namespace vyr::quic {

using detail::Access;
using detail::StreamState;
using detail::wait_on;

namespace {

// Bytes a writer may queue ahead of what ngtcp2 has taken.
constexpr std::size_t kSendAhead = 1 << 20;

// The error each awaitable here returns when wait_on reports a cancelled wait instead of its
// condition being met.
Error cancelled() { return Error{"operation cancelled"}; }

// Why a read cannot go on, or none while it can.
std::optional<Error> read_blocker(const ConnectionImpl& c, const StreamState& st) {
  // A peer's reset is reported ahead of a lost connection, and a closed stream counts as an error
  // only without the peer's FIN; a finished stream yields nullopt so callers report end of data
  // themselves.
  if (st.reset_code) return Error{"stream reset by peer with code " + std::to_string(*st.reset_code)};
  if (c.closed) return Error{"connection lost: " + c.lost_text()};
  if (st.closed && !st.fin_received) return Error{"stream closed"};
  return std::nullopt;
}

// Moves up to max buffered bytes to out; returns how many.
std::size_t take(StreamState& st, std::size_t max, Bytes& out) {
  // Example: front chunk of 5 bytes at rpos 3, next chunk of 8, max 6: takes 2 and pops the front,
  // then takes 4 of the next, leaving rpos 4 and rbytes 6 lower.
  std::size_t moved = 0;
  while (moved < max && !st.rbuf.empty()) {
    auto& front = st.rbuf.front();
    std::size_t n = std::min(max - moved, front.size() - st.rpos);
    out.insert(out.end(), front.begin() + static_cast<std::ptrdiff_t>(st.rpos),
               front.begin() + static_cast<std::ptrdiff_t>(st.rpos + n));
    st.rpos += n;
    moved += n;
    if (st.rpos == front.size()) {
      st.rbuf.pop_front();
      st.rpos = 0;
    }
  }
  st.rbytes -= moved;
  return moved;
}

// Waits until the stream has data, its end, or an error.
asio::awaitable<bool> wait_readable(ConnectionImpl& c, StreamState& st) {
  // Wakes on every state a reader must act on, errors included, so the caller re-checks under the
  // lock; callers treat a true result as cancellation.
  return wait_on(c.weak_from_this(), c.mu, st.rwait, [&] {
    return st.rbytes > 0 || st.fin_received || st.reset_code || st.closed || c.closed;
  });
}

}  // namespace

StreamImpl::~StreamImpl() {
  auto& c = Access::impl(conn);
  std::lock_guard lock(c.mu);
  if (c.closed || !c.conn || st->closed) return;
  if (send_half) {
    // Dropping the send half ends the stream cleanly after what was queued.
    if (!st->fin_queued) {
      st->fin_queued = true;
      c.flush();
    }
  } else if (!st->fin_received && !st->reset_code) {
    // Dropping the receive half before FIN or reset: buffered bytes are discarded, ngtcp2 stops
    // reading with code 0, and consumed is told of the discarded count so the peer's flow-control
    // credit covers them.
    st->recv_dropped = true;
    std::size_t pending = st->rbytes;
    st->rbuf.clear();
    st->rbytes = 0;
    st->rpos = 0;
    ngtcp2_conn_shutdown_stream_read(c.conn, st->id, 0);
    c.consumed(*st, pending);
    c.post_flush();
  }
}

// ---- SendStream -------------------------------------------------------

asio::awaitable<Result<void>> SendStream::write_all(ByteView data) {
  auto impl = impl_;
  auto& c = Access::impl(impl->conn);
  auto& st = *impl->st;
  std::size_t pos = 0;
  for (;;) {
    {
      std::lock_guard lock(c.mu);
      if (c.closed) co_return std::unexpected(Error{"connection lost: " + c.lost_text()});
      if (st.stop_code) co_return std::unexpected(Error{"stream stopped by peer with code " + std::to_string(*st.stop_code)});
      if (st.fin_queued) co_return std::unexpected(Error{"stream already finished"});
      // Another piece is queued only while fewer than kSendAhead bytes are unsent. Example, a 3
      // MiB write on an idle stream: 1 MiB is queued and flushed, then the loop waits until queued
      // - sent falls under 1 MiB.
      if (pos < data.size() && st.queued - st.sent < kSendAhead) {
        std::size_t n = std::min(data.size() - pos, kSendAhead);
        st.sbuf.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(pos),
                             data.begin() + static_cast<std::ptrdiff_t>(pos + n));
        st.queued += n;
        pos += n;
        c.flush();
        continue;
      }
      // Success means ngtcp2 has taken every queued byte, not that the peer acknowledged it.
      if (pos == data.size() && st.sent == st.queued) co_return Result<void>{};
    }
    // While data remains the wait is for room, once all is queued it is for ngtcp2 to take the
    // rest; close and stop states also end it so the checks above report them.
    auto ec = co_await wait_on(c.weak_from_this(), c.mu, st.swait, [&] {
      return c.closed || st.stop_code || st.closed ||
             (pos < data.size() ? st.queued - st.sent < kSendAhead : st.sent == st.queued);
    });
    if (ec) co_return std::unexpected(cancelled());
  }
}

asio::awaitable<Result<void>> SendStream::finish() {
  auto impl = impl_;
  auto& c = Access::impl(impl->conn);
  auto& st = *impl->st;
  {
    std::lock_guard lock(c.mu);
    if (c.closed) co_return std::unexpected(Error{"connection lost: " + c.lost_text()});
    if (st.stop_code) co_return std::unexpected(Error{"stream stopped by peer with code " + std::to_string(*st.stop_code)});
    if (!st.fin_queued) {
      st.fin_queued = true;
      c.flush();
    }
  }
  auto ec = co_await wait_on(c.weak_from_this(), c.mu, st.swait,
                             [&] { return st.fin_sent || st.closed || c.closed || st.stop_code.has_value(); });
  if (ec) co_return std::unexpected(cancelled());
  std::lock_guard lock(c.mu);
  // fin_sent is checked first, so a FIN that went out before a close still succeeds; a wake-up
  // without a close or a sent FIN is reported as a stop by the peer.
  if (st.fin_sent) co_return Result<void>{};
  if (c.closed) co_return std::unexpected(Error{"connection lost: " + c.lost_text()});
  co_return std::unexpected(Error{"stream stopped by peer"});
}

std::uint64_t SendStream::id() const { return static_cast<std::uint64_t>(impl_->st->id); }

// ---- RecvStream -------------------------------------------------------

asio::awaitable<Result<Bytes>> RecvStream::read_exact(std::size_t n) {
  auto impl = impl_;
  auto& c = Access::impl(impl->conn);
  auto& st = *impl->st;
  Bytes out;
  // The reservation is capped at 1 MiB so a large n does not allocate up front; out grows as bytes
  // arrive.
  out.reserve(std::min<std::size_t>(n, 1 << 20));
  for (;;) {
    {
      std::lock_guard lock(c.mu);
      // Bytes are taken before errors are checked, so buffered data is delivered ahead of a reset
      // or close; each take goes to consumed to return credit to the peer.
      std::size_t got = take(st, n - out.size(), out);
      c.consumed(st, got);
      if (out.size() == n) co_return out;
      if (st.rbytes == 0) {
        // A FIN before n bytes fails the whole read, and the bytes already taken are dropped with
        // out.
        if (st.fin_received) co_return std::unexpected(Error{"stream finished early"});
        if (auto e = read_blocker(c, st)) co_return std::unexpected(*e);
      }
    }
    if (co_await wait_readable(c, st)) co_return std::unexpected(cancelled());
  }
}

asio::awaitable<Result<std::optional<Bytes>>> RecvStream::read_chunk(std::size_t max) {
  auto impl = impl_;
  auto& c = Access::impl(impl->conn);
  auto& st = *impl->st;
  for (;;) {
    {
      std::lock_guard lock(c.mu);
      // Returns what is buffered up to max without waiting for more; an empty optional marks the
      // end, and max 0 only reports readiness: an empty chunk while open, or the blocking error.
      if (st.rbytes > 0 && max > 0) {
        Bytes out;
        out.reserve(std::min(max, st.rbytes));
        c.consumed(st, take(st, max, out));
        co_return std::optional<Bytes>(std::move(out));
      }
      if (st.rbytes == 0 && st.fin_received) co_return std::optional<Bytes>();
      if (auto e = read_blocker(c, st)) co_return std::unexpected(*e);
      if (max == 0) co_return std::optional<Bytes>(Bytes{});
    }
    if (co_await wait_readable(c, st)) co_return std::unexpected(cancelled());
  }
}

asio::awaitable<Result<Bytes>> RecvStream::read_to_end(std::size_t limit) {
  auto impl = impl_;
  auto& c = Access::impl(impl->conn);
  auto& st = *impl->st;
  Bytes out;
  for (;;) {
    {
      std::lock_guard lock(c.mu);
      // Take one byte past the limit so that an overlong stream is told apart.
      std::size_t got = take(st, limit + 1 - out.size(), out);
      c.consumed(st, got);
      if (out.size() > limit) co_return std::unexpected(Error{"stream longer than " + std::to_string(limit) + " bytes"});
      if (st.rbytes == 0) {
        if (st.fin_received) co_return out;
        if (auto e = read_blocker(c, st)) co_return std::unexpected(*e);
      }
    }
    if (co_await wait_readable(c, st)) co_return std::unexpected(cancelled());
  }
}

std::uint64_t RecvStream::id() const { return static_cast<std::uint64_t>(impl_->st->id); }

// ---- Connection -------------------------------------------------------

const Key32& Connection::remote_id() const { return impl_->remote_id; }

std::string Connection::alpn() const {
  std::lock_guard lock(impl_->mu);
  return impl_->alpn;
}

std::vector<PathInfo> Connection::paths() const {
  std::lock_guard lock(impl_->mu);
  return {PathInfo{impl_->remote, impl_->closed}};
}

std::uint64_t Connection::stable_id() const { return impl_->stable; }

asio::awaitable<Result<BiStream>> Connection::open_bi() {
  auto keep = impl_->shared_from_this();  // not a handle: waiting must not keep it open
  auto& c = *keep;
  for (;;) {
    {
      std::lock_guard lock(c.mu);
      if (c.closed || !c.conn) co_return std::unexpected(Error{"connection lost: " + c.lost_text()});
      std::int64_t id = -1;
      // NGTCP2_ERR_STREAM_ID_BLOCKED means the peer's limit on bidirectional streams is reached;
      // the loop waits until ngtcp2 reports streams left and retries, while other errors fail at
      // once.
      int rv = ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr);
      if (rv == 0) co_return Access::make_bi(*this, c.new_stream(id));
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return std::unexpected(Error{ngtcp2_strerror(rv)});
    }
    auto ec = co_await wait_on(c.weak_from_this(), c.mu, c.open_wait, [&] {
      return c.closed || !c.conn || ngtcp2_conn_get_streams_bidi_left(c.conn) > 0;
    });
    if (ec) co_return std::unexpected(cancelled());
  }
}

asio::awaitable<Result<BiStream>> Connection::accept_bi() {
  auto keep = impl_->shared_from_this();
  auto& c = *keep;
  for (;;) {
    {
      std::lock_guard lock(c.mu);
      // Queued streams are handed out even after the connection closed, before the loss is
      // reported.
      if (!c.incoming_streams.empty()) {
        auto st = std::move(c.incoming_streams.front());
        c.incoming_streams.pop_front();
        co_return Access::make_bi(*this, std::move(st));
      }
      if (c.closed) co_return std::unexpected(Error{"connection lost: " + c.lost_text()});
    }
    auto ec = co_await wait_on(c.weak_from_this(), c.mu, c.accept_wait,
                               [&] { return c.closed || !c.incoming_streams.empty(); });
    if (ec) co_return std::unexpected(cancelled());
  }
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  std::lock_guard lock(impl_->mu);
  impl_->close_local(code, reason);
}

asio::awaitable<CloseInfo> Connection::closed() {
  auto keep = impl_->shared_from_this();
  auto& c = *keep;
  auto ec = co_await wait_on(c.weak_from_this(), c.mu, c.closed_wait, [&] { return c.closed; });
  std::lock_guard lock(c.mu);
  // A cancelled wait that raced with the close still returns the real close_info.
  if (ec && !c.closed) co_return CloseInfo{false, 0, "wait cancelled", true};
  co_return c.close_info;
}

bool Connection::is_closed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closed;
}

}  // namespace vyr::quic
