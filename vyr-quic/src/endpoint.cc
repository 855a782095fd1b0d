// The endpoint: sockets, routing of datagrams to connections by connection
// id, version negotiation and new incoming connections.
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/redirect_error.hpp>

#include <cstring>

#include "internal.h"
#include "vyr/base/crypto.h"

namespace vyr::quic {

using detail::CidKey;

namespace {

// Unaccepted attempts and unfinished handshakes beyond these are dropped.
constexpr std::size_t kMaxQueued = 256;
constexpr int kMaxHandshaking = 512;

std::string addr_text(const SocketAddr& a) {
  if (a.address().is_v6()) return "[" + a.address().to_string() + "]:" + std::to_string(a.port());
  return a.address().to_string() + ":" + std::to_string(a.port());
}

ngtcp2_path make_path(const SocketAddr& local, const SocketAddr& remote) {
  ngtcp2_path p{};
  p.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(local.data()));
  p.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
  p.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()));
  p.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
  return p;
}

}  // namespace

namespace detail {

std::uint64_t next_wait_id() {
  static std::atomic<std::uint64_t> n{1};
  return n.fetch_add(1, std::memory_order_relaxed);
}

CidKey CidKey::of(const std::uint8_t* p, std::size_t n) {
  CidKey k;
  k.len = static_cast<std::uint8_t>(std::min<std::size_t>(n, NGTCP2_MAX_CIDLEN));
  std::memcpy(k.data.data(), p, k.len);
  return k;
}

std::size_t CidHash::operator()(const CidKey& k) const noexcept {
  // Connection ids are random; their first bytes hash well enough.
  std::uint64_t h = 0;
  std::memcpy(&h, k.data.data(), sizeof h);
  return static_cast<std::size_t>(h ^ k.len);
}

namespace {
struct ConnGuard {
  explicit ConnGuard(std::shared_ptr<ConnectionImpl> conn) : c(std::move(conn)) {}
  ConnGuard(const ConnGuard&) = delete;
  ~ConnGuard() {
    std::lock_guard lock(c->mu);
    c->close_local(0, "");
  }
  std::shared_ptr<ConnectionImpl> c;
};
struct EndpointGuard {
  explicit EndpointGuard(std::shared_ptr<EndpointImpl> ep) : e(std::move(ep)) {}
  EndpointGuard(const EndpointGuard&) = delete;
  ~EndpointGuard() { e->close(); }
  std::shared_ptr<EndpointImpl> e;
};
}  // namespace

Connection Access::make_connection(std::shared_ptr<ConnectionImpl> c) {
  auto raw = c.get();
  auto guard = std::make_shared<ConnGuard>(std::move(c));
  Connection out;
  out.impl_ = std::shared_ptr<ConnectionImpl>(guard, raw);
  return out;
}

BiStream Access::make_bi(const Connection& c, std::shared_ptr<StreamState> st) {
  BiStream b;
  b.send.impl_ = std::make_shared<StreamImpl>(c, st, true);
  b.recv.impl_ = std::make_shared<StreamImpl>(c, st, false);
  return b;
}

Incoming Access::make_incoming(std::shared_ptr<ConnectionImpl> c) {
  Incoming in;
  auto remote = c->remote;
  in.impl_ = std::make_shared<IncomingImpl>(IncomingImpl{make_connection(std::move(c)), remote});
  return in;
}

Endpoint Access::make_endpoint(std::shared_ptr<EndpointImpl> e) {
  auto raw = e.get();
  auto guard = std::make_shared<EndpointGuard>(std::move(e));
  Endpoint out;
  out.impl_ = std::shared_ptr<EndpointImpl>(guard, raw);
  return out;
}

}  // namespace detail

EndpointImpl::EndpointImpl(asio::any_io_executor executor, EndpointConfig config)
    : ex(executor), strand(asio::make_strand(executor)), cfg(std::move(config)) {
  crypto::random_bytes(reset_secret);
}

EndpointImpl::~EndpointImpl() { crypto::wipe(cfg.secret_key); }

