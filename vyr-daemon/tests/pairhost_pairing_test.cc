#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <functional>
#include <set>

#include "vyr/daemon/machineid.h"
#include "vyr/daemon/nethost.h"
#include "vyr/daemon/pairhost.h"
#include "vyr/net/pairing/ntp.h"
#include "vyr/net/pairing/totp.h"
#include "vyr/store/peeraddrs.h"
#include "vyr/store/perch.h"
#include "vyr/store/roster.h"
#include "vyr/testing/log_capture.h"
#include "vyr/testing/runtime.h"
#include "vyr/testing/temp_home.h"
#include "vyr/testing/test_joiner.h"

namespace vyr::pairhost {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using vyr::testing::EnvGuard;
using vyr::testing::read_text;
using vyr::testing::TempHome;
using vyr::testing::eventually;
using vyr::testing::TestRuntime;

constexpr std::string_view kHomeSeed = "000102030405060708090a0b0c0d0e0f10111213";
constexpr std::string_view kSubnets = R"({"subnets": [
  {"name": "home", "seed_hex": "000102030405060708090a0b0c0d0e0f10111213", "epoch": 3, "created": "t"},
  {"name": "away", "seed_hex": "ffeeddccbbaa99887766554433221100ffeeddcc", "epoch": 1, "created": "t"},
  {"name": "lab", "seed_hex": "1111111111111111111111111111111111111111", "epoch": 1, "created": "t"}]})";

totp::Seed seed_of(std::string_view hex) {
  totp::Seed s{};
  auto b = parse_hex(hex);
  std::copy(b->begin(), b->end(), s.begin());
  return s;
}

struct JoinResult {
  std::string error;  // a failure before the ceremony
  wire::test_joiner::Report report;
  endpoint::EndpointAddr joiner_addr;
};

enum class Joiner { Ceremony, Stall, Leave, Busy };

// One joiner: connects with "vyr-core/pair/0" and runs the ceremony (or
// sends Hello and then stalls for 3 s, or sends Hello and hangs up once
// Announce came, or only waits for the host to close).
// GCC 12's wrong mismatched-new-delete warning fires here, where the test
// joiner's coroutine is inlined (see "Coroutines and GCC 12" in
// vyr/base/tasks.h).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<JoinResult> join(endpoint::EndpointAddr host, identity::NodeIdentity self,
                                 wire::test_joiner::Plan plan, Joiner mode,
                                 std::shared_ptr<quic::CloseInfo> closed) {
  JoinResult out;
  std::vector<std::string> alpns{std::string(endpoint::kPairAlpn)};
  auto client = co_await endpoint::bind(self, endpoint::RelayPolicy::disabled(), true,
                                        std::move(alpns), endpoint::BindMode::loopback());
  if (!client) co_return JoinResult{client.error().display(), {}, {}};
  out.joiner_addr = endpoint::endpoint_addr(*client);
  auto conn = co_await endpoint::connect(*client, std::move(host), std::string(endpoint::kPairAlpn));
  if (!conn) co_return JoinResult{conn.error().display(), {}, {}};
  if (mode == Joiner::Busy) {
    asio::steady_timer limit(co_await asio::this_coro::executor, 10s);
    auto r = co_await (conn->closed() || limit.async_wait(asio::use_awaitable));
    if (r.index() == 0) *closed = std::get<0>(r);
    co_return out;
  }
  auto bi = co_await conn->open_bi();
  if (!bi) co_return JoinResult{bi.error().message, {}, {}};
  if (mode == Joiner::Stall || mode == Joiner::Leave) {
    Bytes hello = wire::encode_hello(wire::Hello{plan.subnet, plan.step, plan.intro});
    (void)co_await wire::write_pairing_frame(bi->send, hello);
  }
  if (mode == Joiner::Leave) {
    (void)co_await wire::read_pairing_frame(bi->recv);
    conn->close(0, "gone");
    co_return out;
  }
  if (mode == Joiner::Stall) {
    asio::steady_timer limit(co_await asio::this_coro::executor, 3s);
    (void)co_await (conn->closed() || limit.async_wait(asio::use_awaitable));
    co_return out;
  }
  out.report = co_await wire::test_joiner::run(bi->send, bi->recv, std::move(plan));
  conn->close(0, "bye");
  co_return out;
}
#pragma GCC diagnostic pop

