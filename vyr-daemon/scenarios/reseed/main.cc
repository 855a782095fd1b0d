// The scenario runner: the two re-seed scenarios, handed to GoogleTest,
// whose command line and result lines the program keeps.
#include <gtest/gtest.h>

#include "reseed.h"

namespace vyr::reseed {
namespace {

// Fill bytes for the seeds of epoch 1 and epoch 2 of "home".
constexpr std::uint8_t kEpoch1Byte = 0x11;
constexpr std::uint8_t kEpoch2Byte = 0x22;

// The rotator: "home" at epoch 2, keeping epoch 1 as its previous seed.
std::vector<SubnetSeed> rotated_list() {
  return {subnet_seed_with_previous("home", kEpoch2Byte, 2, kEpoch1Byte)};
}
// The offliner: still on epoch 1.
std::vector<SubnetSeed> offline_list() { return {subnet_seed("home", kEpoch1Byte, 1)}; }

// Node A holds epoch 2 with epoch 1 as its previous seed, while B still holds epoch 1 and dials A.
// B must adopt exactly ("home", the 0x22 seed, 2), A must adopt nothing, and A must keep one
// connection.
void benign_offliner_is_reseeded_across_a_rotation() {
  auto a = start_host(identity::NodeIdentity::generate(), rotated_list());
  auto b = start_host(identity::NodeIdentity::generate(), offline_list());
  auto probe_a = new_probe();
  auto probe_b = new_probe();
  a->set_hooks(scenario_hooks({}, probe_a));
  b->set_hooks(scenario_hooks({}, probe_b));

  auto dialed = b->dial(a->endpoint_addr());
  // fail throws ScenarioFailure, which ends the scenario before any later check runs.
  if (!dialed) fail("dial reaches the fresh node: " + dialed.error().display());

  if (!eventually([&] { return !adoptions(probe_b).empty(); })) fail("the offliner received a seed push");
  const std::vector<Adoption> expected{{"home", fixture_seed(kEpoch2Byte), 2}};
  ASSERT_EQ(adoptions(probe_b), expected) << "current seed adopted";
  if (!adoptions(probe_a).empty()) fail("the fresh node adopts nothing");
  if (!eventually([&] { return a->connection_count() == 1; })) fail("conn kept alive for delivery");
  if (!a->proven_subnets(1).empty()) fail("a re-seed-only conn carries no proven subnet");

  // B is destroyed before A.
  b.reset();
  a.reset();
}

// A's hooks mark B's public-key hex as revoked. The dial result is discarded because only A's
// connection count and B's adoptions are judged.
void revoked_node_is_denied_and_never_reseeded() {
  auto a = start_host(identity::NodeIdentity::generate(), rotated_list());
  auto b_identity = identity::NodeIdentity::generate();
  const std::string b_hex = b_identity.public_key().to_hex();
  auto b = start_host(std::move(b_identity), offline_list());
  auto probe_b = new_probe();
  // A gets a fresh probe that is never read.
  a->set_hooks(scenario_hooks({b_hex}, new_probe()));
  b->set_hooks(scenario_hooks({}, probe_b));

  (void)b->dial(a->endpoint_addr());

  // This passes only if the count stays off 1 for the whole poll window, so it always takes about
  // 2 seconds.
  if (eventually([&] { return a->connection_count() == 1; })) fail("the rotator never admits the revokee");
  if (!adoptions(probe_b).empty()) fail("a revoked node is never re-seeded — it must re-pair");

  b.reset();
  a.reset();
}

// Wraps a plain function as a GoogleTest test. An exception thrown from the body, such as
// ScenarioFailure, is reported by GoogleTest as that test's failure.
class Scenario : public ::testing::Test {
 public:
  explicit Scenario(void (*body)()) : body_(body) {}
  void TestBody() override { body_(); }

 private:
  void (*body_)();
};

// Registers under the suite "reseed" with no type or value parameter. The factory makes a new
// Scenario each time GoogleTest runs the test.
void register_scenario(const char* name, void (*body)()) {
  ::testing::RegisterTest("reseed", name, nullptr, nullptr, __FILE__, __LINE__,
                        [body]() -> ::testing::Test* { return new Scenario(body); });
}

}  // namespace
}  // namespace vyr::reseed

int main(int argc, char** argv) {
  // Flags are parsed first, and the scenarios are registered before RUN_ALL_TESTS, so filters and
  // listing see them.
  testing::InitGoogleTest(&argc, argv);
  vyr::reseed::register_scenario("benign_offliner_is_reseeded_across_a_rotation",
                                 vyr::reseed::benign_offliner_is_reseeded_across_a_rotation);
  vyr::reseed::register_scenario("revoked_node_is_denied_and_never_reseeded",
                                 vyr::reseed::revoked_node_is_denied_and_never_reseeded);
  // Returns 0 only when every registered test passed.
  return RUN_ALL_TESTS();
}
