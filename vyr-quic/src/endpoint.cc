// The endpoint: reading its sockets, routing datagrams to connections by
// connection id, version negotiation and new incoming connections.
#include "endpoint_impl.h"
#include "errors.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <cstring>

#include "transport.h"
#include "vyr/base/crypto.h"

namespace vyr::quic {

using detail::CidKey;

// Socket reads and the per-socket arenas and batches all run on strand_. closing_timer_ runs on
// the plain executor instead, so expire_closing takes mu_ itself.
EndpointImpl::EndpointImpl(asio::any_io_executor executor, EndpointConfig config)
    : ex_(executor),
      strand_(asio::make_strand(executor)),
      cfg_(std::move(config)),
      closing_(detail::kClosingPtos, detail::kClosingFloor, detail::kMaxClosing),
      closing_timer_(executor) {
  // The reset secret is drawn at random each time an endpoint is constructed.
  crypto::random_bytes(reset_secret_);
  // The endpoint id is the Ed25519 public key of the configured secret key. make_tls presents it,
  // and id() returns it.
  id_ = detail::ed25519_public(cfg_.secret_key);
}

EndpointImpl::~EndpointImpl() { crypto::wipe(cfg_.secret_key); }

// bind calls this before open_sockets and start, so tls_ is set before any connection exists;
// tls() dereferences it without a check.
Result<void> EndpointImpl::make_tls() {
  auto tls = detail::make_tls_identity(cfg_.secret_key, id_, detail::verify_function());
  if (!tls) return std::unexpected(tls.error());
  tls_ = std::move(*tls);
  return {};
}

// Each bind address gets one socket, one arena pool and one batch vector at the same index, so
// socks_, pools_ and batches_ stay parallel.
Result<void> EndpointImpl::open_sockets() {
  for (const auto& addr : cfg_.bind_addrs) {
    auto s = detail::UdpSocket::open(strand_, addr);
    if (!s) return std::unexpected(s.error());
    socks_.push_back(std::move(*s));
    pools_.push_back(std::make_shared<detail::ArenaPool>());
    batches_.emplace_back();
  }
  return {};
}

void EndpointImpl::start() {
  for (std::size_t i = 0; i < socks_.size(); ++i) {
    // There is one receive coroutine per socket, all on strand_, so reads never overlap and
    // answer_buf_ has one writer at a time. The captured shared_ptr keeps the endpoint alive while
    // they run.
    asio::co_spawn(strand_, [self = shared_from_this(), i]() { return self->recv_loop(i); }, asio::detached);
  }
}

asio::awaitable<void> EndpointImpl::recv_loop(std::size_t index) {
  auto self = shared_from_this();
  auto& sock = *socks_[index];
  for (;;) {
    auto ec = co_await sock.wait_readable();
    // A failed wait or a closed endpoint ends this socket's loop for good.
    if (ec || is_closed()) co_return;
    read_queued(index);
  }
}

// Up to kMaxReadsPerWake reads go into one arena. When fewer than kMaxRead bytes are left, the
// batches routed so far are delivered (each holds the old arena, whose memory its datagrams point
// into) and a fresh arena is taken.
void EndpointImpl::read_queued(std::size_t index) {
  auto& sock = *socks_[index];
  auto& batches = batches_[index];
  auto arena = pools_[index]->acquire();
  for (int i = 0; i < detail::kMaxReadsPerWake; ++i) {
    if (detail::kArenaSize - arena->used < detail::kMaxRead) {
      deliver(index, batches);
      arena = pools_[index]->acquire();
    }
    std::uint8_t* base = arena->data.get() + arena->used;
    auto r = sock.read(base);
    // A zero length means nothing more is queued, so the loop stops early.
    if (r.len == 0) break;
    arena->used += r.len;
    // With receive offload one read may carry several datagrams of `seg` bytes.
    for (std::size_t off = 0; off < r.len; off += r.seg) {
      route(index, base + off, std::min(r.seg, r.len - off), r.from, arena, batches);
    }
  }
  // Whatever was routed after the last arena switch goes out here.
  deliver(index, batches);
}

void EndpointImpl::after_queued_input(std::function<void()> then) {
  asio::post(strand_, [self = shared_from_this(), then = std::move(then)] {
    // Every socket is drained first, so the datagrams already queued are handed to their
    // connections before `then` is considered.
    for (std::size_t i = 0; i < self->socks_.size() && !self->is_closed(); ++i) self->read_queued(i);
    {
      // Attempts that input started are read on their own strands: `then`
      // waits for them. Only this strand adds to starting_.
      std::lock_guard lock(self->mu_);
      // The relaxed load is enough because increments happen only on this strand, and decrements
      // happen under mu_, which is held here. A nonzero value means a posted start still has to
      // run, and it will find this waiter.
      if (self->starting_.load(std::memory_order_relaxed) > 0 && !self->closed_) {
        self->settle_waiters_.push_back(std::move(then));
        return;
      }
    }
    then();
  });
}

void EndpointImpl::route(std::size_t index, const std::uint8_t* data, std::size_t len, const SocketAddr& from,
                         const std::shared_ptr<detail::Arena>& arena, std::vector<Batch>& batches) {
  if (len == 0) return;
  ngtcp2_version_cid vc;
  // kCidLen is the destination id length assumed for short headers, since those don't carry it.
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, detail::kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // Only a datagram as large as a client's first flight earns an answer.
    if (len < 1200) return;
    // The answer offers only QUIC v1. Per ngtcp2's argument order, the client's source id becomes
    // the destination and its destination id becomes the source.
    std::array<std::uint8_t, 256> out;
    std::uint32_t sv[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t unused = 0;
    crypto::random_bytes({&unused, 1});
    auto n = ngtcp2_pkt_write_version_negotiation(out.data(), out.size(), unused, vc.scid, vc.scidlen, vc.dcid,
                                                  vc.dcidlen, sv, 1);
    if (n > 0) (void)socks_[index]->send(from, out.data(), static_cast<std::size_t>(n), out.size());
    return;
  }
  // Any other decode failure drops the datagram.
  if (rv != 0) return;
  auto key = CidKey::of(vc.dcid, vc.dcidlen);
  std::shared_ptr<ConnectionImpl> c;
  bool retired = false;
  std::optional<detail::ClosingTable::Answer> answer;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (auto it = by_cid_.find(key); it != by_cid_.end()) {
      c = it->second;
    } else {
      // With no live connection, the closing table decides. It returns true for an id in its
      // closing period and may hand back the stored close packet to resend, which is sent after
      // mu_ is released.
      retired = closing_.on_packet(key, std::chrono::steady_clock::now(), answer);
    }
  }
  if (answer) {
    const auto& pkt = *answer->packet;
    (void)socks_[answer->sock]->send(answer->to, pkt.data(), pkt.size(), pkt.size());
  }
  if (retired) return;
  if (!c) {
    // Bit 0x80 marks a long header; only those can start a connection.
    if (data[0] & 0x80) accept_new(index, data, len, from);  // a short header for no connection is dropped
    return;
  }
  // Consecutive datagrams for one connection share a batch. An interleaving A, B, A makes three
  // batches, so arrival order per connection is kept.
  if (batches.empty() || batches.back().conn != c) batches.push_back(Batch{std::move(c), arena, {}});
  batches.back().dgrams.push_back(detail::Datagram{data, len, from});
}