// How many pairing connections the host has begun and ended serving.
struct ServeCounts {
  std::atomic<int> started{0};
  std::atomic<int> served{0};
};

asio::awaitable<void> serve_counted(quic::Connection conn, identity::NodePublicKey key,
                                    PairingLock lock, PairingLimits limits, ClockNow clock,
                                    std::shared_ptr<ServeCounts> counts) {
  counts->started.fetch_add(1);
  co_await serve_pairing(std::move(conn), key, std::move(lock), limits, std::move(clock));
  counts->served.fetch_add(1);
}

// Serves every pairing connection, each with the limits `limits_of` gives
// for its number (0 for the first).
asio::awaitable<void> accept_pairings(endpoint::Endpoint ep, identity::NodePublicKey key,
                                      PairingLock lock, std::function<PairingLimits(int)> limits_of,
                                      ClockNow clock, std::shared_ptr<ServeCounts> counts) {
  auto ex = co_await asio::this_coro::executor;
  for (int n = 0;; ++n) {
    auto incoming = co_await endpoint::accept_incoming(ep);
    if (!incoming) co_return;
    auto conn = co_await incoming->accept();
    if (!conn) continue;
    asio::co_spawn(ex, serve_counted(std::move(*conn), key, lock, limits_of(n), clock, counts),
                   asio::detached);
  }
}

class PairingService : public ::testing::Test {
 protected:
  void SetUp() override {
    EnvGuard::set("VYR_NTP_SERVER", "off");
    EnvGuard::set("COMPUTERNAME", " HOST-1 ");
    ntp::set_enabled(false);
    home_.write("subnet.json", kSubnets);
    home_.write("attachment.json", R"({"detached": ["away"]})");
    home_.write("epoch", "7\n");
  }

  // A host endpoint serving pairing connections with the given limits.
  void start(PairingLimits limits = {}) {
    start([limits](int) { return limits; });
  }
  void start(std::function<PairingLimits(int)> limits_of) {
    auto ep = endpoint::bind_on(rt_.executor(), host_, endpoint::RelayPolicy::disabled(), true,
                                {std::string(endpoint::kNetAlpn), std::string(endpoint::kPairAlpn)},
                                endpoint::BindMode::loopback());
    ASSERT_TRUE(ep) << ep.error().display();
    ep_ = *ep;
    lock_ = std::make_shared<AsyncLock<ratelimit::RateLimiter>>(rt_.executor(),
                                                                         ratelimit::RateLimiter());
    asio::co_spawn(rt_.executor(),
                   accept_pairings(ep_, host_.public_key(), lock_, std::move(limits_of), clock_, counts_),
                   asio::detached);
  }

  wire::test_joiner::Plan plan(const identity::NodeIdentity& joiner, std::string subnet = "home",
                               std::optional<wire::PairingIntro> intro = std::nullopt) {
    return wire::test_joiner::Plan{std::move(subnet),
                                   totp::step(ntp::corrected_unix_secs()),
                                   std::move(intro),
                                   seed_of(kHomeSeed),
                                   std::nullopt,
                                   joiner.public_key(),
                                   host_.public_key(),
                                   wire::test_joiner::Deviation::None};
  }

  std::optional<JoinResult> pair(const identity::NodeIdentity& joiner, wire::test_joiner::Plan p,
                                 Joiner mode = Joiner::Ceremony) {
    return rt_.run(join(endpoint::endpoint_addr(ep_), joiner, std::move(p), mode,
                        std::make_shared<quic::CloseInfo>()),
                   30s);
  }

