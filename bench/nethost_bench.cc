// Net host figures on loopback, set beside quic-go's when its programs are
// there (see ../shared/bench): dial latency, CPU per handshake, admitted
// connections per second, memory per idle connection, peer-stream ingest,
// each for hosts without a subnet provider, and the same dial figures with
// providers and hooks (connect, seed-proof exchange, registration); and what
// a stream budget release costs with many readers parked.
//
//   bench-nethost_bench [quic-go-dir] [rounds]
//
// The machines are shared and noisy: the two sides run alternately, round
// after round (ours, then quic-go's), and the table gives medians over the
// rounds and their ratios.
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "bench_hosts.h"
#include "vyr/daemon/streams.h"
#include "vyr/testing/eventually.h"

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

Figures measure_ours() {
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
  f["release0"] = release_ns(0, 0);
  f["release10k"] = release_ns(100, 100);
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

double median_of(const std::vector<Figures>& runs, const std::string& key) {
  std::vector<double> v;
  for (const auto& r : runs) {
    if (auto it = r.find(key); it != r.end()) v.push_back(it->second);
  }
  return percentile(v, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string go_dir = argc > 1 ? argv[1] : "";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::vector<Figures> ours, theirs;
  for (int r = 0; r < rounds; ++r) {
    ours.push_back(measure_ours());
    if (!go_dir.empty()) {
      if (auto g = measure_quicgo(go_dir)) {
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
      {"seed-proof dial latency, median", "proven", "ms", Base::PlainDial, nullptr, "<= 1.5x plain dial"},
      {"seed-proof dial latency, 99th percentile", "proven99", "ms", Base::None, nullptr, ""},
      {"seed-proof admitted connections/s", "proven_rate", "/s", Base::QuicGo, "rate", ">= 2x quic-go"},
      {"stream budget release, no reader parked", "release0", "ns", Base::None, nullptr, ""},
      {"the same, 10,000 readers parked", "release10k", "ns", Base::IdleRelease, nullptr, "<= 10x none parked"},
  };
  std::printf("%d round(s)%s; medians\n", rounds, theirs.empty() ? ", quic-go not run" : ", alternating with quic-go");
  std::printf("%-44s %12s %10s %7s  %s\n", "figure", "vyr-core", "quic-go", "ratio", "target");
  for (const auto& row : rows) {
    const double o = median_of(ours, row.key);
    std::optional<double> g;
    if (row.go_key && !theirs.empty()) g = median_of(theirs, row.go_key);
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
