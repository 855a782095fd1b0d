// Net host figures on loopback, set beside quic-go's when its programs are
// there (see ../shared/bench): dial latency, CPU per handshake, admitted
// connections per second, memory per idle connection, peer-stream ingest,
// each for hosts without a subnet provider, and the same dial figures with
// providers and hooks (connect, seed-proof exchange, registration); and what
// a stream budget release costs with many readers parked; the datagrams a
// QUIC stream of 16 MiB each way takes and the largest of them; and fresh
// QUIC dials over links that lose 30 % each way.
//
//   bench-nethost_bench [--handshake-loss | --relayed-dials | --long-rtt] [quic-go-dir] [rounds]
//
// With --handshake-loss only the lossy dials run, pooled over the rounds:
// ours, and where quic-go's quicbench has the modes, quic-go dialing quic-go
// over the same kind of link (`quicbench 2 hsloss ROUND`) and ours dialing a
// quic-go server (`quicbench 2 serve`). In the full table the lossy rows
// are compared with quic-go's only when its quicbench has the hsloss mode,
// and the datagram rows only when it has the dgrams mode. Those modes
// are in quicbench-modes.diff beside this file (to apply in ../shared/bench
// with `patch -p1`, then build it as its README says).
// With --relayed-dials only the dials through a delaying relay run, each
// round printed.
//
// With --long-rtt only the long-RTT transfer runs (about 10 s a round): a
// dial through a relay that holds every datagram 750 ms each way, then one
// stream that carries 1 MiB each way at once, in each role beside quic-go
// dialing quic-go (`quicbench 2 longrtt`, also in the diff).
//
// The machines are shared and noisy: the two sides run alternately, round
// after round (ours, then quic-go's), and the table gives medians over the
// rounds and their ratios.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "bench_hosts.h"
#include "vyr/base/crypto.h"
#include "vyr/daemon/streams.h"
#include "vyr/quic/quic.h"
#include "vyr/testing/eventually.h"
#include "vyr/testing/relay.h"

using namespace vyr;
using Clock = std::chrono::steady_clock;

namespace {

using Figures = std::map<std::string, double>;

using bench::loopback_host;
using bench::rss_kib;

double cpu_secs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

bool wait_count(const nethost::NetHost& h, std::size_t n) {
  return vyr::testing::eventually([&] { return h.connection_count() >= n; }, std::chrono::seconds(20));
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

nethost::SubnetProvider provider_of(std::vector<nethost::SubnetSeed> subnets) {
  return nethost::SubnetProvider([subnets = std::move(subnets)] { return subnets; });
}

// Hooks as an embedding program would install them.
nethost::NetHooks quiet_hooks() {
  nethost::NetHooks h;
  h.snapshot = std::make_shared<const nethost::NetHooks::Snapshot>(
      [](const nethost::SubnetSet&, const json::Value&) { return seedproofx::RosterLists{}; });
  h.merge = std::make_shared<const nethost::NetHooks::Merge>(
      [](std::vector<roster::RosterEntry>, std::vector<roster::Tombstone>) {});
  h.is_revoked = std::make_shared<const nethost::NetHooks::IsRevoked>(
      [](const std::string&, const std::string&) -> std::optional<bool> { return false; });
  h.on_adopt = std::make_shared<const nethost::NetHooks::OnAdopt>(
      [](const std::string&, ByteView, std::uint64_t) { return true; });
  return h;
}

std::unique_ptr<nethost::NetHost> hooked_host() {
  auto h = loopback_host(provider_of({{"home", Bytes(20, 0x42), std::nullopt, 1}}));
  h->set_hooks(quiet_hooks());
  return h;
}

quic::Connection registered(const nethost::NetHost& h, std::uint64_t id) {
  return nethost::HostAccess::connection(h, id);
}

// Latencies of sequential dials from a to b, in ms; with `close`, each
// connection is closed right after its dial.
std::vector<double> sequential_dials(nethost::NetHost& a, const endpoint::EndpointAddr& addr, int n, bool close) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto r = a.dial(addr);
    ms.push_back(ms_since(t0));
    if (!r) {
      std::fprintf(stderr, "dial: %s\n", r.error().message.c_str());
      continue;
    }
    if (close) registered(a, r->first).close(0, "");
  }
  return ms;
}

// Net host dials through a relay that holds each datagram kRelayedOneWay in
// each direction, in round trips: the median over kRelayedDials sequential
// dials, each connection closed after it: hosts with a subnet provider,
// without hooks and with them. The exchange needs 3 round trips without
// hooks and 5 with them (the handshake included); what goes beyond is
// waiting.
constexpr std::chrono::milliseconds kRelayedOneWay{20};
constexpr int kRelayedDials = 20;

