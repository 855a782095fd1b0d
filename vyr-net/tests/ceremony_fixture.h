// Shared pieces of the ceremony tests: the subnet under test, a joiner plan
// and the checks of each outcome row.
#pragma once

#include <gtest/gtest.h>

#include "pairing_keys.h"
#include "vyr/net/pairing/responder.h"
#include "vyr/testing/test_joiner.h"

namespace pairing_test {

using namespace vyr;
using namespace vyr::wire;

// A fixed time well inside a step, so that now ± nothing crosses a boundary.
inline constexpr std::uint64_t kNow = 1'700'000'015;
inline const std::uint64_t kStep = totp::step(kNow);

inline totp::Seed home_seed() {
  totp::Seed s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(0xa0 + i);
  return s;
}

inline SubnetFacts home_facts() {
  SubnetFacts f;
  f.epoch = 2;
  f.seed = home_seed();
  f.members = {{"11", "home", "node-a", "mid-a", json::Value::parse(R"({"id":"x"})"), "1700000000", 2},
               {"22", "home", "", "", std::nullopt, "", 0}};
  f.tombstones = {{"33", "home", "1699999999000"}};
  return f;
}

inline test_joiner::Plan plan(test_joiner::Deviation d = test_joiner::Deviation::None,
                              std::uint64_t step = kStep) {
  test_joiner::Plan p{"home", step, PairingIntro{"laptop", "mid-j"}, home_seed(), std::nullopt,
                      key_of(0x10), key_of(0x20), d};
  return p;
}

template <class M>
const M* nth(const test_joiner::Report& r, std::size_t i) {
  return i < r.received.size() ? std::get_if<M>(&r.received[i]) : nullptr;
}

// The joiner saw exactly one Abort with this reason and value, then the end.
inline void expect_abort_only(const test_joiner::Report& r, AbortReason reason, std::uint64_t value) {
  ASSERT_EQ(r.received.size(), 1u);
  const Abort* a = nth<Abort>(r, 0);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->reason, static_cast<std::uint8_t>(reason));
  EXPECT_EQ(a->value, value);
  EXPECT_TRUE(r.stream_ended);
}

// Announce, Spake2, Done 1 and a Seed with the subnet's current seed, epoch
// and roster part, then the end of the stream.
inline void expect_success_frames(const test_joiner::Report& r, const SubnetFacts& facts) {
  ASSERT_EQ(r.received.size(), 4u);
  ASSERT_TRUE(nth<Announce>(r, 0));
  EXPECT_EQ(nth<Announce>(r, 0)->epoch, facts.epoch);
  ASSERT_TRUE(nth<Spake2>(r, 1));
  EXPECT_TRUE(r.responder_tag_ok);
  ASSERT_TRUE(nth<Done>(r, 2));
  EXPECT_TRUE(nth<Done>(r, 2)->accepted);
  const Seed* s = nth<Seed>(r, 3);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->seed, *facts.seed);
  EXPECT_EQ(s->epoch, facts.epoch);
  ASSERT_EQ(s->members.size(), facts.members.size());
  for (std::size_t i = 0; i < s->members.size(); ++i) {
    EXPECT_EQ(s->members[i].pubkey_hex, facts.members[i].pubkey_hex);
    EXPECT_EQ(s->members[i].label, facts.members[i].label);
    EXPECT_EQ(s->members[i].address.has_value(), facts.members[i].address.has_value());
  }
  ASSERT_EQ(s->tombstones.size(), facts.tombstones.size());
  for (std::size_t i = 0; i < s->tombstones.size(); ++i) {
    EXPECT_EQ(s->tombstones[i].pubkey_hex, facts.tombstones[i].pubkey_hex);
    EXPECT_EQ(s->tombstones[i].stamp, facts.tombstones[i].stamp);
  }
  EXPECT_TRUE(r.stream_ended);
}

}  // namespace pairing_test
