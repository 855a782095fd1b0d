/*
 * Implements the scenario helpers: failing by throwing ScenarioFailure, adoption probes kept in a
 * Locked list, fixture seeds and subnet records, host start-up with a fixed subnet list, and hooks
 * for the hosts. A scenario starts its hosts, installs scenario_hooks with a probe, then polls
 * adoptions() on that probe. The hooks' on_adopt appends to the same Locked list that adoptions()
 * copies from, so the probe is shared between host and scenario.
 */
#include "reseed.h"

#include <ostream>

namespace vyr::reseed {

// Never returns, as the header's noreturn declaration requires.
void fail(const std::string& message) { throw ScenarioFailure(message); }

void PrintTo(const Adoption& a, std::ostream* os) {
  *os << "(\"" << a.subnet << "\", " << hex_lower(a.seed) << ", " << a.epoch << ")";
}

AdoptionProbe new_probe() { return std::make_shared<Locked<std::vector<Adoption>>>(); }

std::vector<Adoption> adoptions(const AdoptionProbe& probe) {
  // Copies the list inside the lock, so the caller inspects a snapshot while on_adopt may keep
  // appending.
  return probe->with([](const std::vector<Adoption>& list) { return list; });
}

// Twenty copies of the value; for example, 0x22 gives 20 bytes of 0x22.
Bytes fixture_seed(std::uint8_t value) { return Bytes(20, value); }

SubnetSeed subnet_seed(std::string name, std::uint8_t value, std::uint64_t epoch) {
  SubnetSeed s;
  s.name = std::move(name);
  s.seed = fixture_seed(value);
  s.epoch = epoch;
  return s;
}

SubnetSeed subnet_seed_with_previous(std::string name, std::uint8_t value, std::uint64_t epoch,
                                     std::uint8_t previous_value) {
  // Epoch 0 is rejected because the unsigned epoch - 1 below would wrap.
  if (epoch == 0) fail("subnet_seed_with_previous: epoch 0 has no previous epoch");
  SubnetSeed s = subnet_seed(std::move(name), value, epoch);
  // For example, epoch 2 with previous value 0x11 gives previous = (twenty 0x11 bytes, 1).
  s.previous = std::pair{fixture_seed(previous_value), epoch - 1};
  return s;
}

SubnetProvider fixed_provider(std::vector<SubnetSeed> subnets) {
  // Each call returns a copy of the same captured list.
  return SubnetProvider([subnets = std::move(subnets)] { return subnets; });
}

std::unique_ptr<NetHost> start_host(identity::NodeIdentity identity, std::vector<SubnetSeed> subnets) {
  auto host = NetHost::start(nethost::NetHostConfig{endpoint::RelayPolicy::disabled(), std::move(identity),
                                                    fixed_provider(std::move(subnets)),
                                                    endpoint::BindMode::loopback(), true});
  // The error's display text becomes the scenario's failure message.
  if (!host) fail("net host start: " + host.error().display());
  return std::move(*host);
}

NetHooks scenario_hooks(RevokedSet revoked, AdoptionProbe probe) {
  NetHooks hooks;
  hooks.snapshot = std::make_shared<const NetHooks::Snapshot>(
      [](const nethost::SubnetSet&, const json::Value&) { return seedproofx::RosterLists{}; });
  hooks.merge = std::make_shared<const NetHooks::Merge>(
      [](std::vector<roster::RosterEntry>, std::vector<roster::Tombstone>) {});
  hooks.is_revoked = std::make_shared<const NetHooks::IsRevoked>(
      [revoked = std::move(revoked)](const std::string&, const std::string& peer_hex) -> std::optional<bool> {
        return revoked.contains(peer_hex);
      });
  hooks.on_adopt = std::make_shared<const NetHooks::OnAdopt>(
      [probe = std::move(probe)](const std::string& subnet, ByteView seed, std::uint64_t epoch) {
        // Appends inside the probe's lock, which adoptions() also takes.
        probe->with([&](std::vector<Adoption>& list) {
          list.push_back(Adoption{subnet, Bytes(seed.begin(), seed.end()), epoch});
        });
        // Reports true for every adoption.
        return true;
      });
  return hooks;
}

}  // namespace vyr::reseed
