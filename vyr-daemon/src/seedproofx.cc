// The pure half of the exchange: proof rows and their classification.
#include "vyr/daemon/seedproofx.h"

#include <algorithm>

#include "vyr/base/crypto.h"

namespace vyr::seedproofx {

using seedproof::ProofEntry;

// Maps each subnet name to a pointer into the given vector, so the index is usable only while that
// vector lives unchanged; a duplicate name keeps the last entry.
SubnetIndex build_subnet_index(const std::vector<SubnetSeed>& subnets) {
  SubnetIndex index;
  for (const SubnetSeed& s : subnets) index[s.name] = &s;
  return index;
}

// Bundles the seed-proof context for one subnet and epoch with that epoch and the key from
// seedproof::derive_mk over seed, subnet and epoch, so proving and verifying draw on identical
// inputs.
KeyedProofContext proof_context(ByteView seed, std::string_view subnet, std::uint64_t epoch,
                                const identity::NodePublicKey& dialer_id,
                                const identity::NodePublicKey& acceptor_id,
                                const seedproof::Nonce& dialer_nonce,
                                const seedproof::Nonce& acceptor_nonce) {
  return KeyedProofContext{
      seedproof::SeedProofContext{std::string(subnet), epoch, dialer_id, acceptor_id, dialer_nonce,
                                  acceptor_nonce},
      epoch, seedproof::derive_mk(seed, subnet, epoch)};
}

// Builds one row per name, in the order given, each holding the current seed's keyed context and,
// when the subnet keeps a previous seed, that seed's context too. Order matters: the nth proofs
// frame on the stream is matched with the nth row.
std::optional<std::vector<ProofRow>> build_proof_rows(const std::vector<std::string>& names,
                                                      const SubnetIndex& index,
                                                      const identity::NodePublicKey& dialer_id,
                                                      const identity::NodePublicKey& acceptor_id,
                                                      const seedproof::Nonce& dialer_nonce,
                                                      const seedproof::Nonce& acceptor_nonce) {
  std::vector<ProofRow> rows;
  rows.reserve(names.size());
  for (const std::string& name : names) {
    auto it = index.find(name);
    // A single name outside the index voids the whole result rather than being skipped.
    if (it == index.end()) return std::nullopt;
    const SubnetSeed& s = *it->second;
    auto keyed = [&](ByteView seed, std::uint64_t epoch) {
      return proof_context(seed, name, epoch, dialer_id, acceptor_id, dialer_nonce, acceptor_nonce);
    };
    std::optional<KeyedProofContext> previous;
    if (s.previous) previous = keyed(s.previous->first, s.previous->second);
    rows.push_back(ProofRow{name, keyed(s.seed, s.epoch), std::move(previous)});
  }
  return rows;
}

// Builds this node's tags for one row, all made under its own role: the current epoch's entry
// first, then the previous epoch's entry when the row has one.
std::vector<ProofEntry> proofs_for_row(const ProofRow& row, SeedProofRole own_role) {
  std::vector<ProofEntry> entries;
  entries.push_back({row.current.epoch, seedproof::proof_tag(row.current.context, row.current.mk, own_role)});
  if (row.previous) {
    entries.push_back(
        {row.previous->epoch, seedproof::proof_tag(row.previous->context, row.previous->mk, own_role)});
  }
  return entries;
}

namespace {

// True if some entry carries the keyed epoch and a tag that verifies under the peer's role;
// entries for other epochs are never verified.
bool proves(const KeyedProofContext& keyed, const std::vector<ProofEntry>& entries, SeedProofRole peer_role) {
  return std::any_of(entries.begin(), entries.end(), [&](const ProofEntry& e) {
    return e.epoch == keyed.epoch && seedproof::verify_proof(keyed.context, keyed.mk, peer_role, e.tag);
  });
}

}  // namespace

// previous stays false when the row keeps no previous seed.
PeerProved peer_proved(const ProofRow& row, const std::vector<ProofEntry>& entries, SeedProofRole peer_role) {
  return PeerProved{proves(row.current, entries, peer_role),
                    row.previous && proves(*row.previous, entries, peer_role)};
}

// Tells apart having no hooks from having hooks that give no answer (no is_revoked hook, or a hook
// returning nothing), since row_verdict treats those two cases differently.
RevocationAnswer revocation_answer(const std::optional<NetHooks>& hooks, const std::string& subnet,
                                   const std::string& peer_hex) {
  if (!hooks) return RevocationAnswer::NoHooks;
  if (!hooks->is_revoked) return RevocationAnswer::NoVerdict;
  const std::optional<bool> answer = (*hooks->is_revoked)(subnet, peer_hex);
  if (!answer) return RevocationAnswer::NoVerdict;
  return *answer ? RevocationAnswer::Revoked : RevocationAnswer::NotRevoked;
}

// Only NotRevoked or NoHooks lets a proof of the previous seed earn a re-seed; NoVerdict counts
// only the current seed; Revoked is ignored whatever was proved. Example: current false, previous
// true gives Reseed under NoHooks but Ignore under NoVerdict.
RowVerdict row_verdict(bool proved_current, bool proved_previous, RevocationAnswer answer) {
  switch (answer) {
    case RevocationAnswer::NotRevoked:
    case RevocationAnswer::NoHooks:
      if (proved_current) return RowVerdict::Proven;
      return proved_previous ? RowVerdict::Reseed : RowVerdict::Ignore;
    case RevocationAnswer::NoVerdict:
      return proved_current ? RowVerdict::Proven : RowVerdict::Ignore;
    case RevocationAnswer::Revoked:
      break;
  }
  return RowVerdict::Ignore;
}

// Pairs rows with the peer's proof lists by position, so extra items in the longer vector are left
// out. The revocation hook is asked about every paired row, whether or not it was proved.
ExchangeOutcome classify_peer_proofs(const std::vector<ProofRow>& rows,
                                     const std::vector<std::vector<ProofEntry>>& peer_entries,
                                     SeedProofRole peer_role, const std::string& peer_hex,
                                     const std::optional<NetHooks>& hooks) {
  ExchangeOutcome outcome;
  // Example: with three rows and two lists, the third row is never classified.
  const std::size_t n = std::min(rows.size(), peer_entries.size());
  for (std::size_t i = 0; i < n; ++i) {
    const PeerProved proved = peer_proved(rows[i], peer_entries[i], peer_role);
    const RevocationAnswer answer = revocation_answer(hooks, rows[i].name, peer_hex);
    switch (row_verdict(proved.current, proved.previous, answer)) {
      case RowVerdict::Proven:
        outcome.proven.insert(rows[i].name);
        break;
      case RowVerdict::Reseed:
        outcome.reseed.push_back(rows[i].name);
        break;
      case RowVerdict::Ignore:
        break;
    }
  }
  return outcome;
}

// A peer that earned only re-seeds still succeeds, with an empty proven set; the only failure is
// nothing proven and nothing to re-seed.
std::optional<SubnetSet> exchange_result(ExchangeOutcome outcome) {
  if (outcome.proven.empty() && outcome.reseed.empty()) return std::nullopt;
  return std::move(outcome.proven);
}

// Lists the seeds this node pushes to a peer that proved only an older seed: the current seed and
// epoch per name. Names not in the index are skipped silently.
std::vector<ReseedEntry> reseed_entries_for(const std::vector<std::string>& names, const SubnetIndex& index) {
  std::vector<ReseedEntry> entries;
  for (const std::string& name : names) {
    auto it = index.find(name);
    if (it == index.end()) continue;
    entries.push_back({name, it->second->seed, it->second->epoch});
  }
  return entries;
}

// A fresh random 32-byte nonce, drawn once per exchange by each side.
seedproof::Nonce new_nonce() { return crypto::random_array<32>(); }

}  // namespace vyr::seedproofx