void EndpointImpl::start() {
  for (std::size_t i = 0; i < socks.size(); ++i) {
    asio::co_spawn(strand, [self = shared_from_this(), i]() { return self->recv_loop(i); }, asio::detached);
  }
}

asio::awaitable<void> EndpointImpl::recv_loop(std::size_t index) {
  auto self = shared_from_this();
  auto& sock = *socks[index];
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    std::error_code ec;
    co_await sock.s.async_wait(asio::ip::udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || closed_flag.load(std::memory_order_relaxed)) co_return;
    std::vector<Batch> batches;
    for (int i = 0; i < 256; ++i) {
      sockaddr_storage from{};
      iovec iov{buf.data(), buf.size()};
      alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))] = {};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = ctrl;
      msg.msg_controllen = sizeof ctrl;
      ssize_t n = ::recvmsg(sock.fd, &msg, MSG_DONTWAIT);
      if (n < 0) break;
      if (msg.msg_namelen > sizeof(sockaddr_storage) || (msg.msg_flags & MSG_TRUNC)) continue;
      // With receive offload one read may carry several datagrams of `seg` bytes.
      std::size_t seg = static_cast<std::size_t>(n);
      for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int g = 0;
          std::memcpy(&g, CMSG_DATA(cm), sizeof g);
          if (g > 0) seg = static_cast<std::size_t>(g);
        }
      }
      SocketAddr peer;
      std::memcpy(peer.data(), &from, msg.msg_namelen);
      peer.resize(msg.msg_namelen);
      for (std::size_t off = 0; off < static_cast<std::size_t>(n); off += seg) {
        on_datagram(index, buf.data() + off, std::min(seg, static_cast<std::size_t>(n) - off), peer, batches);
      }
    }
    deliver(index, batches);
  }
}

void EndpointImpl::on_datagram(std::size_t index, const std::uint8_t* data, std::size_t len,
                               const SocketAddr& from, std::vector<Batch>& batches) {
  if (len == 0) return;
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, detail::kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // Only a datagram as large as a client's first flight earns an answer.
    if (len < 1200) return;
    std::array<std::uint8_t, 256> out;
    std::uint32_t sv[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t unused = 0;
    crypto::random_bytes({&unused, 1});
    auto n = ngtcp2_pkt_write_version_negotiation(out.data(), out.size(), unused, vc.scid, vc.scidlen, vc.dcid,
                                                  vc.dcidlen, sv, 1);
    if (n > 0) send(index, from, out.data(), static_cast<std::size_t>(n));
    return;
  }
  if (rv != 0) return;
  auto key = CidKey::of(vc.dcid, vc.dcidlen);
  std::shared_ptr<ConnectionImpl> c;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    auto it = by_cid.find(key);
    if (it != by_cid.end()) c = it->second;
  }
  if (c) {
    if (batches.empty() || batches.back().conn != c) batches.push_back(Batch{std::move(c), {}});
    batches.back().datagrams.emplace_back(Bytes(data, data + len), from);
    return;
  }
  if (!(data[0] & 0x80)) return;  // a short header for no connection of ours
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  accept_new(index, data, len, from, hd);
}

void EndpointImpl::deliver(std::size_t index, std::vector<Batch>& batches) {
  for (auto& b : batches) {
    auto c = b.conn;
    asio::post(c->strand, [c, index, datagrams = std::move(b.datagrams)] {
      std::lock_guard lock(c->mu);
      const auto& local = c->ep->socks[index]->local;
      for (const auto& [pkt, from] : datagrams) {
        auto path = make_path(local, from);
        if (!c->read_datagram(pkt.data(), pkt.size(), path)) return;
      }
      c->flush();
    });
  }
  batches.clear();
}

