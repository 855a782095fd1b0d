#include "vyr/testing/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace vyr::testing {

namespace {

using Clock = std::chrono::steady_clock;

bool is_loopback(const sockaddr_in& a) { return (ntohl(a.sin_addr.s_addr) >> 24) == 127; }

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// The same for a call on a socket of its own, which goes.
[[noreturn]] void fail_closing(int fd, const char* what) {
  int e = errno;
  ::close(fd);
  errno = e;
  fail(what);
}

// A non-blocking socket on a loopback address with an ephemeral port.
int open_loopback_socket(asio::ip::address_v4 addr = asio::ip::address_v4::loopback()) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("relay socket");
  // A whole burst of the sender's fits, so the relay loses nothing of its own.
  int buf = 4 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(addr.to_uint());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) < 0) fail_closing(fd, "relay bind");
  return fd;
}

// One direction's datagrams on their way, by when they are due; those due
// at the same time keep their order.
struct Way {
  LinkWay shape;
  std::multimap<Clock::time_point, std::vector<std::uint8_t>> held;
  Clock::time_point free_at{};  // when the paced queue has passed its last datagram

  enum Fate { Held, Lost, TooLarge };
  Fate hold(const std::uint8_t* data, std::size_t n, std::mt19937_64& rng, bool losing, bool dropping,
            std::size_t mtu) {
    // Drawn for every datagram, so that a drop leaves the draws of the rest as they were.
    const bool lost = losing && shape.loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < shape.loss;
    if (mtu && n > mtu) return TooLarge;
    if (lost || dropping) return Lost;
    auto now = Clock::now();
    if (shape.rate && n >= LinkWay::kPacedSize) {
      free_at = std::max(free_at, now) + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(shape.rate)));
      now = free_at;
    }
    held.emplace(now + shape.delay, std::vector<std::uint8_t>(data, data + n));
    return Held;
  }
};

// A socket toward the server, connected so that it hears only the server.
int open_back_socket(const quic::SocketAddr& server, asio::ip::address_v4 from) {
  sockaddr_in to{};
  std::memcpy(&to, server.data(), sizeof to);
  int fd = open_loopback_socket(from);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) fail_closing(fd, "relay connect");
  return fd;
}

quic::SocketAddr local_address(int fd) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) < 0) fail("relay getsockname");
  return quic::SocketAddr(asio::ip::address_v4(ntohl(local.sin_addr.s_addr)), ntohs(local.sin_port));
}

}  // namespace

DelayRelay::DelayRelay(const quic::SocketAddr& server, LinkShape shape) : shape_(shape), server_(server) {
  mtu_[static_cast<int>(Toward::Server)] = shape.to_server.mtu;
  mtu_[static_cast<int>(Toward::Dialer)] = shape.to_dialer.mtu;
  if (!server.address().is_v4() || !server.address().is_loopback())
    throw std::invalid_argument("relay: the server must be on IPv4 loopback");
  try {
    front_ = open_loopback_socket();
    back_ = open_back_socket(server, asio::ip::address_v4::loopback());
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) fail("relay eventfd");
    address_ = local_address(front_);
  } catch (...) {
    for (int fd : {front_, back_, wake_})
      if (fd >= 0) ::close(fd);
    throw;
  }
  thread_ = std::thread([this] { run(); });
}

void DelayRelay::Counter::add(std::size_t n) {
  datagrams.fetch_add(1, std::memory_order_relaxed);
  bytes.fetch_add(n, std::memory_order_relaxed);
  // Only the relay's thread writes: a plain compare suffices.
  if (n > largest.load(std::memory_order_relaxed)) largest.store(n, std::memory_order_relaxed);
}

void DelayRelay::drop_for(Toward way, std::chrono::milliseconds window) {
  drop_until_[static_cast<int>(way)] = (Clock::now() + window).time_since_epoch().count();
}

void DelayRelay::set_mtu(Toward way, std::size_t mtu) {
  const int dir = static_cast<int>(way);
  mtu_[dir] = mtu;
  over_mtu_[dir] = 0;
}

void DelayRelay::set_tamper(std::function<void(std::vector<std::uint8_t>&, std::size_t)> fn) {
  std::lock_guard lock(tamper_mu_);
  tamper_ = std::move(fn);
}

WayCount DelayRelay::count(Toward way) const {
  const auto& c = counts_[static_cast<int>(way)];
  return {c.datagrams.load(std::memory_order_relaxed), c.bytes.load(std::memory_order_relaxed),
          c.largest.load(std::memory_order_relaxed), c.largest_passed.load(std::memory_order_relaxed)};
}

