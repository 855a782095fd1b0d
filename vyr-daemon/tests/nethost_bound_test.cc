// The dial bound: bounds that expire while the connect or the exchange is
// under way, peers that never answer, and hosts dropped with dials in flight.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vyr/daemon/nethost.h"
#include "vyr/testing/hosts.h"
#include "vyr/testing/runtime.h"

namespace vyr::nethost {
namespace {

using namespace std::chrono_literals;
using vyr::testing::eventually;
using vyr::testing::start_host;
using Access = nethost::HostAccess;

SubnetProvider home_provider() {
  std::vector<SubnetSeed> seeds{SubnetSeed{"home", Bytes(20, 0x42), std::nullopt, 2}};
  return SubnetProvider([seeds] { return seeds; });
}

std::set<std::uint64_t> ids_logged(const NetHost& h, std::string_view kind) {
  return Access::shared(h)->event_log.with([&](EventLog& l) {
    std::set<std::uint64_t> ids;
    for (const auto& e : l.events)
      if (e.kind == kind) ids.insert(e.conn_id);
    return ids;
  });
}

std::set<std::uint64_t> registered_ids(const NetHost& h) {
  return Access::shared(h)->connections.with([](ConnMap& m) {
    std::set<std::uint64_t> ids;
    for (const auto& [id, _] : m) ids.insert(id);
    return ids;
  });
}

// A dial cut off by its bound reports the bound and leaves nothing behind:
// no registry entry and no "connected" event, also when the connect or the
// exchange finished just after the bound. Bounds spread around the time an
// unbounded dial takes, so that both outcomes occur in any build.
TEST(NetHostBound, DialsCutOffByTheBoundLeaveNothingBehind) {
  for (bool with_provider : {false, true}) {
    SCOPED_TRACE(with_provider ? "with a provider" : "without a provider");
    SubnetProvider provider;
    if (with_provider) provider = home_provider();
    auto acceptor = start_host(provider);
    auto dialer = start_host(provider);
    ASSERT_TRUE(acceptor && dialer);
    const auto addr = acceptor->endpoint_addr();

    std::set<std::uint64_t> admitted;
    auto typical = 0ms;
    for (int i = 0; i < 3; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto r = dialer->dial(addr);
      typical = std::max(typical, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - t0));
      ASSERT_TRUE(r.has_value()) << r.error().message;
      admitted.insert(r->first);
    }

    int cut = 0;
    for (int i = 0; i < 240; ++i) {
      // From a quarter to one and a half of the typical dial, at least 1 ms.
      const auto bound = std::max(1ms, typical * (1 + i % 6) / 4);
      Access::set_op_timeout(*dialer, bound);
      auto r = dialer->dial(addr);
      if (r) {
        EXPECT_TRUE(admitted.insert(r->first).second);
      } else {
        ASSERT_EQ(r.error().message, bound_exceeded_text(bound));
        ++cut;
      }
    }
    RecordProperty(with_provider ? "cut_with_provider" : "cut_without_provider", cut);

    // Settled once both hosts hold the same connections: every abandoned one
    // has been released by the dialer and is gone from the acceptor.
    EXPECT_TRUE(eventually([&] { return acceptor->connection_count() == dialer->connection_count(); }))
        << acceptor->connection_count() << " on the acceptor, " << dialer->connection_count() << " on the dialer";
    // Only admitted dials were ever registered, and they stay.
    EXPECT_EQ(ids_logged(*dialer, "connected"), admitted);
    EXPECT_TRUE(ids_logged(*dialer, "disconnected").empty());
    EXPECT_EQ(registered_ids(*dialer), admitted);
  }
}

// A UDP socket on loopback that reads and never answers; counts the QUIC
// connection attempts it was sent (distinct Initial destination ids).
class SilentPeer {
 public:
  SilentPeer() { socket_.non_blocking(true); }
  endpoint::EndpointAddr addr() const {
    endpoint::EndpointAddr a(identity::NodeIdentity::generate().public_key().to_bytes());
    a.add(socket_.local_endpoint());
    return a;
  }
  std::size_t attempts() {
    std::array<std::uint8_t, 2048> buf;
    asio::ip::udp::endpoint from;
    asio::error_code ec;
    for (;;) {
      const std::size_t n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) break;
      // Long header: form bit, 4-byte version, then the destination id.
      if (n >= 6 && (buf[0] & 0x80) && n >= 6u + buf[5]) ids_.emplace(buf.begin() + 6, buf.begin() + 6 + buf[5]);
    }
    return ids_.size();
  }

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_{io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::set<Bytes> ids_;
};

// A QUIC endpoint that accepts mesh connections and then never says a word.
class StallingPeer {
 public:
  StallingPeer() {
    quic::EndpointConfig cfg;
    cfg.secret_key = id_.secret_bytes();
    cfg.alpns = {std::string(endpoint::kNetAlpn)};
    cfg.bind_addrs = endpoint::bind_addrs(endpoint::BindMode::loopback());
    ep_ = *quic::Endpoint::bind(rt_.executor(), cfg);
    asio::co_spawn(rt_.executor(), hold(ep_, held_), asio::detached);
  }
  ~StallingPeer() {
    rt_.shutdown();
    ep_.close();
  }
  endpoint::EndpointAddr addr() const {
    endpoint::EndpointAddr a(id_.public_key().to_bytes());
    for (const auto& s : ep_.local_addrs()) a.add(s);
    return a;
  }
  std::size_t accepted() const {
    return held_->with([](std::vector<quic::Connection>& v) { return v.size(); });
  }