void EndpointImpl::accept_new(std::size_t index, const std::uint8_t* data, std::size_t len, const SocketAddr& from) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  // busy also counts attempts not yet started on their own strand. At kMaxHandshaking or above,
  // the datagram is dropped without an answer.
  const int busy = handshaking_.load(std::memory_order_relaxed) + starting_.load(std::memory_order_relaxed);
  if (busy >= detail::kMaxHandshaking) return;
  {
    std::lock_guard lock(mu_);
    if (closed_ || incoming_.size() >= detail::kMaxQueuedIncoming) return;
  }
  // A token is checked whatever the load: its dialer took a Retry, and
  // expects the connection to say so.
  std::optional<detail::RetryProof> proof;
  if (hd.token.len > 0) {
    proof = retry_.check(hd, from, detail::now_ts());
    if (!proof) {
      answer(index, from, detail::RetryGate::write_refusal(hd, answer_buf_));
      return;
    }
  } else if (busy >= detail::kRetryAbove || force_retry_.load(std::memory_order_relaxed)) {
    // A Retry keeps no state here; the client's next Initial comes back with the token.
    answer(index, from, retry_.write_retry(hd, from, answer_buf_, detail::now_ts()));
    return;
  }
  auto c = std::make_shared<ConnectionImpl>(shared_from_this(), ConnectionImpl::Side::Server, index, from);
  // The first datagram is read on the connection's strand, not on this one,
  // which routes every connection's datagrams: its TLS flight (a key
  // exchange and a signature) would hold them all up, and a burst of new
  // attempts by as many. The attempt's later datagrams route to it at once
  // and wait behind the first.
  const auto key = CidKey::of(hd.dcid.data, hd.dcid.datalen);
  // The id the client chose is registered before the start runs, so its following datagrams route
  // to this connection instead of to accept_new.
  register_cid(key, c);
  // The increment happens before the post, so an after_queued_input that runs later on this strand
  // sees the attempt pending.
  starting_.fetch_add(1, std::memory_order_relaxed);
  c->post([self = shared_from_this(), c, key, first = Bytes(data, data + len), from, proof]() mutable {
    ngtcp2_pkt_hd hd;
    (void)ngtcp2_accept(&hd, first.data(), first.size());  // the same bytes, taken in before
    if (proof) proof->token = hd.token;
    const bool ok = c->start_server(hd, detail::Datagram{first.data(), first.size(), from}, proof ? &*proof : nullptr);
    // A failed start removes its id, so later datagrams from that client count as a new attempt.
    if (!ok) self->unregister_cids({key});
    std::vector<std::function<void()>> settled;
    {
      std::lock_guard lock(self->mu_);
      // fetch_sub returns the old value, so 1 means this was the last pending start; it takes
      // every parked waiter.
      if (self->starting_.fetch_sub(1, std::memory_order_relaxed) == 1) settled.swap(self->settle_waiters_);
      if (ok && !self->closed_) {
        self->incoming_.push_back(std::move(c));
        self->accept_wait_.notify_all();
      }
    }
    // The waiters run after mu_ is released, so they may take it themselves.
    for (auto& fn : settled) fn();
  });
}

