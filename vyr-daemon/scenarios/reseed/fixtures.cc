// The scenarios' fixtures: seeds, provider, host start, hooks and polling.
#include <chrono>
#include <stdexcept>
#include <thread>

#include "reseed.h"
#include "vyr/base/error.h"

namespace vyr::reseed {

// Prints an adoption as ("home", <seed in lowercase hex>, 2), so a failed equality check shows
// subnet, seed and epoch.
void PrintTo(const Adoption& a, std::ostream* os) {
  *os << "(\"" << a.subnet << "\", " << hex_lower(a.seed) << ", " << a.epoch << ")";
}

// The seed is 20 copies of one byte, so 0x11 and 0x22 give seeds that differ at every position.
Bytes fixture_seed(std::uint8_t byte) { return Bytes(20, byte); }

SubnetSeed subnet_seed(std::string name, std::uint8_t byte, std::uint64_t epoch) {
  return SubnetSeed{std::move(name), fixture_seed(byte), std::nullopt, epoch};
}

SubnetSeed subnet_seed_with_previous(std::string name, std::uint8_t byte, std::uint64_t epoch,
                                     std::uint8_t previous_byte) {
  // Refusing epoch 0 matters because epoch - 1 is unsigned and would wrap to the largest uint64
  // value.
  if (epoch == 0) fatal("subnet_seed_with_previous: epoch 0 has no previous epoch");
  // The previous seed is paired with epoch - 1. For example, epoch 2 with previous byte 0x11 gives
  // the previous pair (twenty 0x11 bytes, 1).
  return SubnetSeed{std::move(name), fixture_seed(byte), std::pair{fixture_seed(previous_byte), epoch - 1}, epoch};
}

SubnetProvider fixed_provider(std::vector<SubnetSeed> subnets) {
  // The provider is a shared callable that returns a copy of the captured list on every call, so
  // the host always sees the same subnets.
  return std::make_shared<const std::function<std::vector<SubnetSeed>()>>(
      [subnets = std::move(subnets)] { return subnets; });
}

std::unique_ptr<NetHost> start_host(identity::NodeIdentity identity, std::vector<SubnetSeed> subnets) {
  // The host starts with relay disabled and binds to loopback only, so the scenario's nodes reach
  // each other on the local machine.
  auto host = NetHost::start(nethost::NetHostConfig{endpoint::RelayPolicy::disabled(), identity,
                                                    fixed_provider(std::move(subnets)),
                                                    endpoint::BindMode::loopback(), true});
  // The harness reports the exception's text as the scenario's failure.
  if (!host) throw std::runtime_error("net host start: " + host.error().message);
  return std::move(*host);
}

NetHooks scenario_hooks(std::set<std::string> revoked, AdoptionProbe probe) {
  NetHooks hooks;
  // Snapshot returns empty roster lists and merge discards its input, so roster exchange adds
  // nothing to a scenario.
  hooks.snapshot = std::make_shared<const NetHooks::Snapshot>(
      [](const seedproofx::SubnetSet&, const json::Value&) { return seedproofx::RosterLists{}; });
  hooks.merge = std::make_shared<const NetHooks::Merge>(
      [](std::vector<roster::RosterEntry>, std::vector<roster::Tombstone>) {});
  hooks.is_revoked = std::make_shared<const NetHooks::IsRevoked>(
      [revoked = std::move(revoked)](const std::string&, const std::string& peer_hex) -> std::optional<bool> {
        return revoked.contains(peer_hex);
      });
  hooks.on_adopt = std::make_shared<const NetHooks::OnAdopt>(
      [probe = std::move(probe)](const std::string& subnet, ByteView seed, std::uint64_t epoch) {
        // The probe's mutex is held while appending, matching readers that take the same mutex
        // before copying the records.
        std::lock_guard lock(probe->mu);
        probe->records.push_back({subnet, Bytes(seed.begin(), seed.end()), epoch});
        return true;
      });
  return hooks;
}

// Checks the condition at once, then retries up to 400 times 5 ms apart (about 2 seconds), with no
// sleep after a success.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 400; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace vyr::reseed
