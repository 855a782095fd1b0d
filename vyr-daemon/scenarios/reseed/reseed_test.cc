/*
 * Unit tests for the scenario helpers: the polling loop's stop conditions, the shape of fixture
 * seeds and subnet records, the fixed provider, and the hooks' revocation answers, empty snapshots
 * and adoption recording.
 */
#include "reseed.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace vyr;
using namespace vyr::reseed;

TEST(Reseed, EventuallyStopsAtOnceOrAfterEveryTry) {
  int calls = 0;
  auto start = std::chrono::steady_clock::now();
  // A condition true on its first call returns after one call with no sleep, so well under 5 ms.
  EXPECT_TRUE(eventually([&] { return ++calls > 0; }));
  EXPECT_EQ(calls, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5));
  calls = 0;
  // A condition that is never true is called exactly kPollTries (400) times before false is
  // returned.
  EXPECT_FALSE(eventually([&] { return ++calls < 0; }));
  EXPECT_EQ(calls, kPollTries);
}

TEST(Reseed, FixtureSeedsAndSubnetLists) {
  auto one = fixture_seed(0x11), two = fixture_seed(0x22);
  ASSERT_EQ(one.size(), 20u);
  // Seeds of different bytes differ at every one of the 20 positions.
  for (std::size_t i = 0; i < one.size(); ++i) EXPECT_NE(one[i], two[i]);
  auto s = subnet_seed_with_previous("home", 0x22, 2, 0x11);
  EXPECT_EQ(s.epoch, 2u);
  ASSERT_TRUE(s.previous);
  EXPECT_EQ(s.previous->first, one);
  EXPECT_EQ(s.previous->second, 1u);
  EXPECT_FALSE(subnet_seed("home", 0x11, 1).previous);
  // Epoch 0 with a previous seed throws ScenarioFailure instead of wrapping.
  EXPECT_THROW(subnet_seed_with_previous("home", 0x22, 0, 0x11), ScenarioFailure);
  auto provider = fixed_provider({s});
  EXPECT_EQ(provider().size(), 1u);
  EXPECT_EQ(provider()[0].name, "home");
}

TEST(Reseed, HooksAnswerFromTheRevokedSetAndRecordAdoptions) {
  auto probe = new_probe();
  auto hooks = scenario_hooks({"ab"}, probe);
  // "ab" is in the revoked set and "cd" is not; the subnet argument plays no part.
  EXPECT_EQ((*hooks.is_revoked)("home", "ab"), std::optional<bool>(true));
  EXPECT_EQ((*hooks.is_revoked)("other", "cd"), std::optional<bool>(false));
  auto lists = (*hooks.snapshot)({"home"}, json::Value::object());
  EXPECT_TRUE(lists.members.empty() && lists.tombstones.empty());
  const Bytes seed = fixture_seed(7);
  EXPECT_TRUE((*hooks.on_adopt)("home", seed, 3));
  EXPECT_EQ(adoptions(probe), (std::vector<Adoption>{{"home", seed, 3}}));
}