void EndpointImpl::answer(std::size_t index, const SocketAddr& to, std::size_t len) {
  if (len > 0) (void)socks_[index]->send(to, answer_buf_.data(), len, answer_buf_.size());
}

// Every batch but the last goes to its connection's strand for the other
// worker to take; the last one this thread handles itself, which spares a
// hand-off on the path of every handshake.
void EndpointImpl::deliver(std::size_t index, std::vector<Batch>& batches) {
  for (std::size_t i = 0; i < batches.size(); ++i) {
    auto& b = batches[i];
    auto c = b.conn;
    // The flag is true only for the final batch, the one handled on this thread.
    c->post_receive(index, std::move(b.arena), std::move(b.dgrams), i + 1 == batches.size());
  }
  batches.clear();
}

// The first socket of the peer's family is chosen, so the order of bind_addrs decides. dial_order
// uses this to skip addresses no socket can reach.
std::optional<std::size_t> EndpointImpl::socket_for(const SocketAddr& remote) const {
  for (std::size_t i = 0; i < socks_.size(); ++i) {
    if (socks_[i]->local().address().is_v6() == remote.address().is_v6()) return i;
  }
  return std::nullopt;
}

void EndpointImpl::register_cid(const CidKey& k, const std::shared_ptr<ConnectionImpl>& c) {
  std::lock_guard lock(mu_);
  // After close nothing is registered. The same key registered again replaces the earlier
  // connection.
  if (!closed_) by_cid_[k] = c;
}

