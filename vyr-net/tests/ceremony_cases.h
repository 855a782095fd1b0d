// The outcome table of the responder, as checks that run over any transport:
// a Runner plays one session against the test joiner.
#pragma once

#include <functional>

#include "ceremony_fixture.h"

namespace pairing_test {

using test_joiner::Deviation;

// Either part can be absent when the runner's session did not get that far.
struct SessionRun {
  std::optional<PairingResult<PairingOutcome>> result;
  std::optional<test_joiner::Report> report;
};

// Plays the plan against a responder whose only subnet is "home" with these
// facts, using this limiter, at kNow.
using Runner = std::function<SessionRun(const test_joiner::Plan&, const SubnetFacts&, ratelimit::RateLimiter&)>;

// Formats the outcome for assertions as "(no result)", "(success)", or the error's display text.
inline std::string error_of(const SessionRun& r) {
  if (!r.result) return "(no result)";
  return *r.result ? "(success)" : r.result->error().display();
}

// Steps kStep-1, kStep and kStep+1 all succeed. Afterwards the limiter holds a default-constructed
// entry for home.
inline void check_success_within_the_window(const Runner& run) {
  for (std::uint64_t step : {kStep, kStep - 1, kStep + 1}) {
    ratelimit::RateLimiter limiter;
    SessionRun r = run(plan(Deviation::None, step), home_facts(), limiter);
    ASSERT_TRUE(r.result && *r.result) << error_of(r);
    EXPECT_EQ((*r.result)->joiner, key_of(0x10).to_hex());
    EXPECT_EQ((*r.result)->subnet, "home");
    EXPECT_EQ((*r.result)->intro, (PairingIntro{"laptop", "mid-j"}));
    expect_success_frames(*r.report, home_facts());
    EXPECT_EQ(*limiter.find("home"), ratelimit::RateLimitEntry{});
  }
}

// Empty member and tombstone lists still complete the session. The frames are checked against the
// emptied facts.
inline void check_empty_roster(const Runner& run) {
  ratelimit::RateLimiter limiter;
  SubnetFacts facts = home_facts();
  facts.members.clear();
  facts.tombstones.clear();
  SessionRun r = run(plan(), facts, limiter);
  ASSERT_TRUE(r.result && *r.result) << error_of(r);
  expect_success_frames(*r.report, facts);
}

// Covers refusals before admission: an unknown subnet, an already active ceremony, a rate limit,
// and a first frame that is not Hello. None of them changes what the limiter already holds.
inline void check_refusals_before_the_ceremony(const Runner& run) {
  {
    ratelimit::RateLimiter limiter;
    test_joiner::Plan p = plan();
    p.subnet = "work";
    SessionRun r = run(p, home_facts(), limiter);
    EXPECT_EQ(error_of(r), "pairing rejected: unknown subnet work");
    expect_abort_only(*r.report, AbortReason::UnknownSubnet, 0);
    EXPECT_TRUE(limiter.empty());
  }
  {
    ratelimit::RateLimiter limiter;
    // A ceremony begun at kNow - 10 is still active, so the session is refused and the entry keeps
    // that start.
    ASSERT_TRUE(limiter.try_begin("home", kNow - 10));
    SessionRun r = run(plan(), home_facts(), limiter);
    EXPECT_EQ(error_of(r), "pairing refused: a pairing ceremony is already active for this subnet");
    expect_abort_only(*r.report, AbortReason::AlreadyActive, 0);
    EXPECT_EQ(*limiter.find("home"), (ratelimit::RateLimitEntry{kNow - 10, 0, 0}));
  }
  {
    ratelimit::RateLimiter limiter;
    // Three rounds of begin and fail, with the last failure at kNow. The responder then reports a
    // 4-second wait, both in the message and as the Abort value.
    for (std::uint64_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(limiter.try_begin("home", kNow - 100 + 10 * i));
      limiter.on_failure("home", i == 2 ? kNow : kNow - 100 + 10 * i);
    }
    SessionRun r = run(plan(), home_facts(), limiter);
    EXPECT_EQ(error_of(r), "pairing refused: pairing rate-limited \u2014 retry in 4s");
    expect_abort_only(*r.report, AbortReason::RateLimited, 4);
    EXPECT_EQ(limiter.find("home")->failures, 3u);
  }
  {
    ratelimit::RateLimiter limiter;
    SessionRun r = run(plan(Deviation::Spake1First), home_facts(), limiter);
    EXPECT_EQ(error_of(r), "pairing wire protocol error: expected Hello, got Spake1");
    // A wrong first frame gets no reply frame at all.
    EXPECT_TRUE(r.report->received.empty());
    EXPECT_TRUE(limiter.empty());
  }
}

// Each case passes admission and then fails. Every case must leave home's entry with no active
// ceremony and one failure.
inline void check_failures_after_admission(const Runner& run) {
  SubnetFacts bad_seed = home_facts();
  // A missing seed makes the responder abort with Failed before sending any SPAKE frame.
  bad_seed.seed.reset();
  struct Case {
    const char* name;
    test_joiner::Plan plan;
    SubnetFacts facts;
    std::string error;
    std::function<void(const test_joiner::Report&)> frames;
  };
  // Expects n frames from the responder: Announce first, then Spake2 when n is above 1.
  auto frames_then_open = [](std::size_t n) {
    return [n](const test_joiner::Report& r) {
      EXPECT_EQ(r.received.size(), n);
      EXPECT_TRUE(nth<Announce>(r, 0));
      if (n > 1) {
        EXPECT_TRUE(nth<Spake2>(r, 1));
      }
    };
  };
  // After a bad Confirm, the responder sends Done with accepted false and ends the stream without
  // a Seed.
  auto done_zero = [](const test_joiner::Report& r) {
    ASSERT_EQ(r.received.size(), 3u);
    ASSERT_TRUE(nth<Done>(r, 2));
    EXPECT_FALSE(nth<Done>(r, 2)->accepted);
    EXPECT_TRUE(r.stream_ended);  // and no Seed
  };
  test_joiner::Plan wrong_password = plan();
  // A code that differs from the responder's gives different keys, so each side's tag fails at the
  // other.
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
         // A Spake1 of the wrong length is answered with Announce, then an Abort with reason byte
         // 5 and value 0, then the end of the stream.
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
    // Each case gets a fresh limiter, so failures do not carry over from one case to the next.
    ratelimit::RateLimiter limiter;
    SessionRun r = run(c.plan, c.facts, limiter);
    EXPECT_EQ(error_of(r), c.error);
    // Frames are checked only when the runner produced a report.
    if (r.report) c.frames(*r.report);
    // Every failure after admission counts against the subnet.
    ASSERT_TRUE(limiter.find("home"));
    EXPECT_EQ(*limiter.find("home"), (ratelimit::RateLimitEntry{std::nullopt, kNow + 1, 1}));
  }
}

}  // namespace pairing_test
