#include "udp.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>

#include "errors.h"
#include "transport.h"

namespace vyr::quic::detail {

namespace {

std::string addr_text(const SocketAddr& a) {
  if (a.address().is_v6()) return "[" + a.address().to_string() + "]:" + std::to_string(a.port());
  return a.address().to_string() + ":" + std::to_string(a.port());
}

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

constexpr std::size_t kPooledArenas = 4;

}  // namespace

std::shared_ptr<Arena> ArenaPool::acquire() {
  std::unique_ptr<Arena> a;
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      a = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!a) {
    a = std::make_unique<Arena>();
    a->data.reset(new std::uint8_t[kArenaSize]);
  }
  a->used = 0;
  return std::shared_ptr<Arena>(a.release(), [pool = shared_from_this()](Arena* p) { pool->give_back(p); });
}

void ArenaPool::give_back(Arena* a) {
  std::unique_ptr<Arena> owned(a);
  std::lock_guard lock(mu_);
  if (free_.size() < kPooledArenas) free_.push_back(std::move(owned));
}

UdpSocket::UdpSocket(asio::strand<asio::any_io_executor> strand) : strand_(strand), sock_(strand) {}

Result<std::shared_ptr<UdpSocket>> UdpSocket::open(asio::strand<asio::any_io_executor> strand,
                                                   const SocketAddr& addr) {
  std::shared_ptr<UdpSocket> s(new UdpSocket(strand));
  std::error_code ec;
  s->sock_.open(addr.protocol(), ec);
  if (!ec && addr.address().is_v6()) s->sock_.set_option(asio::ip::v6_only(true), ec);
  if (!ec) s->sock_.bind(addr, ec);
  if (!ec) s->sock_.non_blocking(true, ec);
  if (!ec) s->local_ = s->sock_.local_endpoint(ec);
  if (ec) return std::unexpected(errors::bind_failed(addr_text(addr), ec.message()));
  std::error_code ignored;
  s->sock_.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ignored);
  s->sock_.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ignored);
  s->fd_ = s->sock_.native_handle();
  int on = 1;
  (void)::setsockopt(s->fd_, SOL_UDP, UDP_GRO, &on, sizeof on);
  // Datagrams are never fragmented: a path MTU probe that is too large for
  // the path is lost rather than passed in pieces, which would make the
  // probe succeed past the path's real size. PROBE, not DO: the
  // don't-fragment bit stays set, but the kernel's cached path MTU is
  // ignored. Any ICMP "fragmentation needed", forged or not (UDP cannot
  // check it), lowers that cache, to as little as 552 bytes for ten minutes,
  // and with DO every send above it, 1,200-byte Initials included, would be
  // refused. Sizes are found by probes instead (ngtcp2's discovery, and
  // blackhole.h when a path falls); only the interface's own MTU refuses.
  int dont = IP_PMTUDISC_PROBE;
  if (addr.address().is_v6()) {
    dont = IPV6_PMTUDISC_PROBE;
    (void)::setsockopt(s->fd_, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &dont, sizeof dont);
  } else {
    (void)::setsockopt(s->fd_, IPPROTO_IP, IP_MTU_DISCOVER, &dont, sizeof dont);
  }
  return s;
}

UdpSocket::Read UdpSocket::read(std::uint8_t* buf) {
  Read r;
  sockaddr_storage from{};
  iovec iov{buf, kMaxRead};
  alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctrl;
  msg.msg_controllen = sizeof ctrl;
  for (;;) {
    ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return r;  // nothing queued (or an error the next wait reports)
    }
    if (n == 0 || msg.msg_namelen > sizeof(sockaddr_storage) || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
      // An empty or cut datagram carries nothing for us: read the next one.
      msg.msg_namelen = sizeof from;
      msg.msg_controllen = sizeof ctrl;
      continue;
    }
    r.len = static_cast<std::size_t>(n);
    r.seg = r.len;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int g = 0;
        std::memcpy(&g, CMSG_DATA(cm), sizeof g);
        if (g > 0) r.seg = static_cast<std::size_t>(g);
      }
    }
    std::memcpy(r.from.data(), &from, msg.msg_namelen);
    r.from.resize(msg.msg_namelen);
    return r;
  }
}

asio::awaitable<std::error_code> UdpSocket::wait_readable() {
  std::error_code ec;
  co_await sock_.async_wait(asio::ip::udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

int UdpSocket::send_one(const SocketAddr& to, const std::uint8_t* data, std::size_t len) {
  for (;;) {
    ssize_t n = ::sendto(fd_, data, len, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(to.data()),
                         static_cast<socklen_t>(to.size()));
    if (n >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

std::size_t UdpSocket::send(const SocketAddr& to, const std::uint8_t* data, std::size_t len, std::size_t seg,
                            bool* too_large) {
  if (len == 0) return 0;
  if (faulty_.load(std::memory_order_relaxed)) {
    std::lock_guard lock(mu_);
    auto f = fault_ ? fault_(len) : Fault::None;
    if (f == Fault::Full) return 0;
    if (f == Fault::Lost) return len;
  }
  if (len > seg && gso_ok_.load(std::memory_order_relaxed)) {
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
    auto s16 = static_cast<std::uint16_t>(seg);
    std::memcpy(CMSG_DATA(cm), &s16, sizeof s16);
    for (;;) {
      if (::sendmsg(fd_, &msg, MSG_DONTWAIT) >= 0) return len;
      if (errno != EINTR) break;
    }
    if (would_block()) return 0;
    // Segments too large for the way out (an interface whose MTU fell):
    // the packets are lost like any, the caller is told, and the offload
    // stays. Kernels without "udp: gso: do not drop small packets when PMTU
    // reduces" say EINVAL for the same cause. Segments of the base size
    // that every path carries are not the cause: the offload is.
    if ((errno == EMSGSIZE || errno == EINVAL) && seg > kBasePayload) {
      if (too_large) *too_large = true;
      return len;
    }
    // Without segmentation offload the packets go one by one from now on.
    gso_ok_.store(false, std::memory_order_relaxed);
  }
  std::size_t off = 0;
  while (off < len) {
    std::size_t n = std::min(seg, len - off);
    const int err = send_one(to, data + off, n);
    if (err == EAGAIN || err == EWOULDBLOCK) return off;
    if (err == EMSGSIZE && too_large) *too_large = true;
    off += n;
  }
  return len;
}

void UdpSocket::when_writable(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    writable_waiters_.push_back(std::move(fn));
    if (write_wait_started_) return;
    write_wait_started_ = true;
  }
  asio::post(strand_, [self = shared_from_this()] {
    self->sock_.async_wait(asio::ip::udp::socket::wait_write, [self](std::error_code) {
      std::vector<std::function<void()>> waiters;
      {
        std::lock_guard lock(self->mu_);
        waiters.swap(self->writable_waiters_);
        self->write_wait_started_ = false;
      }
      // Also after an error: each waiter tries again and sees for itself.
      for (auto& w : waiters) w();
    });
  });
}

void UdpSocket::close() {
  asio::post(strand_, [self = shared_from_this()] {
    std::error_code ec;
    self->sock_.cancel(ec);
  });
}

}  // namespace vyr::quic::detail