double relayed_dial_rtts(const std::function<std::unique_ptr<nethost::NetHost>()>& make) {
  auto a = make();
  auto b = make();
  std::optional<quic::SocketAddr> v4;
  for (const auto& s : b->endpoint_addr().ip_addrs()) {
    if (s.address().is_v4()) v4 = s;
  }
  if (!v4) {
    std::fprintf(stderr, "relayed dials: the host has no IPv4 address\n");
    return 0;
  }
  vyr::testing::DelayRelay relay(*v4, kRelayedOneWay);
  endpoint::EndpointAddr addr(b->endpoint_addr().id());
  addr.add(relay.address());
  (void)sequential_dials(*a, addr, 2, true);
  auto ms = sequential_dials(*a, addr, kRelayedDials, true);
  return percentile(ms, 0.5) / (2.0 * static_cast<double>(kRelayedOneWay.count()));
}

void put_relayed_dials(Figures& f) {
  f["relayed"] = relayed_dial_rtts([] { return loopback_host(provider_of({{"home", Bytes(20, 0x42), std::nullopt, 1}})); });
  f["relayed_hooked"] = relayed_dial_rtts(hooked_host);
}

// Connections per second that b admits while 8 threads of a dial it.
double parallel_rate(const std::function<std::unique_ptr<nethost::NetHost>()>& make) {
  auto a = make();
  auto b = make();
  auto addr = b->endpoint_addr();
  constexpr int kThreads = 8, kEach = 250;
  std::atomic<int> failed{0};
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (!a->dial(addr)) ++failed;
      }
    });
  }
  for (auto& t : ts) t.join();
  wait_count(*b, kThreads * kEach - static_cast<std::size_t>(failed.load()));
  double secs = ms_since(t0) / 1000;
  if (failed) std::fprintf(stderr, "%d dials failed\n", failed.load());
  return (kThreads * kEach - failed.load()) / secs;
}

asio::awaitable<void> send_stream(quic::Connection conn, const Bytes& block, std::size_t total) {
  auto s = co_await conn.open_bi();
  if (!s) co_return;
  for (std::size_t sent = 0; sent < total; sent += block.size()) {
    if (!co_await s->send.write_all(block)) co_return;
  }
  (void)co_await s->send.finish();
}

// MB/s of peer-opened streams into the receiving host's buffers: one sender
// host per stream, each on a connection of its own, 256 MiB each.
double ingest_mbs(int streams) {
  constexpr std::size_t kStreamBytes = 256u << 20;
  auto receiver = loopback_host();
  std::vector<std::unique_ptr<nethost::NetHost>> senders;
  std::vector<quic::Connection> conns;
  for (int i = 0; i < streams; ++i) {
    senders.push_back(loopback_host());
    auto r = senders.back()->dial(receiver->endpoint_addr());
    if (!r) return 0;
    conns.push_back(registered(*senders.back(), r->first));
  }
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < streams; ++i) threads.emplace_back([&] { io.run(); });
  const Bytes block(1 << 20, 0x5a);
  auto t0 = Clock::now();
  std::vector<std::future<void>> sends;
  for (int i = 0; i < streams; ++i) {
    sends.push_back(asio::co_spawn(io, send_stream(conns[i], block, kStreamBytes), asio::use_future));
  }
  // The benchmark is the host's consumer: it takes the chunks, and ended
  // streams leave the registry.
  bench::take_until_ended(*receiver, static_cast<std::size_t>(streams));
  for (auto& f : sends) f.get();
  double secs = ms_since(t0) / 1000;
  work.reset();
  for (auto& t : threads) t.join();
  return static_cast<double>(streams * kStreamBytes) / secs / 1e6;
}

// KiB of resident memory per idle connection end, both ends in this
// process.
double idle_kib(const std::function<std::unique_ptr<nethost::NetHost>()>& make, int dials) {
  auto a = make();
  auto b = make();
  auto addr = b->endpoint_addr();
  (void)sequential_dials(*a, addr, 20, false);
  wait_count(*b, 20);
  long rss0 = rss_kib();
  (void)sequential_dials(*a, addr, dials, false);
  wait_count(*b, static_cast<std::size_t>(dials) + 20);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return static_cast<double>(rss_kib() - rss0) / dials / 2.0;
}