void EndpointImpl::accept_new(std::size_t index, const std::uint8_t* data, std::size_t len, const SocketAddr& from,
                              const ngtcp2_pkt_hd& hd) {
  if (handshaking.load(std::memory_order_relaxed) >= kMaxHandshaking) return;
  {
    std::lock_guard lock(mu);
    if (closed || incoming.size() >= kMaxQueued) return;
  }
  auto c = std::make_shared<ConnectionImpl>(shared_from_this(), true);
  c->sock_index = index;
  c->remote = from;
  c->offered_alpns = cfg.alpns;
  std::array<std::uint8_t, detail::kCidLen> raw;
  crypto::random_bytes(raw);
  ngtcp2_cid scid;
  ngtcp2_cid_init(&scid, raw.data(), raw.size());
  auto path = make_path(socks[index]->local, from);
  {
    std::lock_guard lock(c->mu);
    if (!c->init(hd.scid, scid, path, hd.version, &hd.dcid)) return;
    c->counted_handshake = true;
    handshaking.fetch_add(1, std::memory_order_relaxed);
    auto k1 = CidKey::of(hd.dcid.data, hd.dcid.datalen);
    auto k2 = CidKey::of(scid.data, scid.datalen);
    c->cids.push_back(k1);
    c->cids.push_back(k2);
    {
      std::lock_guard elock(mu);
      if (closed) return;
      by_cid[k1] = c;
      by_cid[k2] = c;
      incoming.push_back(c);
      accept_wait.notify_all();
    }
  }
  asio::post(c->strand, [c, pkt = Bytes(data, data + len), from, index] {
    std::lock_guard lock(c->mu);
    auto p = make_path(c->ep->socks[index]->local, from);
    c->on_datagram(pkt.data(), pkt.size(), p);
  });
}

void EndpointImpl::send(std::size_t index, const SocketAddr& to, const std::uint8_t* data, std::size_t len) {
  if (index >= socks.size()) return;
  int fd = socks[index]->fd;
  for (int attempt = 0; attempt < 2; ++attempt) {
    ssize_t n = ::sendto(fd, data, len, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(to.data()),
                         static_cast<socklen_t>(to.size()));
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return;
    // A full send buffer: wait briefly rather than lose the packet.
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 5);
  }
}

