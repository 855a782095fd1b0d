// The responder session and ceremony against the test joiner over in-memory
// streams: every outcome row, plus frame I/O failures.
#include <gtest/gtest.h>

#include <functional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "ceremony_fixture.h"
#include "mem_stream.h"

using namespace pairing_test;
using test_joiner::Deviation;

namespace {

struct SessionRun {
  std::optional<PairingResult<PairingOutcome>> result;
  std::optional<test_joiner::Report> report;
};

SessionRun run_mem(test_joiner::Plan p, std::optional<SubnetFacts> facts, ratelimit::RateLimiter& limiter,
            std::uint64_t now = kNow) {
  asio::io_context io;
  Pipe to_responder(io.get_executor()), to_joiner(io.get_executor());
  MemSend r_send(to_joiner), j_send(to_responder);
  MemRecv r_recv(to_responder), j_recv(to_joiner);
  SessionRun run;
  auto lookup = [&](const std::string& name) -> std::optional<SubnetFacts> {
    if (name != "home") return std::nullopt;
    return facts;
  };
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    run.result = co_await serve_pairing_stream(r_send, r_recv, p.joiner, p.responder, lookup, limiter, now);
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    run.report = co_await test_joiner::run(j_send, j_recv, p);
  }, asio::detached);
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(run.result && run.report) << "ceremony did not end";
  return run;
}

std::string error_of(const SessionRun& r) {
  if (!r.result) return "(no result)";
  return *r.result ? "(success)" : r.result->error().display();
}

}  // namespace

TEST(CeremonyMem, SuccessWithinTheWindow) {
  for (std::uint64_t step : {kStep, kStep - 1, kStep + 1}) {
    ratelimit::RateLimiter limiter;
    SessionRun r = run_mem(plan(Deviation::None, step), home_facts(), limiter);
    ASSERT_TRUE(r.result && *r.result) << error_of(r);
    EXPECT_EQ((*r.result)->joiner, key_of(0x10).to_hex());
    EXPECT_EQ((*r.result)->subnet, "home");
    EXPECT_EQ((*r.result)->intro, (PairingIntro{"laptop", "mid-j"}));
    expect_success_frames(*r.report, home_facts());
    EXPECT_EQ(*limiter.find("home"), ratelimit::RateLimitEntry{});
  }
}

TEST(CeremonyMem, EmptyRosterStillSendsTwoCounts) {
  ratelimit::RateLimiter limiter;
  SubnetFacts facts = home_facts();
  facts.members.clear();
  facts.tombstones.clear();
  SessionRun r = run_mem(plan(), facts, limiter);
  ASSERT_TRUE(r.result && *r.result) << error_of(r);
  expect_success_frames(*r.report, facts);
}

TEST(CeremonyMem, RefusalsBeforeTheCeremony) {
  {
    ratelimit::RateLimiter limiter;
    test_joiner::Plan p = plan();
    p.subnet = "work";
    SessionRun r = run_mem(p, home_facts(), limiter);
    EXPECT_EQ(error_of(r), "pairing rejected: unknown subnet work");
    expect_abort_only(*r.report, AbortReason::UnknownSubnet, 0);
    EXPECT_TRUE(limiter.empty());
  }
  {
    ratelimit::RateLimiter limiter;
    ASSERT_TRUE(limiter.try_begin("home", kNow - 10));
    SessionRun r = run_mem(plan(), home_facts(), limiter);
    EXPECT_EQ(error_of(r), "pairing refused: a pairing ceremony is already active for this subnet");
    expect_abort_only(*r.report, AbortReason::AlreadyActive, 0);
    EXPECT_EQ(*limiter.find("home"), (ratelimit::RateLimitEntry{kNow - 10, 0, 0}));
  }
  {
    ratelimit::RateLimiter limiter;
    for (std::uint64_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(limiter.try_begin("home", kNow - 100 + 10 * i));
      limiter.on_failure("home", i == 2 ? kNow : kNow - 100 + 10 * i);
    }
    SessionRun r = run_mem(plan(), home_facts(), limiter);
    EXPECT_EQ(error_of(r), "pairing refused: pairing rate-limited \u2014 retry in 4s");
    expect_abort_only(*r.report, AbortReason::RateLimited, 4);
    EXPECT_EQ(limiter.find("home")->failures, 3u);
  }
  {
    ratelimit::RateLimiter limiter;
    SessionRun r = run_mem(plan(Deviation::Spake1First), home_facts(), limiter);
    EXPECT_EQ(error_of(r), "pairing wire protocol error: expected Hello, got Spake1");
    EXPECT_TRUE(r.report->received.empty());
    EXPECT_TRUE(limiter.empty());
  }
}