// ns per budget release that frees less than a chunk on a full host, with
// `conns` x `each` readers parked: what any consumer's take costs while
// peers keep streams from draining.
double release_ns(int conns, int each) {
  constexpr std::size_t kHost = 1u << 20, kRounds = 20000;
  asio::io_context io;  // never run: the parked readers are only their notifiers
  auto budget = std::make_shared<nethost::StreamBudget>(nethost::StreamLimits{SIZE_MAX, kHost, 128, 0});
  auto full = budget->open(0);
  full->charge(kHost + nethost::kChunkWorth + kRounds);  // full throughout the rounds
  std::vector<std::shared_ptr<nethost::ConnBudget>> parked_conns;
  std::vector<std::shared_ptr<Notifier>> readers;
  for (int c = 0; c < conns; ++c) {
    parked_conns.push_back(budget->open(static_cast<std::uint64_t>(c) + 1));
    for (int i = 0; i < each; ++i) {
      readers.push_back(std::make_shared<Notifier>(io.get_executor()));
      if (!parked_conns.back()->park_reader(readers.back())) std::fprintf(stderr, "a reader did not park\n");
    }
  }
  auto t0 = Clock::now();
  for (std::size_t i = 0; i < kRounds; ++i) full->release(1);
  return ms_since(t0) * 1e6 / kRounds;
}

// Fresh dials at the QUIC layer over lossy links: kLossyDials of them,
// kLossyAtOnce at a time, each through a relay of its own that loses 30 %
// each way and holds each datagram 5 ms. Gives each dial's latency in ms
// (a failed one counts as 60 s). The links' seeds depend on the round only,
// so that two builds see the same links.
constexpr int kLossyDials = 50, kLossyAtOnce = 10;

// A server of another stack to dial instead of one of ours.
struct LossyTarget {
  quic::SocketAddr addr;
  quic::Key32 id;
  std::string alpn;
};

constexpr std::string_view kBenchAlpn = "bench/1";

// A QUIC endpoint on 127.0.0.1 with ALPN kBenchAlpn.
quic::Endpoint bench_endpoint(asio::io_context& io) { return bench::loopback_endpoint(io, std::string(kBenchAlpn)); }

// A server and a client endpoint on two threads, for the QUIC-layer rows.
struct QuicPair {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  quic::Endpoint server = bench_endpoint(io);
  quic::Endpoint client = bench_endpoint(io);
  QuicPair() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~QuicPair() {
    client.close();
    server.close();
    work.reset();
    for (auto& t : threads) t.join();
  }
};

std::vector<double> lossy_dials(int round, const std::optional<LossyTarget>& target = std::nullopt) {
  using namespace std::chrono_literals;
  QuicPair pair;
  auto& io = pair.io;
  auto& server = pair.server;
  auto& client = pair.client;
  const auto server_addr = target ? target->addr : server.local_addrs().at(0);
  const auto server_id = target ? target->id : server.id();
  const std::string alpn = target ? target->alpn : std::string(kBenchAlpn);
  // The server takes every attempt in and lets the connection go once the
  // handshake is done (the dialer closes first anyway).
  asio::co_spawn(
      io,
      [](quic::Endpoint ep) -> asio::awaitable<void> {
        while (auto in = co_await ep.accept()) {
          asio::co_spawn(
              co_await asio::this_coro::executor,
              [](quic::Incoming in) -> asio::awaitable<void> { (void)co_await in.accept(); }(std::move(*in)),
              asio::detached);
        }
      }(server),
      asio::detached);
  std::vector<double> ms(kLossyDials);
  std::atomic<int> next{0};
  std::vector<std::thread> dialers;
  for (int t = 0; t < kLossyAtOnce; ++t) {
    dialers.emplace_back([&] {
      for (int i; (i = next++) < kLossyDials;) {
        vyr::testing::LinkShape shape{{5ms, 0.30}, {5ms, 0.30}, static_cast<std::uint64_t>(round * 1000 + i + 1)};
        vyr::testing::DelayRelay relay(server_addr, shape);
        auto t0 = Clock::now();
        auto r = asio::co_spawn(io, client.connect(server_id, {relay.address()}, alpn), asio::use_future).get();
        ms[static_cast<std::size_t>(i)] = r ? ms_since(t0) : 60'000;
        if (!r) {
          std::fprintf(stderr, "lossy dial: %s\n", r.error().message.c_str());
          continue;
        }
        r->close(0, "");
      }
    });
  }
  for (auto& t : dialers) t.join();
  return ms;
}

// The datagrams of one stream that carries kCountedBytes each way at the
// QUIC layer (the dialer's bytes first, then the acceptor's answer), through
// a relay that neither delays nor loses: per MiB in each direction, and the
// largest either way.
constexpr std::size_t kCountedBytes = 16u << 20;

asio::awaitable<std::size_t> drain(quic::RecvStream s) {
  std::size_t n = 0;
  while (auto c = co_await s.read_chunk(1 << 20)) {
    if (!*c) break;
    n += (*c)->size();
  }
  co_return n;
}

asio::awaitable<bool> write_counted(quic::SendStream& s, const Bytes& block) {
  for (std::size_t sent = 0; sent < kCountedBytes; sent += block.size()) {
    if (!co_await s.write_all(block)) co_return false;
  }
  co_return static_cast<bool>(co_await s.finish());
}