// Without `remember`, no closing entry is made, so later packets for these ids go to accept_new or
// are dropped.
void EndpointImpl::unregister_cids(const std::vector<CidKey>& ks) { retire_cids(ks, false, {}, {}, 0, {}); }

void EndpointImpl::retire_cids(const std::vector<CidKey>& ks, bool remember, Bytes close_packet,
                               const SocketAddr& remote, std::size_t sock_index, std::chrono::nanoseconds pto) {
  // keep is declared before the lock, so it is destroyed after mu_ is released; the last reference
  // to a connection never drops with mu_ held.
  std::vector<std::shared_ptr<ConnectionImpl>> keep;  // released after the lock
  std::lock_guard lock(mu_);
  for (const auto& k : ks) {
    if (auto it = by_cid_.find(k); it != by_cid_.end()) {
      keep.push_back(std::move(it->second));
      by_cid_.erase(it);
    }
  }
  if (!remember || closed_) return;
  closing_.add(ks, std::move(close_packet), remote, sock_index, pto, std::chrono::steady_clock::now());
  arm_closing();
}

void EndpointImpl::arm_closing() {
  auto due = closing_.next_due();
  if (!due || closed_) return;
  // Entries due close together go in one wake-up; one kept a little past
  // its period no longer answers meanwhile (on_packet sees its time is up).
  const auto at = *due + detail::kClosingSlack;
  // Re-arming happens only for an earlier deadline; an earlier wait covers later ones because
  // expire_closing re-arms.
  if (closing_armed_ && *closing_armed_ <= at) return;
  closing_armed_ = at;
  closing_timer_.expires_at(at);
  // The weak pointer keeps the pending wait from holding the endpoint alive; cancellation in
  // close() arrives as a nonzero ec.
  closing_timer_.async_wait([w = weak_from_this()](std::error_code ec) {
    if (ec) return;
    if (auto self = w.lock()) self->expire_closing();
  });
}

void EndpointImpl::expire_closing() {
  std::lock_guard lock(mu_);
  // The armed time is cleared first, so the arm_closing below sets the wait for whatever entry is
  // due next.
  closing_armed_.reset();
  if (closed_) return;
  closing_.expire(std::chrono::steady_clock::now());
  arm_closing();
}

EndpointImpl::Census EndpointImpl::census() const {
  std::lock_guard lock(mu_);
  return {by_cid_.size(), closing_.size(), incoming_.size(), handshaking_.load(std::memory_order_relaxed)};
}

Result<std::shared_ptr<ConnectionImpl>> EndpointImpl::dial(const Key32& remote_id, const SocketAddr& addr,
                                                           std::string alpn,
                                                           std::weak_ptr<detail::HandshakeWatcher> watcher) {
  auto index = socket_for(addr);
  if (!index) return std::unexpected(errors::no_socket_for_family());
  if (is_closed()) return std::unexpected(errors::endpoint_closed());
  auto c = std::make_shared<ConnectionImpl>(shared_from_this(), ConnectionImpl::Side::Client, *index, addr);
  if (auto r = c->start_client(remote_id, std::move(alpn), std::move(watcher)); !r) return std::unexpected(r.error());
  return c;
}

asio::awaitable<std::optional<std::shared_ptr<ConnectionImpl>>> EndpointImpl::accept() {
  auto self = shared_from_this();
  for (;;) {
    // wait_on returns true when the wait is cancelled.
    if (co_await detail::wait_on(mu_, accept_wait_, [&] { return closed_ || !incoming_.empty(); })) {
      co_return std::nullopt;
    }
    std::lock_guard lock(mu_);
    if (closed_) co_return std::nullopt;
    // The entry is checked again under the lock because another accept may have taken it first.
    if (incoming_.empty()) continue;
    auto c = std::move(incoming_.front());
    incoming_.pop_front();
    co_return c;
  }
}

