// What new attempts cost a QUIC server's other work, at the QUIC layer on
// loopback:
// - a running transfer while a burst of dials is accepted: its throughput
//   and its largest stall (the gap between two arrivals) before and during
//   the burst, since every new attempt's first TLS flight is made where the
//   endpoint routes datagrams;
// - a dial through a link of 20 ms each way, without pressure and while
//   other attempts hold more than the share of handshakes past which new
//   attempts are answered with a Retry first.
//
//   bench-handshake_burst_bench [rounds]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "bench_hosts.h"
#include "vyr/quic/quic.h"
#include "vyr/testing/relay.h"

using namespace vyr;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kAlpn = "bench/1";

// An io_context run by two threads, like the net host's runtime.
struct Pool {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  Pool() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Pool() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
};

quic::Endpoint endpoint(asio::io_context& io) { return bench::loopback_endpoint(io, kAlpn); }

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Every attempt accepted and its handshake awaited; the first connection's
// first stream is read, each arrival's time kept.
struct Server {
  quic::Endpoint ep;
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, std::size_t>> arrivals;
  std::vector<quic::Connection> held;

  explicit Server(asio::io_context& io) : ep(endpoint(io)) {}

  void stop() {
    ep.close();
    std::lock_guard lock(mu);
    held.clear();
  }

  void start(asio::io_context& io) {
    asio::co_spawn(io, accept_loop(), asio::detached);
  }

  asio::awaitable<void> accept_loop() {
    bool first = true;
    while (auto in = co_await ep.accept()) {
      asio::co_spawn(co_await asio::this_coro::executor, take(std::move(*in), first), asio::detached);
      first = false;
    }
  }

  asio::awaitable<void> take(quic::Incoming in, bool reader) {
    auto c = co_await in.accept();
    if (!c) co_return;
    {
      std::lock_guard lock(mu);
      held.push_back(*c);
    }
    if (!reader) co_return;
    auto s = co_await c->accept_bi();
    if (!s) co_return;
    while (auto ch = co_await s->recv.read_chunk(64 << 10)) {
      if (!*ch) break;
      std::lock_guard lock(mu);
      arrivals.emplace_back(Clock::now(), (*ch)->size());
    }
  }
};

// The server on a pool of its own, its dialers on another; the server
// stops first.
struct Setup {
  Pool server_pool, client_pool;
  Server server{server_pool.io};
  quic::SocketAddr addr = server.ep.local_addrs().at(0);
  Setup() { server.start(server_pool.io); }
  ~Setup() { server.stop(); }
};

asio::awaitable<void> write_until(quic::Connection c, const std::atomic<bool>& stop) {
  auto s = co_await c.open_bi();
  if (!s) co_return;
  const Bytes block(64 << 10, 0x5a);
  while (!stop.load()) {
    if (!co_await s->send.write_all(block)) co_return;
  }
  (void)co_await s->send.finish();
}

// One dial; its connection kept in `into`, its end counted.
asio::awaitable<void> dial_into(quic::Endpoint from, quic::Endpoint to, std::vector<quic::SocketAddr> addrs,
                                quic::Connection& into, std::atomic<int>& failed, std::atomic<int>& done) {
  auto r = co_await from.connect(to.id(), std::move(addrs), kAlpn);
  if (r) {
    into = *r;
  } else {
    ++failed;
  }
  ++done;
}

struct Window {
  double mbs = 0, stall_ms = 0;
};

Window window(const std::vector<std::pair<Clock::time_point, std::size_t>>& a, Clock::time_point from,
              Clock::time_point to) {
  Window w;
  std::size_t bytes = 0;
  std::optional<Clock::time_point> last;
  for (const auto& [t, n] : a) {
    if (t < from || t > to) continue;
    bytes += n;
    if (last) w.stall_ms = std::max(w.stall_ms, ms(t - *last));
    last = t;
  }
  w.mbs = static_cast<double>(bytes) / std::chrono::duration<double>(to - from).count() / 1e6;
  return w;
}