  bool paired(const wire::test_joiner::Report& r) {
    return r.received.size() >= 3 && std::holds_alternative<wire::Seed>(r.received.back());
  }

  EnvGuard env_{"VYR_HOME", "VYR_NTP_SERVER", "COMPUTERNAME"};
  TempHome home_;
  testing::LogCapture log_;
  TestRuntime rt_;
  identity::NodeIdentity host_ = identity::NodeIdentity::generate();
  endpoint::Endpoint ep_;
  PairingLock lock_;
  ClockNow clock_ = pair_clock_now;  // the services' ceremony clock
  std::shared_ptr<ServeCounts> counts_ = std::make_shared<ServeCounts>();

  void TearDown() override {
    rt_.shutdown();
    if (ep_) ep_.close();  // releases the tasks still waiting on it
    ep_ = endpoint::Endpoint();
  }
};

TEST_F(PairingService, SuccessRecordsTheJoinerAndRefreshesTheOwnEntries) {
  start();
  auto joiner = identity::NodeIdentity::generate();
  const std::string jhex = joiner.public_key().to_hex();
  const std::string hhex = host_.public_key().to_hex();
  home_.write("roster.json", R"({"members": [
      {"pubkey_hex": ")" + hhex + R"(", "subnet": "home", "label": "old", "machine_id": "",
       "last_seen": "1", "lease_epoch": 99}],
    "tombstones": [{"pubkey_hex": ")" + jhex + R"(", "subnet": "home", "stamp": "5"}]})");

  auto r = pair(joiner, plan(joiner));
  ASSERT_TRUE(r && r->error.empty()) << (r ? r->error : "joiner did not end");
  EXPECT_TRUE(paired(r->report));
  ASSERT_TRUE(eventually([&] { return counts_->served.load() == 1; }));

  EXPECT_EQ(log_.lines(),
            std::vector<std::string>{"PAIRED: joiner " + jhex + " recorded in subnet 'home'"});
  auto roster = roster::RosterStore::load();
  ASSERT_EQ(roster.members.size(), 3u);
  std::string machine = machineid::machine_id().value_or("?");
  for (std::size_t i : {0, 1}) {
    const auto& own = roster.members[i];
    EXPECT_EQ(own.subnet, i == 0 ? "home" : "lab");  // the detached subnet gets none
    EXPECT_EQ(own.pubkey_hex, hhex);
    EXPECT_EQ(own.label, "HOST-1");
    EXPECT_EQ(own.machine_id, machine);
    EXPECT_EQ(own.lease_epoch, 7u);
    EXPECT_FALSE(own.address);
    EXPECT_GT(std::stoull(own.last_seen), 1'600'000'000u);
  }
  const auto& j = roster.members[2];
  EXPECT_EQ(j.subnet, "home");
  EXPECT_EQ(j.pubkey_hex, jhex);
  EXPECT_EQ(j.label, "");
  EXPECT_EQ(j.machine_id, "");
  EXPECT_EQ(j.lease_epoch, 0u);
  ASSERT_TRUE(j.address);
  EXPECT_EQ((*j.address)["id"], jhex);
  ASSERT_EQ((*j.address)["addrs"].size(), 1u);
  auto joiner_addrs = endpoint::to_json(r->joiner_addr)["addrs"];
  EXPECT_NE(std::find(joiner_addrs.begin(), joiner_addrs.end(), (*j.address)["addrs"][0]),
            joiner_addrs.end());
  EXPECT_TRUE(roster.tombstones.empty());

  auto peers = peeraddrs::PeerAddrStore::load_from(perch::peer_addrs_path());
  ASSERT_EQ(peers.addrs.count(jhex), 1u);
  EXPECT_TRUE(json::equal(peers.addrs.at(jhex), *j.address));

  // Pairing again keeps the joiner's entry as it was.
  auto before = roster.members[2];
  auto again = pair(joiner, plan(joiner));
  ASSERT_TRUE(again && paired(again->report));
  ASSERT_TRUE(eventually([&] { return counts_->served.load() == 2; }));
  auto after = roster::RosterStore::load();
  ASSERT_EQ(after.members.size(), 3u);
  EXPECT_EQ(after.members[2], before);
  EXPECT_EQ(log_.with_prefix("PAIRED:").size(), 2u);
}

