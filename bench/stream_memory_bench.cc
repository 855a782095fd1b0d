// What one admitted peer can make a host hold when nothing takes chunks out
// of the host's buffers, measured by the host process's resident size and by
// the chunks in its stream registry: many large streams, a few huge ones,
// and very many tiny ones; then what the host gives back once the peer has
// left. The peer runs in a child process.
//   bench-stream_memory_bench [large|huge|small]...   (all three by default)
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "bench_hosts.h"

using namespace vyr;
using Clock = std::chrono::steady_clock;

namespace {

struct Held {
  std::size_t entries = 0;
  std::size_t bytes = 0;
  bool operator==(const Held&) const = default;
};

Held held(const nethost::NetHost& h) {
  return nethost::HostAccess::shared(h)->streams.with([](nethost::StreamMap& m) {
    Held out{m.size(), 0};
    for (auto& [id, e] : m)
      out.bytes += e->buffer->with([](nethost::StreamBuffer& b) {
        std::size_t n = 0;
        for (const auto& c : b.chunks) n += c.data.size();
        return n;
      });
    return out;
  });
}

// Polls until done() holds, or until what the host holds has not changed for
// `still` (the host stopped taking data in), or the limit passed.
void settle(const nethost::NetHost& h, const std::function<bool()>& done, std::chrono::seconds still,
            std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  Held last = held(h);
  auto since = Clock::now();
  while (Clock::now() < end && !done()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Held now = held(h);
    if (now != last) {
      last = now;
      since = Clock::now();
    } else if (Clock::now() - since >= still) {
      return;
    }
  }
}

// What the sending tasks report: streams sent in full, tasks ended.
struct Progress {
  std::atomic<int> streams{0};
  std::atomic<int> tasks{0};
};

asio::awaitable<void> send_stream(quic::Connection conn, const Bytes& block, std::size_t total, Progress& p) {
  if (auto s = co_await conn.open_bi()) {
    std::size_t sent = 0;
    while (sent < total) {
      if (!co_await s->send.write_all(block)) break;
      sent += block.size();
    }
    (void)co_await s->send.finish();
    if (sent >= total) p.streams.fetch_add(1);
  }
  p.tasks.fetch_add(1);
}

// One-byte streams, each finished and dropped at once.
asio::awaitable<void> send_tiny_streams(quic::Connection conn, int count, Progress& p) {
  const Bytes one{0x5a};
  for (int i = 0; i < count; ++i) {
    auto s = co_await conn.open_bi();
    if (!s || !co_await s->send.write_all(one)) break;
    (void)co_await s->send.finish();
    p.streams.fetch_add(1);
  }
  p.tasks.fetch_add(1);
}

double mib(double kib) { return kib / 1024.0; }

// The peer's side, in a process of its own so that its send buffers do not
// count: dials the host whose id and port come in on `in`, runs the attack,
// reports on `out` when its tasks have ended, and leaves when told to.
[[noreturn]] void run_peer(int in, int out, int streams, std::size_t bytes_each) {
  std::array<std::uint8_t, 34> addr_bytes{};
  if (read(in, addr_bytes.data(), addr_bytes.size()) != static_cast<ssize_t>(addr_bytes.size())) std::_Exit(2);
  quic::Key32 id{};
  std::copy_n(addr_bytes.begin(), 32, id.begin());
  endpoint::EndpointAddr addr(id);
  addr.add(quic::SocketAddr(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(addr_bytes[32] << 8 | addr_bytes[33])));
  auto sender = bench::loopback_host();
  auto r = sender->dial(addr);
  if (!r) {
    std::fprintf(stderr, "dial: %s\n", r.error().message.c_str());
    std::_Exit(1);
  }
  auto conn = nethost::HostAccess::connection(*sender, r->first);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  Progress done;
  const Bytes block(std::min<std::size_t>(bytes_each, 1 << 20), 0x5a);
  int tasks = streams;
  if (bytes_each == 1) {
    tasks = 8;
    for (int i = 0; i < tasks; ++i)
      asio::co_spawn(io, send_tiny_streams(conn, streams / tasks, done), asio::detached);
  } else {
    for (int i = 0; i < streams; ++i) asio::co_spawn(io, send_stream(conn, block, bytes_each, done), asio::detached);
  }
  std::thread report([&] {
    while (done.tasks.load() < tasks) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const char c = 'd';
    (void)!write(out, &c, 1);
  });
  char cmd = 0;
  (void)!read(in, &cmd, 1);
  conn.close(0, "leaving");
  conn = quic::Connection();
  const int sent = done.streams.load();
  (void)!write(out, &sent, sizeof sent);
  // Ending the process ends the connection's handles with it.
  std::_Exit(0);
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

void attack(const char* name, int streams, std::size_t bytes_each) {
  int to_peer[2], from_peer[2];
  if (pipe(to_peer) != 0 || pipe(from_peer) != 0) std::exit(1);
  const pid_t pid = fork();
  if (pid == 0) run_peer(to_peer[0], from_peer[1], streams, bytes_each);

  auto receiver = bench::loopback_host();
  const long rss0 = bench::rss_kib();
  const auto addr = receiver->endpoint_addr();
  std::array<std::uint8_t, 34> addr_bytes{};
  std::copy_n(addr.id().begin(), 32, addr_bytes.begin());
  for (const auto& a : addr.ip_addrs()) {
    if (!a.address().is_v4()) continue;
    addr_bytes[32] = static_cast<std::uint8_t>(a.port() >> 8);
    addr_bytes[33] = static_cast<std::uint8_t>(a.port());
  }
  const auto t0 = Clock::now();
  if (write(to_peer[1], addr_bytes.data(), addr_bytes.size()) != static_cast<ssize_t>(addr_bytes.size())) std::exit(1);
  settle(*receiver, [&] { return readable(from_peer[0]); }, std::chrono::seconds(3), std::chrono::seconds(180));
  // Give the host what is still in flight.
  settle(*receiver, [] { return false; }, std::chrono::seconds(1), std::chrono::seconds(30));
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const Held during = held(*receiver);
  const long rss1 = bench::rss_kib();

  const char leave = 'l';
  (void)!write(to_peer[1], &leave, 1);
  if (readable(from_peer[0])) {
    char d;
    (void)!read(from_peer[0], &d, 1);
  }
  int sent = 0;
  (void)!read(from_peer[0], &sent, sizeof sent);
  waitpid(pid, nullptr, 0);
  settle(*receiver, [&] { return receiver->connection_count() == 0 && held(*receiver).entries == 0; },
         std::chrono::seconds(2), std::chrono::seconds(90));
  const Held after = held(*receiver);
  const long rss2 = bench::rss_kib();
  std::printf(
      "%-6s %6d x %9zu B: peer sent %6d/%d in %5.1f s; host holds %8.1f MiB in %6zu entries, RSS +%8.1f MiB;"
      " after the peer left: %8.1f MiB in %6zu entries, RSS +%8.1f MiB\n",
      name, streams, bytes_each, sent, streams, secs, static_cast<double>(during.bytes) / (1 << 20),
      during.entries, mib(static_cast<double>(rss1 - rss0)), static_cast<double>(after.bytes) / (1 << 20),
      after.entries, mib(static_cast<double>(rss2 - rss0)));
  std::fflush(stdout);
  for (int fd : {to_peer[0], to_peer[1], from_peer[0], from_peer[1]}) close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> which(argv + 1, argv + argc);
  if (which.empty()) which = {"large", "huge", "small"};
  for (const auto& w : which) {
    if (w == "large") attack("large", 64, std::size_t{16} << 20);
    if (w == "huge") attack("huge", 16, std::size_t{200} << 20);
    if (w == "small") attack("small", 100000, 1);
  }
}
