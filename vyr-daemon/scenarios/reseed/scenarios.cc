// The two end-to-end scenarios: node A rotated "home" from epoch 1 to 2,
// node B was offline and still holds epoch 1; B dials A.
#include <gtest/gtest.h>

#include "reseed.h"

namespace vyr::reseed {

namespace {

// Fill bytes for the seeds of epoch 1 and epoch 2.
constexpr std::uint8_t kEpoch1Byte = 0x11;
constexpr std::uint8_t kEpoch2Byte = 0x22;

std::vector<SubnetSeed> rotated_list() { return {subnet_seed_with_previous("home", kEpoch2Byte, 2, kEpoch1Byte)}; }
std::vector<SubnetSeed> offline_list() { return {subnet_seed("home", kEpoch1Byte, 1)}; }

// Copies the records while holding the probe's mutex, so the copy is consistent even while
// on_adopt appends.
std::vector<Adoption> records_of(const AdoptionProbe& probe) {
  std::lock_guard lock(probe->mu);
  return probe->records;
}

}  // namespace

// A holds epoch 2 with epoch 1 as its previous seed, and offline B dials it. B must adopt exactly
// the epoch-2 seed, and A must adopt nothing.
void benign_offliner_is_reseeded_across_a_rotation() {
  auto host_a = start_host(identity::NodeIdentity::generate(), rotated_list());
  auto host_b = start_host(identity::NodeIdentity::generate(), offline_list());
  auto probe_a = std::make_shared<AdoptionProbeState>();
  auto probe_b = std::make_shared<AdoptionProbeState>();
  host_a->set_hooks(scenario_hooks({}, probe_a));
  host_b->set_hooks(scenario_hooks({}, probe_b));

  auto dialed = host_b->dial(host_a->endpoint_addr());
  // On failure, ASSERT_* returns from this function, so the remaining checks are skipped and the
  // hosts are destroyed by their unique_ptrs.
  ASSERT_TRUE(dialed.has_value()) << "dial reaches the fresh node: " << dialed.error().message;

  ASSERT_TRUE(eventually([&] { return !records_of(probe_b).empty(); })) << "the offliner received a seed push";
  const std::vector<Adoption> expected = {{"home", fixture_seed(kEpoch2Byte), 2}};
  ASSERT_EQ(records_of(probe_b), expected) << "current seed adopted";
  ASSERT_TRUE(records_of(probe_a).empty()) << "the fresh node adopts nothing";
  ASSERT_TRUE(eventually([&] { return host_a->connection_count() == 1; })) << "conn kept alive for delivery";
  ASSERT_TRUE(host_a->proven_subnets(1).empty()) << "a re-seed-only conn carries no proven subnet";

  // Teardown clears the dial result, drops the probes, then destroys B before A.
  dialed = {};
  probe_b.reset();
  probe_a.reset();
  host_b.reset();
  host_a.reset();
}

void revoked_node_is_denied_and_never_reseeded() {
  auto host_a = start_host(identity::NodeIdentity::generate(), rotated_list());
  const identity::NodeIdentity id_b = identity::NodeIdentity::generate();
  const std::string hex_b = id_b.public_key().to_hex();
  // id_b is const, so it is copied into start_host, and hex_b stays derived from the same key.
  auto host_b = start_host(id_b, offline_list());
  auto probe_b = std::make_shared<AdoptionProbeState>();
  // A revokes B's key hex; A's own probe is never read.
  host_a->set_hooks(scenario_hooks({hex_b}, std::make_shared<AdoptionProbeState>()));
  host_b->set_hooks(scenario_hooks({}, probe_b));

  (void)host_b->dial(host_a->endpoint_addr());

  // This holds only if the count never reaches 1 during the whole poll window (about 2 seconds).
  ASSERT_FALSE(eventually([&] { return host_a->connection_count() == 1; }))
      << "the rotator never admits the revokee";
  ASSERT_TRUE(records_of(probe_b).empty()) << "a revoked node is never re-seeded — it must re-pair";

  probe_b.reset();
  host_b.reset();
  host_a.reset();
}

}  // namespace vyr::reseed
