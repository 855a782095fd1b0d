#include "vyr/net/pairing/ntp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include <asio/buffer.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "vyr/base/bytes.h"
#include "vyr/base/oplog.h"

namespace vyr::ntp {
namespace {

std::atomic<bool> g_enabled{true};

// Closes the socket whatever way the query ends.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" or "[v6]:port" with a decimal port; anything else fails here,
// before any name lookup.
std::optional<HostPort> split_server(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value > 65535) {
    return std::nullopt;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  return HostPort{std::string(host), std::string(port)};
}

bool set_limit(int fd, int option, std::chrono::milliseconds limit) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  if (us <= 0) us = 1;  // a zero timeval would mean "no limit"
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// The thread that runs refreshes for tasks on runtimes. It is never joined,
// so that the process's exit does not wait for a refresh under way.
asio::io_context& clock_thread() {
  static asio::io_context* const context = [] {
    auto* io = new asio::io_context(1);
    std::thread thread([io] {
      auto work = asio::make_work_guard(*io);
      io->run();
    });
    pthread_setname_np(thread.native_handle(), "vyr-ntp-clock");
    thread.detach();
    return io;
  }();
  return *context;
}

// What a refresh run for a task hands back. The waker signals through an
// eventfd of its own rather than through the task's runtime, so a runtime
// that has gone by the time the refresh ends is no hazard.
struct Handback {
  explicit Handback(int fd) : waker(fd) {}
  ~Handback() { ::close(waker); }
  Handback(const Handback&) = delete;
  Handback& operator=(const Handback&) = delete;