TEST(CeremonyMem, FailuresAfterAdmission) {
  SubnetFacts bad_seed = home_facts();
  bad_seed.seed.reset();
  struct Case {
    const char* name;
    test_joiner::Plan plan;
    SubnetFacts facts;
    std::string error;
    std::function<void(const test_joiner::Report&)> frames;
  };
  auto frames_then_open = [](std::size_t n) {
    return [n](const test_joiner::Report& r) {
      EXPECT_EQ(r.received.size(), n);
      EXPECT_TRUE(nth<Announce>(r, 0));
      if (n > 1) {
        EXPECT_TRUE(nth<Spake2>(r, 1));
      }
    };
  };
  auto done_zero = [](const test_joiner::Report& r) {
    ASSERT_EQ(r.received.size(), 3u);
    ASSERT_TRUE(nth<Done>(r, 2));
    EXPECT_FALSE(nth<Done>(r, 2)->accepted);
    EXPECT_TRUE(r.stream_ended);  // and no Seed
  };
  test_joiner::Plan wrong_password = plan();
  wrong_password.password = "000000";
  const std::vector<Case> cases = {
      {"step +2", plan(Deviation::None, kStep + 2), home_facts(),
       "pairing rejected: TOTP step outside the \u00b11 window",
       [](auto& r) { expect_abort_only(r, AbortReason::TotpOutsideWindow, 0); }},
      {"step -2", plan(Deviation::None, kStep - 2), home_facts(),
       "pairing rejected: TOTP step outside the \u00b11 window",
       [](auto& r) { expect_abort_only(r, AbortReason::TotpOutsideWindow, 0); }},
      {"malformed seed", plan(), bad_seed, "pairing wire protocol error: stored seed is malformed",
       [](auto& r) { expect_abort_only(r, AbortReason::Failed, 0); }},
      {"abort for Spake1", plan(Deviation::AbortForSpake1), home_facts(),
       "key confirmation failed \u2014 pairing aborted", frames_then_open(1)},
      {"Done for Spake1", plan(Deviation::DoneForSpake1), home_facts(),
       "pairing wire protocol error: expected Spake1, got Done", frames_then_open(1)},
      {"short Spake1", plan(Deviation::ShortSpake1), home_facts(), "SPAKE2 handshake failed: invalid length",
       [](const test_joiner::Report& r) {
         ASSERT_EQ(r.received.size(), 2u);
         ASSERT_TRUE(nth<Abort>(r, 1));
         EXPECT_EQ(nth<Abort>(r, 1)->reason, 5);
         EXPECT_EQ(nth<Abort>(r, 1)->value, 0u);
         EXPECT_TRUE(r.stream_ended);
       }},
      {"abort for Confirm", plan(Deviation::AbortForConfirm), home_facts(),
       "key confirmation failed \u2014 pairing aborted", frames_then_open(2)},
      {"Done for Confirm", plan(Deviation::DoneForConfirm), home_facts(),
       "pairing wire protocol error: expected Confirm, got Done", frames_then_open(2)},
      {"wrong tag", plan(Deviation::WrongTag), home_facts(), "key confirmation failed \u2014 pairing aborted",
       done_zero},
      {"wrong password", wrong_password, home_facts(), "key confirmation failed \u2014 pairing aborted",
       [&](const test_joiner::Report& r) {
         done_zero(r);
         EXPECT_FALSE(r.responder_tag_ok);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ratelimit::RateLimiter limiter;
    SessionRun r = run_mem(c.plan, c.facts, limiter);
    EXPECT_EQ(error_of(r), c.error);
    if (r.report) c.frames(*r.report);
    // Every failure after admission counts against the subnet.
    ASSERT_TRUE(limiter.find("home"));
    EXPECT_EQ(*limiter.find("home"), (ratelimit::RateLimitEntry{std::nullopt, kNow + 1, 1}));
  }
}

TEST(FrameIo, WriteAndReadFailures) {
  asio::io_context io;
  Pipe pipe(io.get_executor());
  MemSend send(pipe);
  MemRecv recv(pipe);
  std::vector<std::string> seen;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    pipe.writes_left = 0;
    auto w = co_await write_pairing_frame(send, encode_done(true));
    seen.push_back(w ? "ok" : w.error().display());
    auto a = co_await send_pairing_abort(send, 1, 0);
    seen.push_back(a ? "ok" : a.error().display());
    seen.push_back(pipe.data.empty() && !pipe.fin ? "nothing written, not finished" : "wrote");
    pipe.writes_left = 1;
    auto b = co_await write_pairing_frame(send, encode_done(true));
    seen.push_back(b ? "ok" : b.error().display());
    // What arrived is a bare length, then the stream ends.
    pipe.fin = true;
    auto r1 = co_await read_pairing_frame(recv);
    seen.push_back(r1 ? "ok" : r1.error().display());
    auto r2 = co_await read_pairing_frame(recv);
    seen.push_back(r2 ? "ok" : r2.error().display());
  }, asio::detached);
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "pairing wire io: write len: stream stopped",
                      "pairing wire io: write len: stream stopped",
                      "nothing written, not finished",
                      "pairing wire io: write body: stream stopped",
                      "pairing wire io: read body: stream finished early",
                      "pairing wire io: read len: stream finished early",
                  }));
}