void EndpointImpl::send_train(std::size_t index, const SocketAddr& to, const std::uint8_t* data, std::size_t len,
                              std::size_t seg) {
  if (len <= seg || index >= socks.size()) {
    send(index, to, data, len);
    return;
  }
  if (gso_ok.load(std::memory_order_relaxed)) {
    iovec iov{const_cast<std::uint8_t*>(data), len};
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
    msg.msg_namelen = static_cast<socklen_t>(to.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof ctrl;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    std::uint16_t s16 = static_cast<std::uint16_t>(seg);
    std::memcpy(CMSG_DATA(cm), &s16, sizeof s16);
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (::sendmsg(socks[index]->fd, &msg, MSG_DONTWAIT) >= 0) return;
      if (errno != EAGAIN && errno != EWOULDBLOCK) break;
      pollfd p{socks[index]->fd, POLLOUT, 0};
      ::poll(&p, 1, 5);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    // Without segmentation offload the packets go one by one from now on.
    gso_ok.store(false, std::memory_order_relaxed);
  }
  for (std::size_t off = 0; off < len; off += seg) send(index, to, data + off, std::min(seg, len - off));
}

std::optional<std::size_t> EndpointImpl::socket_for(const SocketAddr& remote) const {
  for (std::size_t i = 0; i < socks.size(); ++i) {
    if (socks[i]->local.address().is_v6() == remote.address().is_v6()) return i;
  }
  return std::nullopt;
}

void EndpointImpl::register_cid(const CidKey& k, const std::shared_ptr<ConnectionImpl>& c) {
  std::lock_guard lock(mu);
  if (!closed) by_cid[k] = c;
}

void EndpointImpl::unregister_cids(const std::vector<CidKey>& ks) {
  std::shared_ptr<ConnectionImpl> keep;  // released after the lock
  std::lock_guard lock(mu);
  for (auto& k : ks) {
    auto it = by_cid.find(k);
    if (it != by_cid.end()) {
      keep = std::move(it->second);
      by_cid.erase(it);
    }
  }
}

Result<std::shared_ptr<ConnectionImpl>> EndpointImpl::dial(const Key32& remote_id, const SocketAddr& addr,
                                                           std::string alpn) {
  auto index = socket_for(addr);
  if (!index) return std::unexpected(Error{"no socket for the address family of " + addr_text(addr)});
  {
    std::lock_guard lock(mu);
    if (closed) return std::unexpected(Error{"endpoint closed"});
  }
  auto c = std::make_shared<ConnectionImpl>(shared_from_this(), false);
  c->sock_index = *index;
  c->remote = addr;
  c->expected_id = remote_id;
  c->offered_alpns = {std::move(alpn)};
  std::array<std::uint8_t, detail::kCidLen> raw_s, raw_d;
  crypto::random_bytes(raw_s);
  crypto::random_bytes(raw_d);
  ngtcp2_cid scid, dcid;
  ngtcp2_cid_init(&scid, raw_s.data(), raw_s.size());
  ngtcp2_cid_init(&dcid, raw_d.data(), raw_d.size());
  auto path = make_path(socks[*index]->local, addr);
  std::lock_guard lock(c->mu);
  if (auto r = c->init(dcid, scid, path, NGTCP2_PROTO_VER_V1, nullptr); !r) return std::unexpected(r.error());
  auto k = CidKey::of(scid.data, scid.datalen);
  c->cids.push_back(k);
  register_cid(k, c);
  c->flush();
  if (c->closed) return std::unexpected(Error{c->hs_error.value_or("connection failed")});
  return c;
}

void EndpointImpl::close() {
  std::vector<std::shared_ptr<ConnectionImpl>> conns;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    closed_flag.store(true, std::memory_order_relaxed);
    for (auto& [k, c] : by_cid) conns.push_back(c);
    for (auto& c : incoming) conns.push_back(c);
    by_cid.clear();
    incoming.clear();
    accept_wait.notify_all();
  }
  std::sort(conns.begin(), conns.end());
  conns.erase(std::unique(conns.begin(), conns.end()), conns.end());
  for (auto& c : conns) {
    std::lock_guard lock(c->mu);
    c->close_local(0, "");
  }
  asio::post(strand, [self = shared_from_this()] {
    for (auto& s : self->socks) {
      std::error_code ec;
      s->s.cancel(ec);
    }
  });
}

std::vector<SocketAddr> EndpointImpl::local_addrs() const {
  std::vector<SocketAddr> out;
  ifaddrs* ifs = nullptr;
  bool have_ifs = false;
  for (auto& s : socks) {
    auto a = s->local.address();
    if (!a.is_unspecified()) {
      out.push_back(s->local);
      continue;
    }
    if (!have_ifs) {
      have_ifs = true;
      if (::getifaddrs(&ifs) != 0) ifs = nullptr;
    }
    for (auto* p = ifs; p; p = p->ifa_next) {
      if (!p->ifa_addr || !(p->ifa_flags & IFF_UP)) continue;
      if (a.is_v4() && p->ifa_addr->sa_family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(p->ifa_addr);
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &sin->sin_addr, 4);
        out.emplace_back(asio::ip::address_v4(b), s->local.port());
      } else if (a.is_v6() && p->ifa_addr->sa_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(p->ifa_addr);
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &sin6->sin6_addr, 16);
        out.emplace_back(asio::ip::address_v6(b, sin6->sin6_scope_id), s->local.port());
      }
    }
  }
  if (ifs) ::freeifaddrs(ifs);
  return out;
}

// ---- public interface -------------------------------------------------

