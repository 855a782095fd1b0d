// TOTP codes and the pairing rate limiter.
#include <gtest/gtest.h>

#include <limits>

#include "vyr/net/pairing/ratelimit.h"
#include "vyr/net/pairing/totp.h"
#include "vyr/net/pairing/wire.h"

using namespace vyr;

namespace {
// Copies the 20 ASCII digits used by the RFC 4226 test vectors into the front of a Seed.
totp::Seed rfc4226_secret() {
  totp::Seed s;
  std::string_view text = "12345678901234567890";
  std::copy(text.begin(), text.end(), s.begin());
  return s;
}
}  // namespace

// step divides Unix seconds by 30: 29 gives 0, 30 gives 1, and 1'700'000'010 / 30 = 56'666'667.
// step_within_window accepts steps at most one apart in either order, and 0 against the maximum
// does not wrap.
TEST(Totp, StepsAndWindow) {
  EXPECT_EQ(totp::step(29), 0u);
  EXPECT_EQ(totp::step(30), 1u);
  EXPECT_EQ(totp::step(1'700'000'009), 56'666'666u);
  EXPECT_EQ(totp::step(1'700'000'010), 56'666'667u);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case { std::uint64_t a, b; bool within; };
  for (auto c : {Case{5, 6, true}, Case{6, 5, true}, Case{5, 5, true}, Case{5, 7, false}, Case{7, 5, false},
                 Case{0, kMax, false}, Case{kMax, 0, false}, Case{kMax, kMax - 1, true}}) {
    EXPECT_EQ(totp::step_within_window(c.a, c.b), c.within) << c.a << " " << c.b;
  }
}

// For counters 0 to 9, hotp_code with 6 digits must give the listed values, and pairing_code must
// give the same numbers as text.
TEST(Totp, Rfc4226AppendixD) {
  const std::uint32_t expected[10] = {755224, 287082, 359152, 969429, 338314,
                                      254676, 287922, 162583, 399871, 520489};
  for (std::uint64_t counter = 0; counter < 10; ++counter) {
    EXPECT_EQ(totp::hotp_code(rfc4226_secret(), counter, 6), expected[counter]) << counter;
    EXPECT_EQ(wire::pairing_code(rfc4226_secret(), counter), std::to_string(expected[counter]));
  }
}

TEST(Totp, PairingCodeIsZeroPadded) {
  // Find counters whose value has fewer than 6 digits; the code keeps 6.
  int padded = 0;
  // Scans until three codes below 100000 are found; the 2000 cap ends the loop even if fewer
  // exist, and the final check then fails.
  for (std::uint64_t counter = 0; counter < 2000 && padded < 3; ++counter) {
    std::uint32_t value = totp::hotp_code(rfc4226_secret(), counter, 6);
    std::string code = wire::pairing_code(rfc4226_secret(), counter);
    ASSERT_EQ(code.size(), 6u);
    // The padded text still parses to the same number.
    EXPECT_EQ(std::stoul(code), value);
    if (value < 100'000) {
      EXPECT_EQ(code[0], '0') << counter;
      ++padded;
    }
  }
  EXPECT_EQ(padded, 3);
}

// The block is 2^(n-1) seconds for n failures (1, 2, 4, ... 2048 at 12), and 3600 from 13 failures
// on, including 64 and the uint32 maximum.
TEST(RateLimit, BackoffTable) {
  struct Case { std::uint32_t failures; std::uint64_t secs; };
  for (auto c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{3, 4}, Case{10, 512}, Case{11, 1024}, Case{12, 2048},
                 Case{13, 3600}, Case{63, 3600}, Case{64, 3600}, Case{4'294'967'295u, 3600}}) {
    EXPECT_EQ(ratelimit::backoff_secs(c.failures), c.secs) << c.failures;
  }
}

// At the maximum failure count, the count stays put and the block ends at now plus 3600 (100
// becomes 3700). Near the uint64 maximum the sum saturates.
TEST(RateLimit, RecordFailureSaturates) {
  ratelimit::RateLimitEntry e;
  e.failures = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(e.record_failure(100), 3700u);
  EXPECT_EQ(e.failures, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(e.record_failure(std::numeric_limits<std::uint64_t>::max() - 5), std::numeric_limits<std::uint64_t>::max());
}

// try_begin refuses while a ceremony started less than 60 s ago is still active. A start time
// later than now counts as 0 elapsed.
TEST(RateLimit, ActiveAndStaleCeremonies) {
  using E = ratelimit::RateLimitError;
  ratelimit::RateLimiter lim;
  ASSERT_TRUE(lim.try_begin("home", 1000));
  EXPECT_EQ(lim.try_begin("home", 1059).error(), E::already_active());
  // Earlier than the start: elapsed counts as 0.
  EXPECT_EQ(lim.try_begin("home", 900).error(), E::already_active());
  // 60 s after an unreported start: stale, a first failure, blocked 1 s.
  auto stale = lim.try_begin("home", 1060);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), E::rate_limited(1));
  EXPECT_EQ(stale.error().display(), "pairing rate-limited \u2014 retry in 1s");
  EXPECT_EQ(*lim.find("home"), (ratelimit::RateLimitEntry{std::nullopt, 1061, 1}));
  EXPECT_TRUE(lim.try_begin("home", 1061));
  // Active beats blocked.
  lim.on_failure("home", 1061);
  EXPECT_FALSE(lim.find("home")->active_since);
  EXPECT_EQ(E::already_active().display(), "a pairing ceremony is already active for this subnet");
}

TEST(RateLimit, FailuresInARowThenSuccess) {
  ratelimit::RateLimiter lim;
  const std::uint64_t t = 5000;
  // Three failures, each reported at t (attempts admitted as the blocks end).
  for (std::uint64_t i = 0; i < 3; ++i) {
    // Attempts come at t, t+2 and t+4, and every failure is reported at t, so the blocks end at
    // t+1, t+2 and t+4.
    ASSERT_TRUE(lim.try_begin("home", t + 2 * i));
    lim.on_failure("home", t);
  }
  EXPECT_EQ(lim.try_begin("home", t + 3).error(), ratelimit::RateLimitError::rate_limited(1));
  ASSERT_TRUE(lim.try_begin("home", t + 4));
  // on_success resets the entry to its default, so the next failure counts as the first again: a
  // block of 1 s from t+4.
  lim.on_success("home");
  EXPECT_EQ(*lim.find("home"), ratelimit::RateLimitEntry{});
  ASSERT_TRUE(lim.try_begin("home", t + 4));
  lim.on_failure("home", t + 4);
  EXPECT_EQ(lim.find("home")->blocked_until, t + 5);
  // Other subnets are independent.
  EXPECT_TRUE(lim.try_begin("work", t + 4));
}

// Reports for a subnet that never began create no entry.
TEST(RateLimit, ReportsForUnknownSubnetsChangeNothing) {
  ratelimit::RateLimiter lim;
  lim.on_failure("home", 10);
  lim.on_success("home");
  EXPECT_TRUE(lim.empty());
}