asio::awaitable<std::size_t> echo_once(quic::Endpoint ep, const Bytes& block) {
  auto in = co_await ep.accept();
  if (!in) co_return 0;
  auto conn = co_await in->accept();
  if (!conn) co_return 0;
  auto s = co_await conn->accept_bi();
  if (!s) co_return 0;
  const std::size_t got = co_await drain(std::move(s->recv));
  if (!co_await write_counted(s->send, block)) co_return 0;
  co_return got;
}

asio::awaitable<std::size_t> send_and_drain(quic::Endpoint client, quic::Key32 id, std::vector<quic::SocketAddr> to,
                                            const Bytes& block) {
  auto conn = co_await client.connect(id, std::move(to), std::string(kBenchAlpn));
  if (!conn) co_return 0;
  auto s = co_await conn->open_bi();
  if (!s || !co_await write_counted(s->send, block)) co_return 0;
  const std::size_t got = co_await drain(std::move(s->recv));
  conn->close(0, {});
  co_return got;
}

void put_datagrams(Figures& f) {
  QuicPair pair;
  const Bytes block(1 << 20, 0x5a);
  vyr::testing::DelayRelay relay(pair.server.local_addrs().at(0), std::chrono::milliseconds(0));
  auto echoed = asio::co_spawn(pair.io, echo_once(pair.server, block), asio::use_future);
  auto back = asio::co_spawn(pair.io, send_and_drain(pair.client, pair.server.id(), {relay.address()}, block),
                             asio::use_future);
  const std::size_t there = echoed.get(), here = back.get();
  if (there != kCountedBytes || here != kCountedBytes) {
    std::fprintf(stderr, "counted stream: %zu bytes arrived, %zu came back\n", there, here);
    return;
  }
  const auto up = relay.count(vyr::testing::Toward::Server), down = relay.count(vyr::testing::Toward::Dialer);
  const double mib = static_cast<double>(kCountedBytes >> 20);
  f["dgram_up"] = static_cast<double>(up.datagrams) / mib;
  f["dgram_down"] = static_cast<double>(down.datagrams) / mib;
  f["dgram_largest"] = static_cast<double>(std::max(up.largest, down.largest));
}

void put_lossy(Figures& f, const std::vector<double>& ms) {
  f["hsloss"] = percentile(ms, 0.5);
  f["hsloss90"] = percentile(ms, 0.9);
  f["hsloss1s"] = static_cast<double>(std::count_if(ms.begin(), ms.end(), [](double v) { return v > 1000; }));
}

Figures measure_ours(int round) {
  Figures f;
  constexpr int kDials = 1000;
  {
    // Sequential dials, each connection closed after it: latency and the
    // CPU of both ends per handshake.
    auto a = loopback_host();
    auto b = loopback_host();
    auto addr = b->endpoint_addr();
    (void)sequential_dials(*a, addr, 20, true);
    double cpu0 = cpu_secs();
    auto ms = sequential_dials(*a, addr, kDials, true);
    f["cpu"] = (cpu_secs() - cpu0) * 1e3 / kDials;
    f["dial"] = percentile(ms, 0.5);
    f["dial99"] = percentile(ms, 0.99);
  }
  f["mem"] = idle_kib([] { return loopback_host(); }, kDials);
  f["mem_proven"] = idle_kib(hooked_host, kDials);
  f["rate"] = parallel_rate([] { return loopback_host(); });
  {
    auto a = hooked_host();
    auto b = hooked_host();
    auto addr = b->endpoint_addr();
    (void)sequential_dials(*a, addr, 20, true);
    auto ms = sequential_dials(*a, addr, kDials, true);
    f["proven"] = percentile(ms, 0.5);
    f["proven99"] = percentile(ms, 0.99);
  }
  f["proven_rate"] = parallel_rate(hooked_host);
  f["stream"] = ingest_mbs(1);
  f["four"] = ingest_mbs(4);
  put_datagrams(f);
  f["release0"] = release_ns(0, 0);
  f["release10k"] = release_ns(100, 100);
  put_lossy(f, lossy_dials(round));
  put_relayed_dials(f);
  return f;
}

// Runs a program and gives what it printed.
std::optional<std::string> output_of(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  return ::pclose(p) == 0 ? std::optional(out) : std::nullopt;
}

// A number the pattern's group catches; a Go duration ("1.234ms",
// "987.6µs", "1.2s") is given in ms.
std::optional<double> find(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) return std::nullopt;
  const std::string d = m[1].str();
  double v = std::stod(d);
  if (d.find("µs") != std::string::npos) return v / 1e3;
  if (d.find("ms") != std::string::npos) return v;
  if (d.find("ns") != std::string::npos) return v / 1e6;
  if (d.back() == 's') return v * 1e3;
  return v;
}