 private:
  using Held = std::shared_ptr<Locked<std::vector<quic::Connection>>>;
  static asio::awaitable<void> hold(quic::Endpoint ep, Held held) {
    for (;;) {
      auto incoming = co_await ep.accept();
      if (!incoming) co_return;
      auto conn = co_await incoming->accept();
      if (conn) held->with([&](std::vector<quic::Connection>& v) { v.push_back(std::move(*conn)); });
    }
  }

  identity::NodeIdentity id_ = identity::NodeIdentity::generate();
  vyr::testing::TestRuntime rt_;
  quic::Endpoint ep_;
  Held held_ = std::make_shared<Locked<std::vector<quic::Connection>>>();
};

// A peer that never answers costs a dial its bound and no less, whatever
// the bound (the connect has no limit of its own), and the dial reports
// the bound; nothing is registered. The cases run side by side.
TEST(NetHostBound, DialToASilentPeerFailsWithTheBound) {
  SilentPeer silent;
  struct Outcome {
    std::chrono::milliseconds bound;
    IoResult<Registration> result;
    std::chrono::steady_clock::duration took;
    std::size_t registered = 0, events = 0;
  };
  auto dial_with = [addr = silent.addr()](std::optional<std::chrono::milliseconds> bound) {
    auto dialer = start_host();
    if (bound) Access::set_op_timeout(*dialer, *bound);
    Outcome o{dialer->op_timeout(), std::unexpected(IoError::other("")), {}};
    const auto t0 = std::chrono::steady_clock::now();
    o.result = dialer->dial(addr);
    o.took = std::chrono::steady_clock::now() - t0;
    o.registered = dialer->connection_count();
    o.events = Access::shared(*dialer)->event_log.with([](EventLog& l) { return l.events.size(); });
    return o;
  };
  std::vector<std::future<Outcome>> runs;
  for (auto bound : {std::optional(300ms), std::optional<std::chrono::milliseconds>(), std::optional(11000ms)})
    runs.push_back(std::async(std::launch::async, dial_with, bound));
  for (auto& run : runs) {
    const Outcome o = run.get();
    SCOPED_TRACE(duration_text(o.bound));
    ASSERT_FALSE(o.result.has_value());
    EXPECT_EQ(o.result.error().kind, ErrorKind::Other);
    EXPECT_EQ(o.result.error().message, bound_exceeded_text(o.bound));
    EXPECT_EQ(o.result.error().cause, (ErrorCause{"Bound", "", std::nullopt}));
    EXPECT_GE(o.took, o.bound - 10ms);
    EXPECT_LT(o.took, o.bound + 10s);
    EXPECT_EQ(o.registered, 0u);
    EXPECT_EQ(o.events, 0u);
  }
  EXPECT_EQ(silent.attempts(), 3u);
}

// Dials to a silent peer (still connecting) and to a stalling one (in the
// exchange) all return with the shut-down error once their host is dropped.
TEST(NetHostBound, DroppingTheHostEndsItsDials) {
  SilentPeer silent;
  StallingPeer stalling;
  auto dialer = start_host(home_provider());
  ASSERT_TRUE(dialer);
  Access::set_op_timeout(*dialer, std::chrono::minutes(10));  // so that only the drop can end them

  constexpr std::size_t kEach = 3;
  std::vector<std::future<IoResult<Registration>>> dials;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < 2 * kEach; ++i) {
    std::packaged_task<IoResult<Registration>()> task(
        [h = dialer.get(), to = i % 2 ? stalling.addr() : silent.addr()] { return h->dial(to); });
    dials.push_back(task.get_future());
    threads.emplace_back(std::move(task));
  }
  ASSERT_TRUE(eventually([&] { return silent.attempts() == kEach && stalling.accepted() == kEach; }));