  std::atomic<std::int64_t> offset{0};
  int waker;
};

SharedClock& process_clock() {
  static const auto clock = std::make_shared<SharedClock>([] { return ntp_offset(); });
  return *clock;
}

}  // namespace

void set_enabled(bool on) {
  // Every host sets the switch first, from the thread that starts it: the
  // clock's thread is started there, not from a runtime worker, whose name
  // it would carry until renamed.
  clock_thread();
  g_enabled.store(on, std::memory_order_relaxed);
}
bool enabled() { return g_enabled.load(std::memory_order_relaxed); }

std::uint64_t local_unix_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::optional<std::uint64_t> parse_sntp_reply(ByteView reply) {
  if (reply.size() < 44) return std::nullopt;
  // A reply in which the server says it has no time: not synchronised (leap
  // indicator 3), not a server's answer (mode other than 4), a kiss-of-death
  // (stratum 0) or an unsynchronised stratum (above 15).
  const unsigned leap = reply[0] >> 6;
  const unsigned mode = reply[0] & 0x07;
  const unsigned stratum = reply[1];
  if (leap == 3 || mode != 4 || stratum == 0 || stratum > 15) return std::nullopt;
  // This also refuses a transmit time of 0.
  std::uint64_t ntp_secs = get_u32_be(reply.data() + 40);
  if (ntp_secs < kNtpUnixDelta) return std::nullopt;
  return ntp_secs - kNtpUnixDelta;
}

std::optional<std::uint64_t> sntp_query(std::string_view server, std::chrono::milliseconds limit) {
  auto target = split_server(server);
  if (!target) return std::nullopt;

  Fd sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return std::nullopt;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = 0;
  if (::bind(sock.fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return std::nullopt;
  if (!set_limit(sock.fd, SO_RCVTIMEO, limit) || !set_limit(sock.fd, SO_SNDTIMEO, limit)) {
    return std::nullopt;
  }

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(target->host.c_str(), target->port.c_str(), &hints, &found) != 0 || !found) {
    return std::nullopt;
  }
  sockaddr_storage addr{};
  socklen_t addr_len = static_cast<socklen_t>(found->ai_addrlen);
  std::memcpy(&addr, found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);

  // A connected socket only takes datagrams from the server asked, so a
  // third party cannot slip in a forged time.
  if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0) return std::nullopt;
  std::uint8_t request[48] = {0x23};
  if (::send(sock.fd, request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) return std::nullopt;
  std::uint8_t reply[48];
  // MSG_TRUNC makes recv report a longer datagram's true length.
  ssize_t got = ::recv(sock.fd, reply, sizeof reply, MSG_TRUNC);
  if (got < 0 || got > static_cast<ssize_t>(sizeof reply)) return std::nullopt;
  return parse_sntp_reply({reply, static_cast<std::size_t>(got)});
}

std::optional<std::vector<std::string>> server_list() {
  if (!enabled()) return std::nullopt;
  const char* value = std::getenv("VYR_NTP_SERVER");
  if (value == nullptr || !is_valid_utf8(value)) {
    return std::vector<std::string>(kBuiltinServers.begin(), kBuiltinServers.end());
  }
  if (std::string_view(value) == "off") return std::nullopt;
  return std::vector<std::string>{value};
}

std::optional<std::int64_t> offset_from(const std::vector<std::string>& servers,
                                        std::chrono::milliseconds limit) {
  for (const auto& server : servers) {
    auto remote = sntp_query(server, limit);
    if (!remote) continue;
    // Both values are below 2^63 (the remote one fits 32 bits).
    auto local = static_cast<std::int64_t>(std::min<std::uint64_t>(local_unix_secs(), INT64_MAX));
    return static_cast<std::int64_t>(*remote) - local;
  }
  return std::nullopt;
}

std::optional<std::int64_t> ntp_offset() {
  auto servers = server_list();
  if (!servers) return std::nullopt;
  return offset_from(*servers);
}

std::int64_t CeremonyClock::cached(Instant now,
                                   const std::function<std::optional<std::int64_t>()>& measure) {
  if (!due(now)) return offset_secs;
  // Set before measuring, so a failed measurement is not retried for 900 s.
  last_query = now;
  offset_secs = measure().value_or(0);
  if (offset_secs != 0) {
    oplog::line("NTP_TOTP_OFFSET: ceremony clock corrected by " + std::to_string(offset_secs) +
                "s (system clock skewed; OS clock untouched)");
  }
  return offset_secs;
}

std::int64_t SharedClock::offset() {
  std::lock_guard lock(mu_);
  return clock_.cached(std::chrono::steady_clock::now(), measure_);
}

asio::awaitable<std::int64_t> SharedClock::offset_async() {
  {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (lock.owns_lock() && !clock_.due(std::chrono::steady_clock::now()))
      co_return clock_.offset_secs;
  }
  int wait_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int wake_fd = wait_fd < 0 ? -1 : ::fcntl(wait_fd, F_DUPFD_CLOEXEC, 0);
  if (wake_fd < 0) {
    if (wait_fd >= 0) ::close(wait_fd);
    // Out of descriptors: the time-server socket cannot be opened either,
    // so the refresh fails at once instead of waiting on the network.
    co_return offset();
  }
  asio::posix::stream_descriptor wakeup(co_await asio::this_coro::executor, wait_fd);
  auto handback = std::make_shared<Handback>(wake_fd);
  asio::post(clock_thread(), [self = shared_from_this(), handback] {
    handback->offset.store(self->offset(), std::memory_order_release);
    std::uint64_t one = 1;
    // Fails only on counter overflow, and this is the first write.
    [[maybe_unused]] ssize_t written = ::write(handback->waker, &one, sizeof one);
  });
  std::uint64_t count = 0;
  co_await wakeup.async_read_some(asio::buffer(&count, sizeof count), asio::use_awaitable);
  co_return handback->offset.load(std::memory_order_acquire);
}

std::int64_t cached_ntp_offset() { return process_clock().offset(); }

asio::awaitable<std::int64_t> cached_ntp_offset_async() {
  co_return co_await process_clock().offset_async();
}

std::uint64_t apply_offset(std::uint64_t local, std::int64_t offset) {
  if (offset < 0) {
    // -(offset + 1) + 1 avoids negating INT64_MIN.
    std::uint64_t back = static_cast<std::uint64_t>(-(offset + 1)) + 1;
    return local < back ? 0 : local - back;
  }
  std::uint64_t ahead = static_cast<std::uint64_t>(offset);
  return local > std::numeric_limits<std::uint64_t>::max() - ahead
             ? std::numeric_limits<std::uint64_t>::max()
             : local + ahead;
}

std::uint64_t corrected_unix_secs() {
  std::uint64_t local = local_unix_secs();
  return apply_offset(local, cached_ntp_offset());
}

asio::awaitable<std::uint64_t> corrected_unix_secs_async() {
  std::uint64_t local = local_unix_secs();
  co_return apply_offset(local, co_await cached_ntp_offset_async());
}

}  // namespace vyr::ntp