std::optional<Figures> measure_quicgo(const std::string& dir) {
  auto bench = output_of(dir + "/quicbench 2");
  auto mem = output_of(dir + "/quicmem -procs 2 -dials 1000 -idle 1000");
  if (!bench || !mem) return std::nullopt;
  const std::pair<const char*, std::optional<double>> found[] = {
      {"dial", find(*bench, R"(median (\S+)\s+p99)")},
      {"dial99", find(*bench, R"(p99 (\S+))")},
      {"rate", find(*bench, R"(8 dialers\s+(\S+))")},
      {"stream", find(*bench, R"(ingest\s+(\S+) MB/s)")},
      {"cpu", find(*mem, R"(both ends\) (\S+) ms)")},
      {"mem", find(*mem, R"(per connection end (\S+) KiB)")},
  };
  Figures f;
  for (const auto& [key, value] : found) {
    if (!value) return std::nullopt;
    f[key] = *value;
  }
  return f;
}

// quic-go's figures for the counted stream, when its quicbench has the mode:
// it prints "dgrams toward-server N bytes B largest L toward-dialer N bytes B
// largest L" for the same 16 MiB each way.
void put_quicgo_datagrams(Figures& f, const std::string& dir) {
  auto out = output_of(dir + "/quicbench 2 dgrams 2>/dev/null");
  if (!out) return;
  std::smatch m;
  const std::regex line(R"(toward-server (\d+) bytes \d+ largest (\d+) toward-dialer (\d+) bytes \d+ largest (\d+))");
  if (!std::regex_search(*out, m, line)) return;
  const double mib = static_cast<double>(kCountedBytes >> 20);
  f["dgram_up"] = std::stod(m[1].str()) / mib;
  f["dgram_down"] = std::stod(m[3].str()) / mib;
  f["dgram_largest"] = std::max(std::stod(m[2].str()), std::stod(m[4].str()));
}

// The numbers that follow `label` in a program's output, if any.
std::optional<std::vector<double>> numbers_after(const std::optional<std::string>& out, const std::string& label) {
  if (!out) return std::nullopt;
  auto at = out->find(label);
  if (at == std::string::npos) return std::nullopt;
  std::vector<double> v;
  const char* p = out->c_str() + at + label.size();
  char* end = nullptr;
  for (double x; (x = std::strtod(p, &end)), end != p; p = end) v.push_back(x);
  if (v.empty()) return std::nullopt;
  return v;
}

// quic-go's lossy dials of this round, when its quicbench has the mode: it
// prints "hsloss ms" and each dial's latency.
std::optional<std::vector<double>> quicgo_lossy(const std::string& dir, int round) {
  return numbers_after(output_of(dir + "/quicbench 2 hsloss " + std::to_string(round) + " 2>/dev/null"), "hsloss ms");
}

void print_lossy(const char* who, const std::vector<double>& ms) {
  const auto over = std::count_if(ms.begin(), ms.end(), [](double v) { return v > 1000; });
  std::printf("%-8s %4zu dials  median %8.1f ms  p90 %8.1f ms  slowest %8.1f ms  over 1 s %3td\n", who, ms.size(),
              percentile(ms, 0.5), percentile(ms, 0.9), percentile(ms, 1.0), over);
}

// A quic-go server (`quicbench 2 serve`, or another mode that serves, which
// prints its address and key) that runs until this goes.
class QuicGoServer {
 public:
  explicit QuicGoServer(const std::string& dir, const std::string& mode = "serve") {
    char name[] = "/tmp/quicbench-serve-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0) return;
    ::close(fd);
    out_ = name;
    pipe_ = ::popen((dir + "/quicbench 2 " + mode + " > " + out_).c_str(), "w");  // ends when its input closes
    std::smatch m;
    const std::regex line(R"(serve (\S+):(\d+) ([0-9a-f]{64}))");
    for (int i = 0; pipe_ && i < 100 && !target_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::ifstream f(out_);
      std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      if (!std::regex_search(text, m, line)) continue;
      LossyTarget t;
      t.addr = quic::SocketAddr(asio::ip::make_address(m[1].str()), static_cast<unsigned short>(std::stoi(m[2].str())));
      const std::string hex = m[3].str();
      for (std::size_t k = 0; k < t.id.size(); ++k) t.id[k] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * k, 2), nullptr, 16));
      t.alpn = "vyr-core/net/0";
      target_ = t;
    }
  }
  ~QuicGoServer() {
    if (pipe_) ::pclose(pipe_);
    if (!out_.empty()) ::unlink(out_.c_str());
  }
  const std::optional<LossyTarget>& target() const { return target_; }

 private:
  std::string out_;
  FILE* pipe_ = nullptr;
  std::optional<LossyTarget> target_;
};

