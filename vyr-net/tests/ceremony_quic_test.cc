// The pairing session end to end over QUIC on loopback: the responder on a
// real connection with the subnet and roster stores, the test joiner on the
// other end. Runs the same outcome table as the in-memory tests.
#include <gtest/gtest.h>

#include <functional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "ceremony_cases.h"
#include "vyr/quic/quic.h"

using namespace pairing_test;

namespace {

constexpr std::string_view kAlpn = "vyr-core/pair/0";

quic::EndpointConfig config(std::uint8_t fill) {
  quic::EndpointConfig c;
  c.secret_key.fill(fill);
  c.alpns = {std::string(kAlpn)};
  c.bind_addrs = {quic::SocketAddr(asio::ip::address_v4::loopback(), 0)};
  return c;
}

// The stores behind the facts: "home" as the only subnet, and a roster that
// also holds another subnet's records, which must not travel.
struct Stores {
  subnet::SubnetStore subnets;
  roster::RosterStore roster;
};

Stores stores_for(const SubnetFacts& facts) {
  Stores s;
  subnet::SubnetRecord home;
  home.name = "home";
  home.seed_hex = facts.seed ? hex_lower(*facts.seed) : std::string(40, 'g');
  home.epoch = facts.epoch;
  s.subnets.subnets.push_back(home);
  s.roster.members.push_back({"99", "work", "other", "", std::nullopt, "1", 1});
  for (auto m : facts.members) {
    m.subnet = "home";
    s.roster.members.push_back(m);
  }
  s.roster.tombstones.push_back({"98", "work", "1"});
  for (auto t : facts.tombstones) {
    t.subnet = "home";
    s.roster.tombstones.push_back(t);
  }
  return s;
}

// Set once the responder holds the connection (its side of the handshake
// is done); the io_context runs on one thread.
class Accepted {
 public:
  explicit Accepted(asio::any_io_executor ex) : signal_(ex, std::chrono::steady_clock::time_point::max()) {}
  void set() {
    done_ = true;
    signal_.cancel();
  }
  asio::awaitable<void> wait() {
    while (!done_) {
      std::error_code ec;
      co_await signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

 private:
  bool done_ = false;
  asio::steady_timer signal_;
};

// What the joiner does on its connection; it fills the run's report.
using JoinerSide = std::function<asio::awaitable<void>(quic::Connection&, SessionRun&, Accepted&)>;

SessionRun run_quic_with(const test_joiner::Plan& p, const SubnetFacts& facts, ratelimit::RateLimiter& limiter,
                         const JoinerSide& side) {
  SessionRun run;
  asio::io_context io;
  Stores stores = stores_for(facts);
  auto responder = quic::Endpoint::bind(io.get_executor(), config(0x20));
  auto joiner = quic::Endpoint::bind(io.get_executor(), config(0x10));
  EXPECT_TRUE(responder && joiner);
  if (!responder || !joiner) return run;
  EXPECT_EQ(responder->id(), p.responder.to_bytes());

  int finished = 0;
  quic::Connection responder_conn, joiner_conn;
  Accepted accepted(io.get_executor());
  auto one_done = [&] {
    if (++finished == 2) io.stop();
  };
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto incoming = co_await responder->accept();
    if (incoming) {
      auto conn = co_await incoming->accept();
      if (conn) {
        responder_conn = *conn;
        accepted.set();
        run.result = co_await wire::run_pairing_responder(responder_conn, p.responder, stores.subnets,
                                                          stores.roster, limiter, kNow);
      }
    }
    one_done();
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto addrs = responder->local_addrs();
    auto conn = co_await joiner->connect(responder->id(), addrs, std::string(kAlpn));
    if (conn) {
      joiner_conn = *conn;
      co_await side(joiner_conn, run, accepted);
    }
    one_done();
  }, asio::detached);
  io.run_for(std::chrono::seconds(20));
  EXPECT_TRUE(run.result && run.report) << "ceremony did not end";
  responder->close();
  joiner->close();
  io.restart();
  io.run_for(std::chrono::milliseconds(100));
  return run;
}

SessionRun run_quic(const test_joiner::Plan& p, const SubnetFacts& facts, ratelimit::RateLimiter& limiter) {
  auto side = [&p](quic::Connection& conn, SessionRun& run, Accepted&) -> asio::awaitable<void> {
    auto stream = co_await conn.open_bi();
    if (stream) run.report = co_await test_joiner::run(stream->send, stream->recv, p);
  };
  return run_quic_with(p, facts, limiter, side);
}

}  // namespace

TEST(CeremonyQuic, SuccessWithinTheWindow) { check_success_within_the_window(run_quic); }
TEST(CeremonyQuic, EmptyRosterStillSendsTwoCounts) { check_empty_roster(run_quic); }
TEST(CeremonyQuic, RefusalsBeforeTheCeremony) { check_refusals_before_the_ceremony(run_quic); }
TEST(CeremonyQuic, FailuresAfterAdmission) { check_failures_after_admission(run_quic); }

TEST(CeremonyQuic, TranscriptUsesTheConnectionsKey) {
  // The joiner claims another key than its endpoint proved: the responder
  // binds the transcript to the connection's key, so the tags disagree.
  test_joiner::Plan p = plan();
  p.joiner = key_of(0x11);
  ratelimit::RateLimiter limiter;
  SessionRun r = run_quic(p, home_facts(), limiter);
  EXPECT_EQ(error_of(r), "key confirmation failed \u2014 pairing aborted");
  ASSERT_TRUE(r.report);
  EXPECT_FALSE(r.report->responder_tag_ok);
  ASSERT_EQ(r.report->received.size(), 3u);
  EXPECT_FALSE(std::get<Done>(r.report->received[2]).accepted);
}

TEST(CeremonyQuic, NothingIsSentBeforeAHello) {
  // The joiner hangs up without opening a stream.
  ratelimit::RateLimiter limiter;
  auto hang_up = [](quic::Connection& conn, SessionRun& run, Accepted& accepted) -> asio::awaitable<void> {
    // Once the responder's side of the handshake is complete.
    co_await accepted.wait();
    conn.close(0, "bye");
    run.report.emplace();
    co_return;
  };
  SessionRun r = run_quic_with(plan(), home_facts(), limiter, hang_up);
  EXPECT_TRUE(error_of(r).starts_with("pairing wire io: accept_bi: ")) << error_of(r);
  EXPECT_TRUE(limiter.empty());

  // A first frame of length 0 is refused before anything is read or sent.
  auto zero_frame = [](quic::Connection& conn, SessionRun& run, Accepted&) -> asio::awaitable<void> {
    auto stream = co_await conn.open_bi();
    if (!stream) co_return;
    Bytes zero(4, 0);
    (void)co_await stream->send.write_all(zero);
    (void)co_await stream->send.finish();
    run.report.emplace();
  };
  r = run_quic_with(plan(), home_facts(), limiter, zero_frame);
  EXPECT_EQ(error_of(r), "pairing wire protocol error: frame length 0 out of range");
  EXPECT_TRUE(limiter.empty());
}