Result<Endpoint> Endpoint::bind(asio::any_io_executor executor, EndpointConfig config) {
  if (config.alpns.empty()) return std::unexpected(Error{"no protocol identifiers"});
  if (config.bind_addrs.empty()) return std::unexpected(Error{"no bind addresses"});
  auto impl = std::make_shared<EndpointImpl>(executor, std::move(config));
  impl->id = detail::ed25519_public(impl->cfg.secret_key);
  auto tls = detail::make_tls_identity(impl->cfg.secret_key, impl->id, detail::verify_function());
  if (!tls) return std::unexpected(tls.error());
  impl->tls = std::move(*tls);
  for (auto& addr : impl->cfg.bind_addrs) {
    auto s = std::make_unique<EndpointImpl::Sock>(executor);
    std::error_code ec;
    s->s.open(addr.protocol(), ec);
    if (!ec && addr.address().is_v6()) s->s.set_option(asio::ip::v6_only(true), ec);
    if (!ec) s->s.bind(addr, ec);
    if (!ec) s->s.non_blocking(true, ec);
    if (ec) return std::unexpected(Error{"failed to bind " + addr_text(addr) + ": " + ec.message()});
    std::error_code ignored;
    s->s.set_option(asio::socket_base::receive_buffer_size(4 << 20), ignored);
    s->s.set_option(asio::socket_base::send_buffer_size(4 << 20), ignored);
    s->local = s->s.local_endpoint(ec);
    if (ec) return std::unexpected(Error{"failed to bind " + addr_text(addr) + ": " + ec.message()});
    s->fd = s->s.native_handle();
    int on = 1;
    (void)::setsockopt(s->fd, SOL_UDP, UDP_GRO, &on, sizeof on);
    impl->socks.push_back(std::move(s));
  }
  impl->start();
  return detail::Access::make_endpoint(std::move(impl));
}

const Key32& Endpoint::id() const { return impl_->id; }

std::vector<SocketAddr> Endpoint::local_addrs() const { return impl_->local_addrs(); }

asio::awaitable<Result<Connection>> Endpoint::connect(const Key32& remote_id, std::vector<SocketAddr> addrs,
                                                      std::string alpn) {
  auto impl = impl_;
  std::optional<SocketAddr> target;
  for (auto& a : addrs) {
    if (impl->socket_for(a)) {
      target = a;
      break;
    }
  }
  if (!target) {
    co_return std::unexpected(Error{addrs.empty() ? "no IP address to dial (relays are not supported)"
                                                  : "no usable IP address to dial"});
  }
  auto c = impl->dial(remote_id, *target, std::move(alpn));
  if (!c) co_return std::unexpected(c.error());
  auto handle = detail::Access::make_connection(*c);
  auto& ci = **c;
  auto ec = co_await detail::wait_on(ci.weak_from_this(), ci.mu, ci.hs_wait,
                                     [&] { return ci.established || ci.closed; });
  if (ec) co_return std::unexpected(Error{"connect cancelled"});
  std::lock_guard lock(ci.mu);
  if (!ci.established) co_return std::unexpected(Error{ci.hs_error.value_or(ci.lost_text())});
  co_return handle;
}

asio::awaitable<std::optional<Incoming>> Endpoint::accept() {
  auto impl = impl_;
  for (;;) {
    auto ec = co_await detail::wait_on(impl, impl->mu, impl->accept_wait,
                                       [&] { return impl->closed || !impl->incoming.empty(); });
    if (ec) co_return std::nullopt;
    std::shared_ptr<ConnectionImpl> c;
    {
      std::lock_guard lock(impl->mu);
      if (impl->closed) co_return std::nullopt;
      if (impl->incoming.empty()) continue;
      c = std::move(impl->incoming.front());
      impl->incoming.pop_front();
    }
    co_return detail::Access::make_incoming(std::move(c));
  }
}

void Endpoint::close() { impl_->close(); }

bool Endpoint::is_closed() const { return impl_->closed_flag.load(std::memory_order_relaxed); }

asio::awaitable<Result<Connection>> Incoming::accept() {
  auto in = impl_;
  auto& ci = detail::Access::impl(in->conn);
  auto ec = co_await detail::wait_on(ci.weak_from_this(), ci.mu, ci.hs_wait,
                                     [&] { return ci.established || ci.closed; });
  if (ec) co_return std::unexpected(Error{"accept cancelled"});
  std::lock_guard lock(ci.mu);
  if (!ci.established) co_return std::unexpected(Error{ci.hs_error.value_or(ci.lost_text())});
  co_return in->conn;
}

SocketAddr Incoming::remote_address() const { return impl_->remote; }

}  // namespace vyr::quic