// Only the lossy dials, pooled over the rounds; with quic-go's programs,
// alternating round by round with quic-go dialing quic-go and with ours
// dialing a quic-go server.
int run_lossy_only(const std::string& go_dir, int rounds) {
  std::vector<double> ours, theirs, mixed;
  std::optional<QuicGoServer> go_server;
  if (!go_dir.empty()) go_server.emplace(go_dir);
  for (int r = 0; r < rounds; ++r) {
    auto o = lossy_dials(r);
    print_lossy("vyr", o);
    ours.insert(ours.end(), o.begin(), o.end());
    if (go_dir.empty()) continue;
    if (go_server->target()) {
      auto x = lossy_dials(r, go_server->target());
      print_lossy("vyr->qgo", x);
      mixed.insert(mixed.end(), x.begin(), x.end());
    }
    if (auto g = quicgo_lossy(go_dir, r)) {
      print_lossy("quic-go", *g);
      theirs.insert(theirs.end(), g->begin(), g->end());
    } else {
      std::fprintf(stderr, "quicbench in %s has no hsloss mode\n", go_dir.c_str());
    }
  }
  std::printf("handshakes over 30 %% loss each way, 5 ms each way, %d at a time; %d round(s) pooled\n", kLossyAtOnce,
              rounds);
  print_lossy("vyr", ours);
  if (!mixed.empty()) print_lossy("vyr->qgo", mixed);
  if (!theirs.empty()) {
    print_lossy("quic-go", theirs);
    auto over = [](const std::vector<double>& v) {
      return static_cast<double>(std::count_if(v.begin(), v.end(), [](double x) { return x > 1000; }));
    };
    std::printf("vyr / quic-go  median %.2f  p90 %.2f  over 1 s %.0f / %.0f\n", percentile(ours, 0.5) / percentile(theirs, 0.5),
                percentile(ours, 0.9) / percentile(theirs, 0.9), over(ours), over(theirs));
    if (!mixed.empty()) {
      std::printf("vyr->qgo / quic-go  median %.2f  p90 %.2f  over 1 s %.0f / %.0f\n",
                  percentile(mixed, 0.5) / percentile(theirs, 0.5), percentile(mixed, 0.9) / percentile(theirs, 0.9),
                  over(mixed), over(theirs));
    }
  }
  return 0;
}

// The long-RTT transfer, as a QUIC interop runner's longrtt case: a dial
// through a relay that holds every datagram 750 ms each way (1.5 s round
// trip), then one stream that carries 1 MiB each way at once. The acceptor
// finishes its answer only once the dialer's whole 1 MiB is in, so the time,
// from the dial until the dialer has the whole answer, covers both ways.
constexpr std::size_t kLongRttBytes = 1u << 20;
constexpr auto kLongRttDelay = std::chrono::milliseconds(750);

const Bytes& long_rtt_block() {
  static const Bytes block(kLongRttBytes, 0x5a);
  return block;
}

asio::awaitable<void> answer_long_rtt(quic::Endpoint ep) {
  while (auto in = co_await ep.accept()) {
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](quic::Incoming in) -> asio::awaitable<void> {
          auto conn = co_await in.accept();
          if (!conn) co_return;
          auto s = co_await conn->accept_bi();
          if (!s || !co_await s->send.write_all(long_rtt_block())) co_return;  // taken at once: 1 MiB is the send-ahead
          const std::size_t got = co_await drain(std::move(s->recv));
          if (got != kLongRttBytes) std::fprintf(stderr, "long rtt: %zu bytes arrived\n", got);
          (void)co_await s->send.finish();
        }(std::move(*in)),
        asio::detached);
  }
}

asio::awaitable<std::size_t> dial_long_rtt(quic::Endpoint client, quic::Key32 id, std::string alpn,
                                           std::vector<quic::SocketAddr> via) {
  auto conn = co_await client.connect(id, std::move(via), std::move(alpn));
  if (!conn) co_return 0;
  auto s = co_await conn->open_bi();
  if (!s || !co_await s->send.write_all(long_rtt_block()) || !co_await s->send.finish()) co_return 0;
  const std::size_t got = co_await drain(std::move(s->recv));
  conn->close(0, {});
  co_return got;
}

