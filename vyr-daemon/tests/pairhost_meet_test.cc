#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "vyr/daemon/pairhost.h"
#include "vyr/net/pairing/meet.h"
#include "vyr/net/pairing/ntp.h"
#include "vyr/testing/log_capture.h"
#include "vyr/testing/runtime.h"
#include "vyr/testing/temp_home.h"

namespace vyr::pairhost {
namespace {

using namespace std::chrono_literals;
using vyr::testing::TempHome;
using vyr::testing::eventually;
using vyr::testing::TestRuntime;

constexpr std::string_view kSubnets = R"({"subnets": [
  {"name": "home", "seed_hex": "000102030405060708090a0b0c0d0e0f10111213", "epoch": 1, "created": "t"},
  {"name": "gone", "seed_hex": "000102030405060708090a0b0c0d0e0f10111213", "epoch": 1, "created": "t"},
  {"name": "work", "seed_hex": "000102030405060708090a0b0c0d0e0f10111213", "epoch": 1, "created": "t"}]})";

asio::awaitable<void> wait(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(MeetLoopArithmetic, BindModeAndWaitToTheNextBoundary) {
  using endpoint::BindMode;
  EXPECT_EQ(meet_bind_mode(BindMode::default_sockets()), BindMode::default_sockets());
  EXPECT_EQ(meet_bind_mode(BindMode::loopback()), BindMode::loopback());
  EXPECT_EQ(meet_bind_mode(BindMode::on_port(4433)), BindMode::default_sockets());
  EXPECT_EQ(meet_bind_mode(BindMode::on_port(0)), BindMode::default_sockets());

  const std::pair<std::uint64_t, std::chrono::seconds> cases[] = {
      {0, 30s},  {60, 30s},  {89, 1s},  {61, 29s}, {29, 1s},  {1'700'000'000, 10s}, {1'700'000'010, 30s},
      {UINT64_MAX, 1s},  // no boundary can be reached: the floor holds
  };
  for (auto [now, want] : cases) EXPECT_EQ(wait_to_next_step(now), want) << now;
}

// Runs the task and counts it once its frame is gone.
asio::awaitable<void> counted(asio::awaitable<void> task, std::shared_ptr<std::atomic<int>> ended) {
  struct OnEnd {
    std::shared_ptr<std::atomic<int>> n;
    ~OnEnd() { ++*n; }
  } on_end{std::move(ended)};
  co_await std::move(task);
}

// What the injected pieces of the loop saw.
struct Script {
  std::mutex mu;
  std::vector<std::uint64_t> clock;  // the readings to hand out, in order
  std::size_t reads = 0;
  std::vector<std::chrono::seconds> sleeps;
  std::vector<std::string> started, ended;
  std::map<std::string, int> beats;  // of every task still running

  std::uint64_t now() {
    std::lock_guard l(mu);
    return clock[std::min(reads++, clock.size() - 1)];
  }
  std::size_t sleep_count() {
    std::lock_guard l(mu);
    return sleeps.size();
  }
  std::set<std::string> ended_set() {
    std::lock_guard l(mu);
    return {ended.begin(), ended.end()};
  }
  std::map<std::string, int> beat_counts() {
    std::lock_guard l(mu);
    return beats;
  }
};

asio::awaitable<std::uint64_t> scripted_now(std::shared_ptr<Script> s) { co_return s->now(); }

asio::awaitable<void> scripted_sleep(std::shared_ptr<Script> s, std::chrono::seconds d) {
  std::size_t n;
  {
    std::lock_guard l(s->mu);
    s->sleeps.push_back(d);
    n = s->sleeps.size();
  }
  co_await wait(n < 4 ? std::chrono::steady_clock::duration(30ms) : 1h);
}

asio::awaitable<void> scripted_serve(std::shared_ptr<Script> s, MeetUpInput in) {
  std::string tag = in.subnet + "@" + std::to_string(in.step);
  {
    std::lock_guard l(s->mu);
    s->started.push_back(tag);
  }
  struct OnEnd {
    std::shared_ptr<Script> s;
    std::string tag;
    ~OnEnd() {
      std::lock_guard l(s->mu);
      s->ended.push_back(tag);
    }
  } on_end{s, tag};
  for (;;) {
    co_await wait(5ms);
    std::lock_guard l(s->mu);
    ++s->beats[tag];
  }
}

// Runs the loop, with the given pieces, for a host endpoint bound on loopback.
std::optional<endpoint::Endpoint> start_meet_loop(TestRuntime& rt, MeetLoopDeps deps, TaskGroup& tasks) {
  auto host_ep = endpoint::bind_on(rt.executor(), identity::NodeIdentity::generate(),
                                   endpoint::RelayPolicy::disabled(), true, {"x/0"},
                                   endpoint::BindMode::loopback());
  if (!host_ep) return std::nullopt;
  MeetLoopSettings settings{*host_ep, endpoint::RelayPolicy::disabled(), true,
                            endpoint::BindMode::loopback(), tasks.child()};
  tasks.spawn(run_meet_loop(std::move(settings), std::move(deps)));
  return *host_ep;
}

TEST(MeetLoop, EachPassServesAttachedSubnetsAndAbortsThePassBefore) {
  ntp::set_enabled(false);
  TempHome home;
  home.write("subnet.json", kSubnets);
  home.write("attachment.json", R"({"detached": ["gone"]})");

  auto s = std::make_shared<Script>();
  // Per pass: the step reading, then the reading for the wait.
  s->clock = {3000 + 3, 3000 + 29, 3030 + 1, 3030 + 0, 3060 + 7, 3060 + 10, 3090, 3090};
  MeetLoopDeps deps{[s] { return scripted_now(s); },
                    [s](std::chrono::seconds d) { return scripted_sleep(s, d); },
                    [s](MeetUpInput in) { return scripted_serve(s, std::move(in)); }};

  TestRuntime rt;
  TaskGroup tasks(rt.executor());
  auto host_ep = start_meet_loop(rt, deps, tasks);
  ASSERT_TRUE(host_ep);

  ASSERT_TRUE(eventually([&] { return s->sleep_count() == 4; }));
  ASSERT_TRUE(eventually([&] { return s->ended_set().size() == 4; }));
  // A task the loop aborted before its fourth sleep beats at most twice
  // more (what was already queued on its strand), so three more beats from
  // each task of the last two passes show that the loop left them running.
  const auto seen = s->beat_counts();
  const std::vector<std::string> held{"home@102", "work@102", "home@103", "work@103"};
  auto beats = [](const std::map<std::string, int>& m, const std::string& t) {
    auto it = m.find(t);
    return it == m.end() ? 0 : it->second;
  };
  ASSERT_TRUE(eventually([&] {
    auto now = s->beat_counts();
    return std::ranges::all_of(held, [&](const std::string& t) { return beats(now, t) >= beats(seen, t) + 3; });
  }));
  {
    std::lock_guard l(s->mu);
    EXPECT_EQ(s->started, (std::vector<std::string>{"home@100", "work@100", "home@101", "work@101",
                                                    "home@102", "work@102", "home@103", "work@103"}));
    EXPECT_EQ(s->sleeps, (std::vector<std::chrono::seconds>{1s, 30s, 20s, 30s}));
  }
  EXPECT_EQ(s->ended_set(), (std::set<std::string>{"home@100", "work@100", "home@101", "work@101"}));
  rt.shutdown();
  tasks.stop_in_place();
  host_ep->close();
}

// The meet endpoint's address as its PAIR_MEET_UP line gives it (the JSON
// after "addr="): its id and first IP address.
std::optional<endpoint::EndpointAddr> meet_addr_of(const json::Value& addr) {
  auto id = parse_hex(addr["id"].get<std::string>());
  if (!id || id->size() != 32) return std::nullopt;
  endpoint::Key32 key;
  std::copy(id->begin(), id->end(), key.begin());
  endpoint::EndpointAddr out(key);
  std::string ip = addr["addrs"][0]["Ip"].get<std::string>();
  auto colon = ip.rfind(':');
  out.add(endpoint::SocketAddr(asio::ip::make_address(ip.substr(0, colon)),
                               static_cast<std::uint16_t>(std::stoi(ip.substr(colon + 1)))));
  return out;
}

// A joiner's hold on its meet connection: it closes once release is set.
struct Hold {
  std::atomic<bool> replied{false};
  std::atomic<bool> release{false};
};

// A joiner that found the meet endpoint: sends a probe, reads the reply to
// its end and keeps the connection until released; the reply, or nothing
// when a step failed.
asio::awaitable<Bytes> join_meet(endpoint::EndpointAddr to, std::shared_ptr<Hold> hold) {
  std::vector<std::string> alpns{std::string(meet::kMeetAlpn)};
  auto client = co_await endpoint::bind(identity::NodeIdentity::generate(), endpoint::RelayPolicy::disabled(),
                                        true, std::move(alpns), endpoint::BindMode::loopback());
  if (!client) co_return Bytes{};
  auto conn = co_await endpoint::connect(*client, std::move(to), std::string(meet::kMeetAlpn));
  if (!conn) co_return Bytes{};
  auto bi = co_await conn->open_bi();
  if (!bi) co_return Bytes{};
  Bytes probe{1, 2, 3};
  (void)co_await bi->send.write_all(probe);
  (void)co_await bi->send.finish();
  auto reply = co_await bi->recv.read_to_end(1 << 16);
  hold->replied = true;
  while (!hold->release) co_await wait(5ms);
  conn->close(0, "");
  co_return reply ? *reply : Bytes{};
}

TEST(MeetLoop, MeetUpAnnouncesItselfAndAnswersProbes) {
  ntp::set_enabled(false);
  testing::LogCapture log;
  TestRuntime rt;
  auto host = identity::NodeIdentity::generate();
  endpoint::EndpointAddr own(host.public_key().to_bytes());
  MeetUpInput in{"home", 5, endpoint::RelayPolicy::disabled(), true, endpoint::BindMode::loopback(), own};
  TaskGroup tasks(rt.executor());
  tasks.spawn(serve_meet_up(in));
  ASSERT_TRUE(eventually([&] { return !log.with_prefix("PAIR_MEET_UP:").empty(); }));

  std::string id =
      meet::rendezvous_identity(rendezvous::rendezvous_key("home", 5)).public_key().to_hex();
  std::string up = log.with_prefix("PAIR_MEET_UP:")[0];
  std::string head = "PAIR_MEET_UP:home step=5 id=" + id + " addr=";
  ASSERT_TRUE(up.starts_with(head)) << up;
  auto addr_json = json::parse_strict(up.substr(head.size()));
  ASSERT_TRUE(addr_json && (*addr_json)["id"] == id) << up;
  auto meet_addr = meet_addr_of(*addr_json);
  ASSERT_TRUE(meet_addr) << up;

  // Joiners that close as soon as they have the reply.
  auto released = std::make_shared<Hold>();
  released->release = true;
  for (int round = 0; round < 2; ++round) {
    auto got = rt.run(join_meet(*meet_addr, released));
    ASSERT_TRUE(got);
    Bytes want;
    put_field(want, endpoint::to_json_text(own));
    EXPECT_EQ(*got, want);
    ASSERT_TRUE(eventually([&] {
      return log.with_prefix("PAIR_MEET_ANSWERED:").size() == static_cast<std::size_t>(round + 1);
    }));
  }
  EXPECT_EQ(log.with_prefix("PAIR_MEET_ANSWERED:")[1], "PAIR_MEET_ANSWERED:home step=5");
  EXPECT_TRUE(log.with_prefix("PAIR_MEET_SERVE_ERR:").empty());
  EXPECT_EQ(tasks.size(), 1u);
  rt.shutdown();
  tasks.stop_in_place();
}

// A meet-up is answered once its joiner closes: while the joiner holds the
// connection nothing is said, and a meet-up aborted meanwhile (as the meet
// loop aborts the pass before) ends without a line.
TEST(MeetLoop, MeetUpAbortedWhileItsJoinerHoldsOnSaysNothing) {
  ntp::set_enabled(false);
  testing::LogCapture log;
  TestRuntime rt;
  endpoint::EndpointAddr own(identity::NodeIdentity::generate().public_key().to_bytes());
  MeetUpInput in{"home", 5, endpoint::RelayPolicy::disabled(), true, endpoint::BindMode::loopback(), own};
  TaskGroup tasks(rt.executor());
  auto ended = std::make_shared<std::atomic<int>>(0);
  tasks.spawn(counted(serve_meet_up(in), ended));
  ASSERT_TRUE(eventually([&] { return !log.with_prefix("PAIR_MEET_UP:").empty(); }));
  std::string up = log.with_prefix("PAIR_MEET_UP:")[0];
  auto addr_json = json::parse_strict(up.substr(up.find(" addr=") + 6));
  ASSERT_TRUE(addr_json) << up;
  auto meet_addr = meet_addr_of(*addr_json);
  ASSERT_TRUE(meet_addr) << up;

  auto hold = std::make_shared<Hold>();
  auto joined = asio::co_spawn(rt.executor(), join_meet(*meet_addr, hold), asio::use_future);
  ASSERT_TRUE(eventually([&] { return hold->replied.load(); }));
  std::this_thread::sleep_for(300ms);  // time for a wrong line to show
  EXPECT_TRUE(log.with_prefix("PAIR_MEET_ANSWERED:").empty());

  tasks.stop();
  ASSERT_TRUE(eventually([&] { return ended->load() == 1; }));
  EXPECT_TRUE(log.with_prefix("PAIR_MEET_ANSWERED:").empty()) << log.with_prefix("PAIR_MEET_ANSWERED:")[0];
  EXPECT_TRUE(log.with_prefix("PAIR_MEET_SERVE_ERR:").empty()) << log.with_prefix("PAIR_MEET_SERVE_ERR:")[0];

  hold->release = true;
  ASSERT_EQ(joined.wait_for(20s), std::future_status::ready);
  Bytes want;
  put_field(want, endpoint::to_json_text(own));
  EXPECT_EQ(joined.get(), want);
  EXPECT_EQ(log.lines().size(), 1u);  // PAIR_MEET_UP only
  rt.shutdown();
  tasks.stop_in_place();
}

// The loop aborts each pass's meet-ups at the end of the next pass; an
// aborted meet-up is no failure and says nothing.
TEST(MeetLoop, AbortedMeetUpEndsQuietly) {
  ntp::set_enabled(false);
  testing::LogCapture log;
  TempHome home;
  home.write("subnet.json", R"({"subnets": [
    {"name": "home", "seed_hex": "000102030405060708090a0b0c0d0e0f10111213", "epoch": 1, "created": "t"}]})");
  std::atomic<int> passes{0};
  // Pass n sleeps until its meet endpoint is up; the third pass stays.
  auto sleep = [&log, &passes](std::chrono::seconds) -> asio::awaitable<void> {
    std::size_t n = static_cast<std::size_t>(++passes);
    if (n >= 3) co_await wait(1h);
    while (log.with_prefix("PAIR_MEET_UP:").size() < n) co_await wait(5ms);
  };
  auto clock = std::make_shared<std::atomic<std::uint64_t>>(3000);
  auto now = [clock]() -> asio::awaitable<std::uint64_t> { co_return clock->fetch_add(15); };
  // A meet-up's frame, and with it its meet endpoint, is gone once counted.
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto serve = [ended](MeetUpInput in) { return counted(serve_meet_up(std::move(in)), ended); };
  MeetLoopDeps deps{now, sleep, serve};

  TestRuntime rt;
  TaskGroup tasks(rt.executor());
  auto host_ep = start_meet_loop(rt, deps, tasks);
  ASSERT_TRUE(host_ep);

  // Three passes have bound, and the first one's meet-up has ended.
  ASSERT_TRUE(eventually([&] { return log.with_prefix("PAIR_MEET_UP:").size() == 3 && ended->load() == 1; }));
  EXPECT_EQ(log.with_prefix("PAIR_MEET_UP:home step=100 ").size(), 1u);
  EXPECT_EQ(log.with_prefix("PAIR_MEET_UP:home step=102 ").size(), 1u);
  EXPECT_TRUE(log.with_prefix("PAIR_MEET_SERVE_ERR:").empty()) << log.with_prefix("PAIR_MEET_SERVE_ERR:")[0];
  EXPECT_TRUE(log.with_prefix("PAIR_MEET_BIND_FAIL:").empty());
  rt.shutdown();
  tasks.stop_in_place();
  host_ep->close();
}

TEST(MeetLoop, BindFailureIsLoggedOnceAndEndsTheTask) {
  testing::LogCapture log;
  TestRuntime rt;
  asio::io_context io;
  asio::ip::udp::socket taken(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
  MeetUpInput in{"home", 5, endpoint::RelayPolicy::disabled(), true,
                 endpoint::BindMode::on_port(taken.local_endpoint().port()), endpoint::EndpointAddr{}};
  ASSERT_TRUE(rt.run(serve_meet_up(in), 10s));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("PAIR_MEET_BIND_FAIL:home: endpoint bind failed: ")) << lines[0];
}

}  // namespace
}  // namespace vyr::pairhost
