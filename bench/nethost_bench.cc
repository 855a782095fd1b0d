// Net host figures on loopback, between hosts without a subnet provider:
// dial latency, admitted connections per second, memory per idle connection.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vyr/daemon/nethost.h"

using namespace vyr;
using Clock = std::chrono::steady_clock;

namespace {

std::unique_ptr<nethost::NetHost> host() {
  auto h = nethost::NetHost::start(nethost::NetHostConfig{endpoint::RelayPolicy::disabled(),
                                                          identity::NodeIdentity::generate(), std::nullopt,
                                                          endpoint::BindMode::loopback(), true});
  if (!h) {
    std::fprintf(stderr, "start: %s\n", h.error().message.c_str());
    std::exit(1);
  }
  return std::move(*h);
}

// Resident size after the allocator returned what it holds free, so that
// handshake garbage does not count as connection state.
long rss_kib() {
  malloc_trim(0);
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

void wait_count(const nethost::NetHost& h, std::size_t n) {
  for (int i = 0; i < 2000 && h.connection_count() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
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
    for (int i = 0; i < 20; ++i) (void)a->dial(addr);  // warm-up
    wait_count(*b, 20);
    long rss0 = rss_kib();
    std::vector<double> ms;
    for (int i = 0; i < kDials; ++i) {
      auto t0 = Clock::now();
      auto r = a->dial(addr);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!r) std::fprintf(stderr, "dial: %s\n", r.error().message.c_str());
    }
    wait_count(*b, kDials + 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long rss1 = rss_kib();
    median_ms = percentile(ms, 0.5);
    p99_ms = percentile(ms, 0.99);
    // Both ends of every connection live in this process.
    per_conn_kib = static_cast<double>(rss1 - rss0) / kDials / 2.0;
  }

  // Eight threads dialing one host at once.
  double per_sec = 0;
  {
    auto a = host();
    auto b = host();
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
    per_sec = (kThreads * kEach - failed.load()) / secs;
    if (failed) std::fprintf(stderr, "%d dials failed\n", failed.load());
  }

  std::printf("%-48s %12s %10s\n", "figure", "value", "target");
  std::printf("%-48s %9.3f ms %10s\n", "dial latency, median (1000 sequential)", median_ms, "<= 1 ms");
  std::printf("%-48s %9.3f ms %10s\n", "dial latency, 99th percentile", p99_ms, "");
  std::printf("%-48s %9.0f /s %10s\n", "admitted connections/s (8 dialing threads)", per_sec, ">= 2000");
  std::printf("%-48s %8.1f KiB %10s\n", "resident memory per idle connection end", per_conn_kib, "<= 64 KiB");
  return 0;
}