// One round of ours dialing `server` through a relay of its own: seconds
// until the whole answer is in.
std::optional<double> long_rtt_round(QuicPair& pair, const LossyTarget& server) {
  vyr::testing::DelayRelay relay(server.addr, kLongRttDelay);
  const auto t0 = Clock::now();
  const std::size_t got =
      asio::co_spawn(pair.io, dial_long_rtt(pair.client, server.id, server.alpn, {relay.address()}), asio::use_future).get();
  const double secs = ms_since(t0) / 1000;
  std::this_thread::sleep_for(kLongRttDelay + std::chrono::milliseconds(100));  // the close passes the relay
  if (got != kLongRttBytes) {
    std::fprintf(stderr, "long rtt: %zu bytes came back\n", got);
    return std::nullopt;
  }
  return secs;
}

void print_long_rtt(const char* who, const std::vector<double>& s, const std::vector<double>& go) {
  if (s.empty()) return;
  std::printf("%-8s %3zu runs  median %6.2f s  max %6.2f s", who, s.size(), percentile(s, 0.5), percentile(s, 1.0));
  if (!go.empty()) {
    const double base = percentile(go, 0.5);
    std::printf("   / quic-go's median: %.2f, max %.2f", percentile(s, 0.5) / base, percentile(s, 1.0) / base);
  }
  std::printf("\n");
}

// Only the long-RTT transfer, round after round: ours to ours, and with
// quic-go's programs ours dialing a quic-go server (`quicbench 2 longrtt
// serve`), quic-go dialing ours (`quicbench 2 longrtt dial ADDR ALPN`) and
// quic-go dialing quic-go (`quicbench 2 longrtt 1`), each through a relay
// like ours.
int run_long_rtt_only(const std::string& go_dir, int rounds) {
  QuicPair pair;
  asio::co_spawn(pair.io, answer_long_rtt(pair.server), asio::detached);
  const LossyTarget ours{pair.server.local_addrs().at(0), pair.server.id(), std::string(kBenchAlpn)};
  std::optional<QuicGoServer> go_server;
  if (!go_dir.empty()) go_server.emplace(go_dir, "longrtt serve");
  std::vector<double> mine, to_go, from_go, go;
  auto add = [](std::vector<double>& to, const char* who, std::optional<double> s) {
    if (!s) return;
    std::printf("%-8s %6.2f s\n", who, *s);
    std::fflush(stdout);
    to.push_back(*s);
  };
  const std::string addr = ours.addr.address().to_string() + ":" + std::to_string(ours.addr.port());
  for (int r = 0; r < rounds; ++r) {
    add(mine, "vyr", long_rtt_round(pair, ours));
    if (go_dir.empty()) continue;
    if (go_server->target()) add(to_go, "vyr->qgo", long_rtt_round(pair, *go_server->target()));
    auto one = [&](const std::string& args) -> std::optional<double> {
      auto v = numbers_after(output_of(go_dir + "/quicbench 2 longrtt " + args + " 2>/dev/null"), "longrtt s");
      if (!v) std::fprintf(stderr, "quicbench in %s has no longrtt mode\n", go_dir.c_str());
      return v ? std::optional(v->front()) : std::nullopt;
    };
    add(from_go, "qgo->vyr", one("dial " + addr + " " + std::string(kBenchAlpn)));
    add(go, "quic-go", one("1"));
  }
  std::printf("1 MiB each way through 750 ms each way, seconds from the dial; %d round(s)\n", rounds);
  print_long_rtt("vyr", mine, go);
  print_long_rtt("vyr->qgo", to_go, go);
  print_long_rtt("qgo->vyr", from_go, go);
  print_long_rtt("quic-go", go, {});
  return 0;
}

