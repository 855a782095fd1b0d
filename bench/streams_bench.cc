// Throughput of peer-opened streams into their host's buffers over loopback
// QUIC, with no client sink attached and the benchmark taking the chunks out
// as a consumer would: one stream, then four streams on four connections at
// once.
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "bench_hosts.h"

namespace {

using namespace vyr;
using namespace vyr::nethost;

constexpr std::size_t kStreamBytes = 64 * 1024 * 1024;

asio::awaitable<void> send_stream(quic::Connection conn, const Bytes& block, std::size_t total) {
  auto s = co_await conn.open_bi();
  if (!s) co_return;
  for (std::size_t sent = 0; sent < total; sent += block.size())
    if (!co_await s->send.write_all(block)) co_return;
  (void)co_await s->send.finish();
}

// Takes chunks from the host's streams until `streams` of them have ended
// (and so left the registry).
void take_until_ended(NetHost& h, std::size_t streams) {
  std::size_t ended = 0;
  while (ended < streams) {
    auto ids = h.shared()->streams.with([](StreamMap& m) {
      std::vector<std::uint64_t> out;
      for (auto& [id, e] : m) out.push_back(id);
      return out;
    });
    bool took = false;
    for (auto id : ids) {
      auto t = h.take_stream(id);
      if (!t) continue;
      took = took || !t->chunks.empty();
      if (t->ended) ++ended;
    }
    if (!took) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// One sender host per stream, each with its own connection to the receiver.
void run(benchmark::State& state, int streams) {
  auto receiver = bench::loopback_host();
  std::vector<std::unique_ptr<NetHost>> senders;
  std::vector<quic::Connection> conns;
  for (int i = 0; i < streams; ++i) {
    senders.push_back(bench::loopback_host());
    auto r = senders.back() ? senders.back()->dial(receiver->endpoint_addr())
                            : IoResult<std::pair<std::uint64_t, std::string>>(std::unexpected(IoError::other("start")));
    if (!receiver || !r) {
      state.SkipWithError("no connection");
      return;
    }
    conns.push_back(senders.back()->shared()->connections.with([&](ConnMap& m) { return m.at(r->first).connection; }));
  }
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < streams; ++i) threads.emplace_back([&] { io.run(); });

  const Bytes block(1024 * 1024, 0x5a);
  for (auto _ : state) {
    std::vector<std::future<void>> sends;
    for (int i = 0; i < streams; ++i)
      sends.push_back(asio::co_spawn(io, send_stream(conns[i], block, kStreamBytes), asio::use_future));
    take_until_ended(*receiver, static_cast<std::size_t>(streams));
    for (auto& f : sends) f.get();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * streams * kStreamBytes);
  work.reset();
  for (auto& t : threads) t.join();
}

void BM_OnePeerStream(benchmark::State& state) { run(state, 1); }
void BM_FourConnections(benchmark::State& state) { run(state, 4); }

BENCHMARK(BM_OnePeerStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_FourConnections)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