// A transfer runs; after a second, `burst` dials at once from another
// endpoint. Prints the transfer's figures for the second before and for
// the time the burst took.
void burst_round(int burst) {
  Setup b;
  auto& [server_pool, client_pool, server, addr] = b;
  Pool mover_pool;  // the transfer's sender is not held up by the dialers' handshakes
  auto mover = endpoint(mover_pool.io);
  auto dialer = endpoint(client_pool.io);
  auto c = asio::co_spawn(mover_pool.io, mover.connect(server.ep.id(), {addr}, kAlpn), asio::use_future).get();
  if (!c) {
    std::fprintf(stderr, "transfer dial: %s\n", c.error().message.c_str());
    return;
  }
  std::atomic<bool> stop{false};
  auto writing = asio::co_spawn(mover_pool.io, write_until(*c, stop), asio::use_future);
  std::this_thread::sleep_for(1200ms);
  const auto t0 = Clock::now();
  std::atomic<int> done{0}, failed{0};
  std::vector<quic::Connection> dialed(static_cast<std::size_t>(burst));
  for (int i = 0; i < burst; ++i) {
    asio::co_spawn(client_pool.io, dial_into(dialer, server.ep, {addr}, dialed[static_cast<std::size_t>(i)], failed, done),
                   asio::detached);
  }
  while (done.load() < burst && Clock::now() - t0 < 30s) std::this_thread::sleep_for(1ms);
  const auto t1 = Clock::now();
  std::this_thread::sleep_for(200ms);
  stop = true;
  (void)writing.wait_for(5s);
  std::vector<std::pair<Clock::time_point, std::size_t>> arrivals;
  {
    std::lock_guard lock(server.mu);
    arrivals = server.arrivals;
  }
  const auto before = window(arrivals, t0 - 1s, t0);
  const auto during = window(arrivals, t0, t1);
  std::printf("burst %d dials: accepted in %7.1f ms (%d failed); transfer before %7.1f MB/s, largest stall %6.2f ms;"
              " during %7.1f MB/s, largest stall %6.2f ms\n",
              burst, ms(t1 - t0), failed.load(), before.mbs, before.stall_ms, during.mbs, during.stall_ms);
  std::fflush(stdout);
  c->close(0, "");
  for (auto& d : dialed) {
    if (d) d.close(0, "");
  }
  dialed.clear();
  mover.close();
  dialer.close();
}

// Sequential dials through a link of 20 ms each way; with `pressure`, other
// attempts through a link that loses everything toward them hold 300
// handshakes meanwhile, more than the share past which a Retry goes first.
std::vector<double> relayed_dials(bool pressure, int n) {
  Setup b;
  auto& [server_pool, client_pool, server, addr] = b;
  auto client = endpoint(client_pool.io);
  auto holders = endpoint(client_pool.io);
  vyr::testing::DelayRelay link(addr, 20ms);
  std::optional<vyr::testing::DelayRelay> dead;
  std::vector<quic::Connection> unused(300);
  std::atomic<int> failed{0}, done{0};
  if (pressure) {
    dead.emplace(addr, 0ms);
    dead->drop_for(vyr::testing::Toward::Dialer, 120s);
    for (int i = 0; i < 300; ++i) {
      asio::co_spawn(client_pool.io, dial_into(holders, server.ep, {dead->address()}, unused[static_cast<std::size_t>(i)], failed, done),
                     asio::detached);
    }
    std::this_thread::sleep_for(1s);
  }
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    auto r = asio::co_spawn(client_pool.io, client.connect(server.ep.id(), {link.address()}, kAlpn), asio::use_future)
                 .get();
    if (!r) {
      std::fprintf(stderr, "relayed dial: %s\n", r.error().message.c_str());
      continue;
    }
    out.push_back(ms(Clock::now() - t0));
    r->close(0, "");
  }
  client.close();
  holders.close();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  for (int r = 0; r < rounds; ++r) burst_round(500);
  std::vector<double> plain, pressed;
  for (int r = 0; r < rounds; ++r) {
    auto p = relayed_dials(false, 20);
    auto q = relayed_dials(true, 20);
    plain.insert(plain.end(), p.begin(), p.end());
    pressed.insert(pressed.end(), q.begin(), q.end());
  }
  const double rtt = 40;
  std::printf("dial through 20 ms each way, median of %zu: %.1f ms (%.2f round trips)\n", plain.size(), median(plain),
              median(plain) / rtt);
  std::printf("the same while 300 other handshakes are held, median of %zu: %.1f ms (%.2f round trips)\n",
              pressed.size(), median(pressed), median(pressed) / rtt);
  return 0;
}
