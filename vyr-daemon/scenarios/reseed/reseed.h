// The scenario runner's fixtures: subnet seeds, a fixed provider, host
// start, the hooks the scenarios install, and polling.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "vyr/daemon/nethost.h"

namespace vyr::reseed {

using nethost::NetHooks;
using nethost::NetHost;
using nethost::SubnetProvider;
using nethost::SubnetSeed;

struct Adoption {
  std::string subnet;
  Bytes seed;
  std::uint64_t epoch = 0;
  bool operator==(const Adoption&) const = default;
};
void PrintTo(const Adoption& a, std::ostream* os);

// What a node's on_adopt hook received, in order.
struct AdoptionProbeState {
  std::mutex mu;
  std::vector<Adoption> records;
};
using AdoptionProbe = std::shared_ptr<AdoptionProbeState>;

Bytes fixture_seed(std::uint8_t byte);
SubnetSeed subnet_seed(std::string name, std::uint8_t byte, std::uint64_t epoch);
// The previous seed carries epoch - 1; epoch 0 is fatal.
SubnetSeed subnet_seed_with_previous(std::string name, std::uint8_t byte, std::uint64_t epoch,
                                     std::uint8_t previous_byte);
SubnetProvider fixed_provider(std::vector<SubnetSeed> subnets);
// Loopback, relays and local discovery off; a start failure ends the scenario.
std::unique_ptr<NetHost> start_host(identity::NodeIdentity identity, std::vector<SubnetSeed> subnets);
NetHooks scenario_hooks(std::set<std::string> revoked, AdoptionProbe probe);
// Up to 400 tries, 5 ms apart; true as soon as the condition holds.
bool eventually(const std::function<bool()>& condition);

void benign_offliner_is_reseeded_across_a_rotation();
void revoked_node_is_denied_and_never_reseeded();

}  // namespace vyr::reseed