quic::SocketAddr DelayRelay::rebind(asio::ip::address_v4 from) {
  if ((from.to_uint() >> 24) != 127) throw std::invalid_argument("relay: a mapping must be on loopback");
  int fd = open_back_socket(server_, from);
  const auto addr = local_address(fd);
  // One the relay's thread has not taken up yet never carried anything.
  if (int untaken = next_back_.exchange(fd); untaken >= 0) ::close(untaken);
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  return addr;
}

DelayRelay::~DelayRelay() {
  stop_ = true;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  thread_.join();
  for (int fd : {front_, back_, wake_, next_back_.load()})
    if (fd >= 0) ::close(fd);
  for (int fd : old_backs_) ::close(fd);
}

void DelayRelay::run() {
  Way to_server{shape_.to_server, {}, {}}, to_dialer{shape_.to_dialer, {}, {}};
  std::mt19937_64 rng(shape_.seed);
  std::optional<sockaddr_in> dialer;
  std::vector<std::uint8_t> buf(1 << 16);

  // Reads what is queued on `fd`, a bounded number per round so that a flood
  // cannot keep the datagrams due from going.
  std::size_t to_server_index = 0;
  std::vector<std::uint8_t> tampered;
  auto take = [&](int fd, Way& way, bool from_dialer) {
    const int dir = static_cast<int>(from_dialer ? Toward::Server : Toward::Dialer);
    for (int i = 0; i < 256; ++i) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) return;  // drained, or an error (a refused send) that the read cleared
      const std::uint8_t* data = buf.data();
      auto size = static_cast<std::size_t>(n);
      if (from_dialer) {
        if (!is_loopback(from)) continue;  // answers go to loopback only
        dialer = from;
        std::lock_guard lock(tamper_mu_);
        if (tamper_) {
          tampered.assign(data, data + size);
          tamper_(tampered, to_server_index);
          data = tampered.data();
          size = tampered.size();
        }
        ++to_server_index;
      }
      counts_[dir].add(size);
      const bool dropping = Clock::now().time_since_epoch().count() < drop_until_[dir].load();
      auto& c = counts_[dir];
      switch (way.hold(data, size, rng, losing_, dropping, mtu_[dir].load())) {
        case Way::Held:
          if (size > c.largest_passed.load(std::memory_order_relaxed)) c.largest_passed.store(size);
          break;
        case Way::TooLarge: over_mtu_[dir].fetch_add(1); break;
        case Way::Lost: break;
      }
    }
  };
  // A send that fails is a datagram lost on the link; QUIC sends it again.
  auto pass = [](Way& way, auto send) {
    const auto now = Clock::now();
    auto& q = way.held;
    while (!q.empty() && q.begin()->first <= now) {
      send(q.begin()->second);
      q.erase(q.begin());
    }
  };

  std::vector<pollfd> fds;
  for (;;) {
    if (int fd = next_back_.exchange(-1); fd >= 0) {
      old_backs_.push_back(back_);
      back_ = fd;
    }
    pass(to_server, [&](const auto& b) { (void)::send(back_, b.data(), b.size(), 0); });
    pass(to_dialer, [&](const auto& b) {
      if (dialer)
        (void)::sendto(front_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&*dialer), sizeof *dialer);
    });

    // Asleep until the next datagram is due, one arrives, or the stop.
    std::optional<Clock::time_point> next;
    for (auto* w : {&to_server, &to_dialer})
      if (!w->held.empty() && (!next || w->held.begin()->first < *next)) next = w->held.begin()->first;
    timespec ts{};
    if (next) {
      auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(*next - Clock::now());
      if (wait.count() > 0) {
        ts.tv_sec = wait.count() / 1'000'000'000;
        ts.tv_nsec = wait.count() % 1'000'000'000;
      }
    }
    fds.assign({{front_, POLLIN, 0}, {back_, POLLIN, 0}, {wake_, POLLIN, 0}});
    for (int fd : old_backs_) fds.push_back({fd, POLLIN, 0});
    if (::ppoll(fds.data(), fds.size(), next ? &ts : nullptr, nullptr) < 0 && errno != EINTR) return;
    if (fds[2].revents) {
      std::uint64_t v;
      [[maybe_unused]] ssize_t n = ::read(wake_, &v, sizeof v);
      if (stop_) return;
    }
    if (fds[0].revents) take(front_, to_server, true);
    if (fds[1].revents) take(back_, to_dialer, false);
    for (std::size_t i = 3; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      // What reaches an old mapping is dropped there.
      while (::recv(fds[i].fd, buf.data(), buf.size(), 0) >= 0) stale_.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

}  // namespace vyr::testing