double median_of(const std::vector<Figures>& runs, const std::string& key) {
  std::vector<double> v;
  for (const auto& r : runs) {
    if (auto it = r.find(key); it != r.end()) v.push_back(it->second);
  }
  return percentile(v, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  const bool lossy_only = argc > 1 && std::string(argv[1]) == "--handshake-loss";
  if (lossy_only) --argc, ++argv;
  const bool relayed_only = argc > 1 && std::string(argv[1]) == "--relayed-dials";
  if (relayed_only) --argc, ++argv;
  const bool long_rtt_only = argc > 1 && std::string(argv[1]) == "--long-rtt";
  if (long_rtt_only) --argc, ++argv;
  const std::string go_dir = argc > 1 ? argv[1] : "";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  if (lossy_only) return run_lossy_only(go_dir, rounds);
  if (long_rtt_only) return run_long_rtt_only(go_dir, rounds);
  if (relayed_only) {
    for (int r = 0; r < rounds; ++r) {
      Figures f;
      put_relayed_dials(f);
      std::printf("seed-proof dials through a 40 ms round trip, in round trips: without hooks %.2f  with %.2f\n",
                  f["relayed"], f["relayed_hooked"]);
    }
    return 0;
  }
  std::vector<Figures> ours, theirs;
  for (int r = 0; r < rounds; ++r) {
    ours.push_back(measure_ours(r));
    if (!go_dir.empty()) {
      if (auto g = measure_quicgo(go_dir)) {
        if (auto l = quicgo_lossy(go_dir, r)) put_lossy(*g, *l);
        put_quicgo_datagrams(*g, go_dir);
        theirs.push_back(*g);
      } else {
        std::fprintf(stderr, "quic-go programs in %s did not run\n", go_dir.c_str());
      }
    }
  }

  // Each figure against quic-go's (its key there), or against one of ours.
  enum class Base { None, QuicGo, PlainDial, OneStream, PlainMem, IdleRelease };
  struct Row {
    const char* name;
    const char* key;
    const char* unit;
    Base base;
    const char* go_key;  // the quic-go figure beside it, if any
    const char* target;
  };
  const Row rows[] = {
      {"dial latency, median (1000 sequential)", "dial", "ms", Base::QuicGo, "dial", "<= 0.8x quic-go"},
      {"dial latency, 99th percentile", "dial99", "ms", Base::QuicGo, "dial99", ""},
      {"CPU per handshake, both ends", "cpu", "ms", Base::QuicGo, "cpu", "<= 1x quic-go"},
      {"admitted connections/s (8 dialing threads)", "rate", "/s", Base::QuicGo, "rate", ">= 4x quic-go"},
      {"resident memory per idle connection end", "mem", "KiB", Base::QuicGo, "mem", "<= 0.85x quic-go"},
      {"the same after the seed-proof exchange", "mem_proven", "KiB", Base::PlainMem, nullptr, "<= plain + 4 KiB"},
      {"one peer stream into host buffers", "stream", "MB/s", Base::QuicGo, "stream", ">= 2x quic-go"},
      {"four streams on four connections", "four", "MB/s", Base::OneStream, nullptr, ">= 1.5x one stream"},
      {"datagrams per MiB toward the acceptor", "dgram_up", "", Base::QuicGo, "dgram_up", ""},
      {"the same toward the dialer (16 MiB each way)", "dgram_down", "", Base::QuicGo, "dgram_down", ""},
      {"largest datagram, either way", "dgram_largest", "B", Base::QuicGo, "dgram_largest", ""},
      {"seed-proof dial latency, median", "proven", "ms", Base::PlainDial, nullptr, "<= 1.5x plain dial"},
      {"seed-proof dial latency, 99th percentile", "proven99", "ms", Base::None, nullptr, ""},
      {"seed-proof admitted connections/s", "proven_rate", "/s", Base::QuicGo, "rate", ">= 2x quic-go"},
      {"stream budget release, no reader parked", "release0", "ns", Base::None, nullptr, ""},
      {"the same, 10,000 readers parked", "release10k", "ns", Base::IdleRelease, nullptr, "<= 10x none parked"},
      {"seed-proof dial, 40 ms round trip, median (20)", "relayed", "RTT", Base::None, nullptr, "<= 3.4 (floor 3)"},
      {"the same with hooks", "relayed_hooked", "RTT", Base::None, nullptr, "<= 5.4 (floor 5)"},
      {"dial over 30 % loss each way, median (50)", "hsloss", "ms", Base::QuicGo, "hsloss", ""},
      {"the same, 90th percentile", "hsloss90", "ms", Base::QuicGo, "hsloss90", "<= 1.5x quic-go"},
      {"the same, dials over 1 s", "hsloss1s", "", Base::QuicGo, "hsloss1s", "<= 2x quic-go"},
  };
  std::printf("%d round(s)%s; medians\n", rounds, theirs.empty() ? ", quic-go not run" : ", alternating with quic-go");
  std::printf("%-44s %12s %10s %7s  %s\n", "figure", "vyr-core", "quic-go", "ratio", "target");
  for (const auto& row : rows) {
    const double o = median_of(ours, row.key);
    std::optional<double> g;
    if (row.go_key && !theirs.empty() && theirs.front().contains(row.go_key)) g = median_of(theirs, row.go_key);
    std::optional<double> base;
    if (row.base == Base::QuicGo) base = g;
    if (row.base == Base::PlainDial) base = median_of(ours, "dial");
    if (row.base == Base::OneStream) base = median_of(ours, "stream");
    if (row.base == Base::PlainMem) base = median_of(ours, "mem");
    if (row.base == Base::IdleRelease) base = median_of(ours, "release0");
    char gbuf[32] = "", rbuf[32] = "";
    if (g) std::snprintf(gbuf, sizeof gbuf, "%.3f", *g);
    if (base && *base > 0) std::snprintf(rbuf, sizeof rbuf, "%.2f", o / *base);
    std::printf("%-44s %8.3f %-4s %10s %7s  %s\n", row.name, o, row.unit, gbuf, rbuf, row.target);
  }
  return 0;
}