TEST_F(PairingService, SecondConnectionIsBusyAndATimedOutCeremonySavesNothing) {
  start(PairingLimits{2s, 10s});
  auto stalled = identity::NodeIdentity::generate();
  auto first = asio::co_spawn(rt_.executor(),
                              join(endpoint::endpoint_addr(ep_), stalled, plan(stalled),
                                   Joiner::Stall, std::make_shared<quic::CloseInfo>()),
                              asio::use_future);
  // Serving takes the pairing lock before it first waits, and the busy
  // joiner's connection is served only after a handshake of its own; trying
  // the lock here would race with the stalled one.
  ASSERT_TRUE(eventually([&] { return counts_->started.load() == 1; }));

  auto busy_close = std::make_shared<quic::CloseInfo>();
  auto other = identity::NodeIdentity::generate();
  auto busy = rt_.run(join(endpoint::endpoint_addr(ep_), other, plan(other), Joiner::Busy, busy_close),
                      15s);
  ASSERT_TRUE(busy && busy->error.empty());
  EXPECT_TRUE(busy_close->application);
  EXPECT_EQ(busy_close->code, 1u);
  EXPECT_EQ(busy_close->reason, "pairing busy");
  EXPECT_TRUE(log_.lines().empty());

  ASSERT_TRUE(eventually([&] { return !log_.lines().empty(); }));
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"PAIRING_TIMEOUT: ceremony exceeded 2s"});
  EXPECT_FALSE(std::filesystem::exists(home_.identity() / "roster.json"));

  // The stalled joiner is still connected (its host waits for the close),
  // yet the lock is free: the next joiner pairs. The timed-out ceremony
  // reported nothing to the limiter, which counts it as running until it is
  // a minute old, so that joiner asks for another subnet.
  auto next = identity::NodeIdentity::generate();
  auto p = plan(next, "lab");
  p.seed = seed_of("1111111111111111111111111111111111111111");
  auto r = pair(next, std::move(p));
  ASSERT_TRUE(r && paired(r->report));
  ASSERT_TRUE(eventually([&] { return log_.with_prefix("PAIRED:").size() == 1; }));
  ASSERT_EQ(first.wait_for(15s), std::future_status::ready);
  ASSERT_TRUE(eventually([&] { return counts_->served.load() == 3; }));
}

// The joiner's last frame: "Abort 2/1", "Done 0", "Seed", ...; "nothing"
// when none came.
std::string last_frame(const wire::test_joiner::Report& r) {
  if (r.received.empty()) return "nothing";
  const wire::PairingMessage& m = r.received.back();
  if (const auto* a = std::get_if<wire::Abort>(&m))
    return "Abort " + std::to_string(a->reason) + "/" + std::to_string(a->value);
  if (const auto* d = std::get_if<wire::Done>(&m)) return d->accepted ? "Done 1" : "Done 0";
  return std::string(wire::message_kind_name(m));
}