void EndpointImpl::close() {
  std::vector<std::shared_ptr<ConnectionImpl>> conns;
  {
    // Connections are collected under mu_ but closed after it is released, since mu_ is never
    // taken before a connection's mutex.
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    closed_flag_.store(true, std::memory_order_release);
    for (auto& [k, c] : by_cid_) conns.push_back(c);
    for (auto& c : incoming_) conns.push_back(c);
    by_cid_.clear();
    incoming_.clear();
    closing_.clear();
    closing_armed_.reset();
    closing_timer_.cancel();
    accept_wait_.notify_all();
  }
  // One connection can appear under several ids and in incoming_; sorting and unique close each
  // only once.
  std::sort(conns.begin(), conns.end());
  conns.erase(std::unique(conns.begin(), conns.end()), conns.end());
  for (auto& c : conns) c->close(0, "");
  for (auto& s : socks_) s->close();
}

std::vector<SocketAddr> EndpointImpl::local_addrs() const {
  std::vector<SocketAddr> out;
  ifaddrs* ifs = nullptr;
  bool have_ifs = false;
  for (const auto& s : socks_) {
    auto a = s->local().address();
    // A specified address is reported as bound. A wildcard expands to every up interface address
    // of its family, with the socket's port.
    if (!a.is_unspecified()) {
      out.push_back(s->local());
      continue;
    }
    if (!have_ifs) {
      have_ifs = true;
      // getifaddrs runs at most once, and only if some socket is a wildcard. If it fails,
      // wildcards add nothing.
      if (::getifaddrs(&ifs) != 0) ifs = nullptr;
    }
    for (auto* p = ifs; p; p = p->ifa_next) {
      if (!p->ifa_addr || !(p->ifa_flags & IFF_UP)) continue;
      if (a.is_v4() && p->ifa_addr->sa_family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(p->ifa_addr);
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &sin->sin_addr, 4);
        out.emplace_back(asio::ip::address_v4(b), s->local().port());
      } else if (a.is_v6() && p->ifa_addr->sa_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(p->ifa_addr);
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &sin6->sin6_addr, 16);
        // The scope id is kept so link-local IPv6 addresses stay usable.
        out.emplace_back(asio::ip::address_v6(b, sin6->sin6_scope_id), s->local().port());
      }
    }
  }
  if (ifs) ::freeifaddrs(ifs);
  return out;
}

// ---- public interface ---------------------------------------------------

Result<Endpoint> Endpoint::bind(asio::any_io_executor executor, EndpointConfig config) {
  if (config.alpns.empty()) return std::unexpected(errors::no_protocol_identifiers());
  if (config.bind_addrs.empty()) return std::unexpected(errors::no_bind_addresses());
  auto impl = std::make_shared<EndpointImpl>(executor, std::move(config));
  if (auto r = impl->make_tls(); !r) return std::unexpected(r.error());
  if (auto r = impl->open_sockets(); !r) return std::unexpected(r.error());
  // Receiving starts only after TLS and every socket are ready.
  impl->start();
  return detail::Access::make_endpoint(std::move(impl));
}

const Key32& Endpoint::id() const { return impl_->id(); }

std::vector<SocketAddr> Endpoint::local_addrs() const { return impl_->local_addrs(); }

asio::awaitable<std::optional<Incoming>> Endpoint::accept() {
  auto impl = impl_;
  auto c = co_await impl->accept();
  if (!c) co_return std::nullopt;
  // The incoming handle carries the address of the peer's first datagram.
  auto remote = (*c)->first_remote();
  co_return detail::Access::make_incoming(detail::Access::make_connection(std::move(*c)), remote);
}

void Endpoint::close() { impl_->close(); }

bool Endpoint::is_closed() const { return impl_->is_closed(); }

}  // namespace vyr::quic
