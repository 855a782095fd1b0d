// The building blocks of the re-seed scenarios: fixture seeds, subnet lists,
// host start-up, the scenario hooks and the polling helper.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vyr/base/bytes.h"
#include "vyr/base/locked.h"
#include "vyr/daemon/nethost.h"
#include "vyr/proto/identity.h"
#include "vyr/testing/eventually.h"

namespace vyr::reseed {

using nethost::NetHooks;
using nethost::NetHost;
using nethost::SubnetProvider;
using nethost::SubnetSeed;

// Ends the running scenario with this message; the harness reports it.
struct ScenarioFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void fail(const std::string& message);

struct Adoption {
  std::string subnet;
  Bytes seed;
  std::uint64_t epoch = 0;
  bool operator==(const Adoption&) const = default;
};
// Printed by the harness when an equality check on adoptions fails.
void PrintTo(const Adoption& a, std::ostream* os);

using AdoptionProbe = std::shared_ptr<Locked<std::vector<Adoption>>>;
AdoptionProbe new_probe();
std::vector<Adoption> adoptions(const AdoptionProbe& probe);

using RevokedSet = std::set<std::string>;

Bytes fixture_seed(std::uint8_t value);
SubnetSeed subnet_seed(std::string name, std::uint8_t value, std::uint64_t epoch);
SubnetSeed subnet_seed_with_previous(std::string name, std::uint8_t value, std::uint64_t epoch,
                                     std::uint8_t previous_value);
SubnetProvider fixed_provider(std::vector<SubnetSeed> subnets);
std::unique_ptr<NetHost> start_host(identity::NodeIdentity identity, std::vector<SubnetSeed> subnets);
NetHooks scenario_hooks(RevokedSet revoked, AdoptionProbe probe);

inline constexpr int kPollTries = 400;
// True as soon as the condition holds; false after kPollTries failed tries,
// 5 ms apart (about 2 seconds).
inline bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < kPollTries; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(testing::kPollInterval);
  }
  return false;
}

}  // namespace vyr::reseed