// Attempts on one subnet, in turn, at set times of the ceremony clock. A
// ceremony cut off by its limit reports nothing: the limiter counts it as
// running until it is a minute old, and then as a failure of the attempt
// that finds it so. A ceremony that fails by itself counts at once.
TEST_F(PairingService, ACeremonyCutOffByItsLimitCountsOnlyOnceItIsStale) {
  constexpr std::uint64_t kStart = 1'700'000'015;
  auto clock = std::make_shared<std::atomic<std::uint64_t>>(kStart);
  clock_ = [clock]() -> asio::awaitable<std::uint64_t> { co_return clock->load(); };
  start(PairingLimits{1s, 10s});

  using wire::test_joiner::Deviation;
  const std::string fail = "PAIRING_ATTEMPT_FAIL: ";
  const std::string limited = fail + "pairing refused: pairing rate-limited \u2014 retry in ";
  struct Row {
    std::uint64_t at;  // seconds after kStart
    Joiner mode;
    Deviation deviation;
    std::string frame;  // the joiner's last
    std::string line;   // the host's
    bool whole_line;    // or only its start
  };
  const std::vector<Row> rows = {
      {0, Joiner::Stall, Deviation::None, "nothing", "PAIRING_TIMEOUT: ceremony exceeded 1s", true},
      {59, Joiner::Ceremony, Deviation::None, "Abort 1/0",
       fail + "pairing refused: a pairing ceremony is already active for this subnet", true},
      {60, Joiner::Ceremony, Deviation::None, "Abort 2/1", limited + "1s", true},
      {61, Joiner::Ceremony, Deviation::None, "Seed", "PAIRED: joiner ", false},
      {61, Joiner::Ceremony, Deviation::WrongTag, "Done 0",
       fail + "key confirmation failed \u2014 pairing aborted", true},
      {61, Joiner::Ceremony, Deviation::None, "Abort 2/1", limited + "1s", true},
      // A joiner that hangs up mid-ceremony: the read that fails counts,
      // from the time its ceremony was admitted.
      {62, Joiner::Leave, Deviation::None, "nothing",
       fail + "pairing wire io: read len: connection lost: ", false},
      {62, Joiner::Ceremony, Deviation::None, "Abort 2/2", limited + "2s", true},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE("row " + std::to_string(i) + " at +" + std::to_string(row.at) + "s");
    clock->store(kStart + row.at);
    auto joiner = identity::NodeIdentity::generate();
    auto p = plan(joiner);
    p.step = totp::step(kStart + row.at);
    p.deviation = row.deviation;
    auto r = pair(joiner, std::move(p), row.mode);
    ASSERT_TRUE(r && r->error.empty()) << (r ? r->error : "joiner did not end");
    EXPECT_EQ(last_frame(r->report), row.frame);
    ASSERT_TRUE(eventually([&] { return counts_->served.load() == static_cast<int>(i + 1); }));
    auto lines = log_.lines();
    ASSERT_EQ(lines.size(), i + 1);
    if (row.whole_line) {
      EXPECT_EQ(lines.back(), row.line);
    } else {
      EXPECT_TRUE(lines.back().starts_with(row.line)) << lines.back();
    }
  }
}

TEST_F(PairingService, DetachedSubnetIsUnknownAndAFailedCeremonySavesNothing) {
  start();
  auto joiner = identity::NodeIdentity::generate();
  auto p = plan(joiner, "away");
  p.seed = seed_of("ffeeddccbbaa99887766554433221100ffeeddcc");
  auto r = pair(joiner, std::move(p));
  ASSERT_TRUE(r && r->error.empty());
  EXPECT_FALSE(paired(r->report));
  ASSERT_TRUE(eventually([&] { return counts_->served.load() == 1; }));
  EXPECT_EQ(log_.lines(), std::vector<std::string>{
                              "PAIRING_ATTEMPT_FAIL: pairing rejected: unknown subnet away"});
  EXPECT_FALSE(std::filesystem::exists(home_.identity() / "roster.json"));

  auto wrong = plan(joiner);
  wrong.deviation = wire::test_joiner::Deviation::WrongTag;
  r = pair(joiner, std::move(wrong));
  ASSERT_TRUE(eventually([&] { return counts_->served.load() == 2; }));
  EXPECT_EQ(log_.with_prefix("PAIRING_ATTEMPT_FAIL: ").size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(home_.identity() / "roster.json"));
  EXPECT_FALSE(std::filesystem::exists(perch::peer_addrs_path()));
}