  dialer.reset();
  const auto budget = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool all_returned = true;
  for (auto& d : dials) {
    if (d.wait_until(budget) != std::future_status::ready) {
      all_returned = false;
      continue;
    }
    auto r = d.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Other);
    EXPECT_EQ(r.error().message, kShutDownText);
    EXPECT_EQ(r.error().cause, (ErrorCause{"ShutDown", "", std::nullopt}));
  }
  EXPECT_TRUE(all_returned);
  // A dial that never returns is left behind rather than waited for.
  for (auto& t : threads) all_returned ? t.join() : t.detach();
}

}  // namespace
}  // namespace vyr::nethost

namespace vyr::nethost {
namespace {

// A hook still running when its host is dropped (here the dialer's snapshot
// hook, held in the exchange) ends before the dial returns the shut-down
// error: once a dial has returned, no hook of its host runs.
TEST(NetHostBound, NoHookRunsAfterADialReturnedTheShutDownError) {
  auto acceptor = start_host(home_provider());
  auto dialer = start_host(home_provider());
  ASSERT_TRUE(acceptor && dialer);
  Access::set_op_timeout(*dialer, std::chrono::minutes(10));

  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> order{0};
  std::atomic<int> hook_ended_at{0};
  NetHooks hooks;
  hooks.snapshot = std::make_shared<const NetHooks::Snapshot>([&, released](const SubnetSet&, const json::Value&) {
    entered.set_value();
    released.wait_for(std::chrono::seconds(20));
    hook_ended_at = ++order;
    return seedproofx::RosterLists{};
  });
  dialer->set_hooks(hooks);

  int dial_returned_at = 0;
  std::optional<IoResult<Registration>> result;
  std::promise<void> returned;
  std::thread dial([&, to = acceptor->endpoint_addr()] {
    result = dialer->dial(to);
    dial_returned_at = ++order;
    returned.set_value();
  });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  std::thread drop([&] { dialer.reset(); });
  // The dial may not return while the hook runs: give it the chance to.
  auto done = returned.get_future();
  (void)done.wait_for(std::chrono::seconds(1));
  release.set_value();
  drop.join();
  dial.join();

  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().message, kShutDownText);
  EXPECT_LT(hook_ended_at.load(), dial_returned_at);
}

}  // namespace
}  // namespace vyr::nethost
