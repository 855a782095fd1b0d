// Net host figures on loopback: dial latency, admitted connections per
// second and memory per idle connection between hosts without a subnet
// provider; the same dial figures with providers and hooks (connect,
// seed-proof exchange, registration); and the wall time of a re-seed across
// a rotation.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_hosts.h"

using namespace vyr;
using Clock = std::chrono::steady_clock;

namespace {

std::unique_ptr<nethost::NetHost> host(std::optional<nethost::SubnetProvider> provider = std::nullopt) {
  auto h = nethost::NetHost::start(nethost::NetHostConfig{endpoint::RelayPolicy::disabled(),
                                                          identity::NodeIdentity::generate(), std::move(provider),
                                                          endpoint::BindMode::loopback(), true});
  if (!h) {
    std::fprintf(stderr, "start: %s\n", h.error().message.c_str());
    std::exit(1);
  }
  return std::move(*h);
}

// Resident size after the allocator returned what it holds free, so that
// handshake garbage does not count as connection state.
using bench::rss_kib;

void wait_count(const nethost::NetHost& h, std::size_t n) {
  for (int i = 0; i < 2000 && h.connection_count() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

nethost::SubnetProvider provider_of(std::vector<nethost::SubnetSeed> subnets) {
  return std::make_shared<const std::function<std::vector<nethost::SubnetSeed>()>>(
      [subnets = std::move(subnets)] { return subnets; });
}

// Hooks as an embedding program would install them; adoptions are counted.
nethost::NetHooks counting_hooks(std::shared_ptr<std::atomic<int>> adopted) {
  nethost::NetHooks h;
  h.snapshot = std::make_shared<const nethost::NetHooks::Snapshot>(
      [](const nethost::SubnetSet&, const json::Value&) { return seedproofx::RosterLists{}; });
  h.merge = std::make_shared<const nethost::NetHooks::Merge>(
      [](std::vector<roster::RosterEntry>, std::vector<roster::Tombstone>) {});
  h.is_revoked = std::make_shared<const nethost::NetHooks::IsRevoked>(
      [](const std::string&, const std::string&) -> std::optional<bool> { return false; });
  h.on_adopt = std::make_shared<const nethost::NetHooks::OnAdopt>(
      [adopted](const std::string&, ByteView, std::uint64_t) {
        ++*adopted;
        return true;
      });
  return h;
}

void warm_up(nethost::NetHost& a, const endpoint::EndpointAddr& addr) {
  for (int i = 0; i < 20; ++i) (void)a.dial(addr);
}

// Latencies of 1000 sequential dials from a to b.
std::vector<double> sequential_dials(nethost::NetHost& a, const endpoint::EndpointAddr& addr) {
  std::vector<double> ms;
  for (int i = 0; i < 1000; ++i) {
    auto t0 = Clock::now();
    auto r = a.dial(addr);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!r) std::fprintf(stderr, "dial: %s\n", r.error().message.c_str());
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
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed) std::fprintf(stderr, "%d dials failed\n", failed.load());
  return (kThreads * kEach - failed.load()) / secs;
}

// Start a rotated and an offline host, dial, wait until the offliner adopted
// the current seed and the rotator registered the connection.
double benign_reseed_ms() {
  auto t0 = Clock::now();
  const Bytes seed1(20, 0x11), seed2(20, 0x22);
  auto a = host(provider_of({{"home", seed2, std::pair{seed1, 1ull}, 2}}));
  auto b = host(provider_of({{"home", seed1, std::nullopt, 1}}));
  auto adopted_a = std::make_shared<std::atomic<int>>(0);
  auto adopted_b = std::make_shared<std::atomic<int>>(0);
  a->set_hooks(counting_hooks(adopted_a));
  b->set_hooks(counting_hooks(adopted_b));
  if (!b->dial(a->endpoint_addr())) std::fprintf(stderr, "benign dial failed\n");
  for (int i = 0; i < 2000 && (*adopted_b == 0 || a->connection_count() != 1); ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  b.reset();
  a.reset();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  constexpr int kDials = 1000;
  // Sequential dials: connect, handshake and registration on the dialer.
  double median_ms = 0, p99_ms = 0, per_conn_kib = 0;
  {
    auto a = host();
    auto b = host();
    auto addr = b->endpoint_addr();
    warm_up(*a, addr);
    wait_count(*b, 20);
    long rss0 = rss_kib();
    std::vector<double> ms = sequential_dials(*a, addr);
    wait_count(*b, kDials + 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long rss1 = rss_kib();
    median_ms = percentile(ms, 0.5);
    p99_ms = percentile(ms, 0.99);
    // Both ends of every connection live in this process.
    per_conn_kib = static_cast<double>(rss1 - rss0) / kDials / 2.0;
  }
  // Eight threads dialing one host at once.
  const double per_sec = parallel_rate([] { return host(); });

  const Bytes seed(20, 0x42);
  auto hooked = [&] {
    auto h = host(provider_of({{"home", seed, std::nullopt, 1}}));
    h->set_hooks(counting_hooks(std::make_shared<std::atomic<int>>(0)));
    return h;
  };
  std::vector<double> proven_ms;
  {
    auto a = hooked();
    auto b = hooked();
    auto addr = b->endpoint_addr();
    warm_up(*a, addr);
    proven_ms = sequential_dials(*a, addr);
  }
  const double proven_per_sec = parallel_rate(hooked);
  std::vector<double> benign;
  for (int i = 0; i < 20; ++i) benign.push_back(benign_reseed_ms());

  std::printf("%-48s %12s %10s\n", "figure", "value", "target");
  std::printf("%-48s %9.3f ms %10s\n", "dial latency, median (1000 sequential)", median_ms, "<= 1 ms");
  std::printf("%-48s %9.3f ms %10s\n", "dial latency, 99th percentile", p99_ms, "");
  std::printf("%-48s %9.0f /s %10s\n", "admitted connections/s (8 dialing threads)", per_sec, ">= 2000");
  std::printf("%-48s %8.1f KiB %10s\n", "resident memory per idle connection end", per_conn_kib, "<= 64 KiB");
  std::printf("%-48s %9.3f ms %10s\n", "seed-proof dial latency, median (1000 sequential)", percentile(proven_ms, 0.5),
              "<= 1.5 ms");
  std::printf("%-48s %9.3f ms %10s\n", "seed-proof dial latency, 99th percentile", percentile(proven_ms, 0.99), "");
  std::printf("%-48s %9.0f /s %10s\n", "seed-proof admitted connections/s (8 threads)", proven_per_sec, ">= 1500");
  std::printf("%-48s %9.3f ms %10s\n", "benign re-seed scenario wall time, median of 20", percentile(benign, 0.5),
              "");
  return 0;
}