TEST_F(PairingService, IntroOfARekeyedMachineEvictsItsOlderIdentity) {
  start();
  const std::string old_id = "0123456789" + std::string(54, 'e');
  const std::string machine = "feedbeef" + std::string(56, '2');
  home_.write("registry/home.json", R"({"by_id": {"dev": [
      {"node": ")" + old_id + R"(", "status": "Active", "epoch": 1,
       "node_label": "pc", "machine_id": ")" + machine + R"("}]}})");
  home_.write("registry/repair-evict.meta", R"(["aa"])");

  auto joiner = identity::NodeIdentity::generate();
  const std::string jhex = joiner.public_key().to_hex();
  auto r = pair(joiner, plan(joiner, "home", wire::PairingIntro{"pc", machine}));
  ASSERT_TRUE(r && paired(r->report));
  ASSERT_TRUE(eventually([&] { return counts_->served.load() == 1; }));

  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{
                "MACHINE_REKEYED:home machine 'pc' (id feedbeef\u2026): last seen as 01234567\u2026, "
                "now presents " + jhex.substr(0, 8) +
                    "\u2026 (roster tombstoned \u2014 awareness only, not a block)",
                "PAIRED: joiner " + jhex + " recorded in subnet 'home'"}));
  EXPECT_EQ(read_text(home_.identity() / "registry" / "home.json"),
            "{\n  \"by_id\": {},\n  \"node_labels\": {}\n}");
  EXPECT_EQ(read_text(home_.identity() / "registry" / "repair-evict.meta"),
            "[\n  \"" + old_id + "\",\n  \"aa\"\n]");
  auto roster = roster::RosterStore::load();
  ASSERT_EQ(roster.tombstones.size(), 1u);
  EXPECT_EQ(roster.tombstones[0].pubkey_hex, old_id);
  EXPECT_EQ(roster.tombstones[0].subnet, "home");
  ASSERT_EQ(roster.members.size(), 3u);
  EXPECT_EQ(roster.members[2].label, "pc");
  EXPECT_EQ(roster.members[2].machine_id, machine);
}

TEST_F(PairingService, NetHostServesPairingAndMeetsJoiners) {
  auto host = nethost::NetHost::start(nethost::NetHostConfig{
      endpoint::RelayPolicy::disabled(), host_, {}, endpoint::BindMode::loopback(), true});
  ASSERT_TRUE(host) << host.error().message;
  ASSERT_TRUE(eventually([&] { return log_.with_prefix("PAIR_MEET_UP:").size() == 2; }));
  auto up = log_.with_prefix("PAIR_MEET_UP:");
  std::sort(up.begin(), up.end());
  EXPECT_TRUE(up[0].starts_with("PAIR_MEET_UP:home step=")) << up[0];
  EXPECT_TRUE(up[1].starts_with("PAIR_MEET_UP:lab step=")) << up[1];

  auto joiner = identity::NodeIdentity::generate();
  auto r = rt_.run(join((*host)->endpoint_addr(), joiner, plan(joiner), Joiner::Ceremony,
                        std::make_shared<quic::CloseInfo>()),
                   30s);
  ASSERT_TRUE(r && paired(r->report));
  ASSERT_TRUE(eventually([&] { return !log_.with_prefix("PAIRED:").empty(); }));
  EXPECT_EQ(log_.with_prefix("PAIRED:")[0],
            "PAIRED: joiner " + joiner.public_key().to_hex() + " recorded in subnet 'home'");
}

}  // namespace
}  // namespace vyr::pairhost