TEST(FrameIo, LengthBounds) {
  asio::io_context io;
  Pipe pipe(io.get_executor());
  MemRecv recv(pipe);
  std::vector<std::string> seen;
  // 65,536 is read in full; 0 and 65,537 are refused before reading a body.
  Bytes max_body(65536, 0);
  max_body[0] = static_cast<std::uint8_t>(Kind::Done);
  put_u32_be(pipe.data, 65536);
  put_bytes(pipe.data, max_body);
  put_u32_be(pipe.data, 0);
  put_u32_be(pipe.data, 65537);
  pipe.fin = true;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto m = co_await read_pairing_frame(recv);
      seen.push_back(m ? std::string(message_kind_name(*m)) : m.error().display());
    }
  }, asio::detached);
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(seen, (std::vector<std::string>{"Done", "pairing wire protocol error: frame length 0 out of range",
                                            "pairing wire protocol error: frame length 65537 out of range"}));
}

TEST(CeremonyMem, WriteFailureAfterAdmissionCountsAsFailure) {
  asio::io_context io;
  Pipe to_responder(io.get_executor()), to_joiner(io.get_executor());
  to_joiner.writes_left = 0;
  MemSend r_send(to_joiner), j_send(to_responder);
  MemRecv r_recv(to_responder);
  ratelimit::RateLimiter limiter;
  std::optional<PairingResult<PairingOutcome>> result;
  Bytes hello = test_joiner::encode_hello(Hello{"home", kStep, std::nullopt});
  put_u32_be(to_responder.data, static_cast<std::uint32_t>(hello.size()));
  put_bytes(to_responder.data, hello);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto lookup = [](const std::string&) { return std::optional(home_facts()); };
    result = co_await serve_pairing_stream(r_send, r_recv, key_of(0x10), key_of(0x20), lookup, limiter, kNow);
  }, asio::detached);
  io.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().display(), "pairing wire io: write len: stream stopped");
  EXPECT_EQ(limiter.find("home")->failures, 1u);
  EXPECT_FALSE(to_joiner.fin);
}