namespace vyr::pairhost {
namespace {

TEST_F(PairingService, FailedRosterSaveIsLoggedAndThePeerAddressStays) {
  start();
  // A folder where roster.json belongs: the replacement cannot rename over it.
  std::filesystem::create_directories(home_.identity() / "roster.json" / "x");
  auto joiner = identity::NodeIdentity::generate();
  auto r = pair(joiner, plan(joiner));
  ASSERT_TRUE(r && paired(r->report));
  ASSERT_TRUE(eventually([&] { return counts_->served.load() == 1; }));
  auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("PAIRING_ROSTER_SAVE_FAIL: roster store io: ")) << lines[0];
  auto peers = peeraddrs::PeerAddrStore::load_from(perch::peer_addrs_path());
  EXPECT_EQ(peers.addrs.count(joiner.public_key().to_hex()), 1u);
}

// Limits that run out while the ceremony or the close wait is under way:
// each ceremony either times out with nothing recorded (its host may even let
// go of the connection before the joiner has opened its stream), or pairs and
// is recorded. Limits of a few milliseconds, about what a loopback ceremony
// takes, so that both outcomes occur.
TEST_F(PairingService, LimitsRunningOutMidCeremonyLeaveNoLateRecord) {
  constexpr int kPairings = 121;
  // A subnet per pairing: a ceremony cut off by its limit keeps its subnet
  // busy in the limiter for a minute.
  std::vector<std::string> seeds;
  std::string subnets = R"({"subnets": [)";
  for (int i = 0; i < kPairings; ++i) {
    seeds.push_back(hex_lower(Bytes(20, static_cast<std::uint8_t>(i + 1))));
    subnets += std::string(i ? "," : "") + R"({"name": "s)" + std::to_string(i) + R"(", "seed_hex": ")" +
               seeds.back() + R"(", "epoch": 1, "created": "t"})";
  }
  home_.write("subnet.json", subnets + "]}");
  home_.write("attachment.json", "{}");

  // The first pairing runs with the usual limits and pairs.
  start([](int n) {
    return n == 0 ? PairingLimits{}
                  : PairingLimits{std::chrono::milliseconds(1 + n % 3), std::chrono::milliseconds(1 + n % 6)};
  });

  std::set<std::string> joiners, cut_off;
  for (int i = 0; i < kPairings; ++i) {
    auto joiner = identity::NodeIdentity::generate();
    joiners.insert(joiner.public_key().to_hex());
    auto p = plan(joiner, "s" + std::to_string(i));
    p.seed = seed_of(seeds[i]);
    auto r = pair(joiner, std::move(p));
    ASSERT_TRUE(r) << "joiner did not end";
    if (!r->error.empty()) {
      // A limit of a few milliseconds may run out, and the host let go of
      // the connection, before the joiner has opened its stream.
      ASSERT_NE(i, 0) << r->error;
      ASSERT_EQ(r->error, "connection lost: closed by peer with code 0");
      cut_off.insert(joiner.public_key().to_hex());
    }
    if (i == 0) {
      ASSERT_TRUE(paired(r->report));
    }
    ASSERT_TRUE(eventually([&] { return counts_->served.load() == i + 1; }));
  }

  // One outcome line per pairing: it paired, or its limit ran out.
  const auto timeouts = log_.with_prefix("PAIRING_TIMEOUT: ");
  const auto paired_lines = log_.with_prefix("PAIRED: joiner ");
  RecordProperty("timed_out", static_cast<int>(timeouts.size()));
  RecordProperty("cut_off_before_the_stream", static_cast<int>(cut_off.size()));
  EXPECT_EQ(log_.lines().size(), static_cast<std::size_t>(kPairings));
  EXPECT_EQ(timeouts.size() + paired_lines.size(), log_.lines().size()) << log_.lines().size();
  std::set<std::string> recorded_in_log;
  for (const auto& line : paired_lines) recorded_in_log.insert(line.substr(15, 64));

  std::set<std::string> in_roster;
  for (const auto& m : roster::RosterStore::load().members)
    if (joiners.count(m.pubkey_hex)) in_roster.insert(m.pubkey_hex);
  std::set<std::string> in_peer_addrs;
  for (const auto& [key, _] : peeraddrs::PeerAddrStore::load_from(perch::peer_addrs_path()).addrs)
    in_peer_addrs.insert(key);
  EXPECT_EQ(in_roster, recorded_in_log);
  EXPECT_EQ(in_peer_addrs, recorded_in_log);
  for (const auto& key : cut_off) EXPECT_EQ(recorded_in_log.count(key), 0u) << key;
}

}  // namespace
}  // namespace vyr::pairhost
