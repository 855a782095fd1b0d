// The seed-proof exchange that opens every mesh connection between hosts
// with a subnet provider: the proof rows and their classification, and the
// dialer and acceptor sides on one QUIC bidirectional stream. What travels
// on the stream is encoded in vyr-net's mesh/seedproof.h (the messages) and
// in seedproofx_wire.h (frames, roster lists, re-seed entries).
// The exchange logs nothing and never closes or registers the connection;
// its result decides admission.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "vyr/base/bytes.h"
#include "vyr/base/json.h"
#include "vyr/daemon/seedproofx_wire.h"
#include "vyr/net/mesh/seedproof.h"
#include "vyr/proto/identity.h"
#include "vyr/quic/quic.h"
#include "vyr/store/roster.h"

namespace vyr::seedproofx {

using seedproof::SeedProofRole;

// Subnet names proven on one connection.
using SubnetSet = std::set<std::string>;

// One subnet membership as the embedding program hands it to the host.
struct SubnetSeed {
  std::string name;
  Bytes seed;
  std::optional<std::pair<Bytes, std::uint64_t>> previous;  // (seed, epoch) before the rotation
  std::uint64_t epoch = 0;
};

// The embedding program's roster and seed storage as the exchange reaches
// it. Copies share the four callables; each may be called from any thread,
// also concurrently. An empty slot is treated as a hook that does nothing
// (snapshot: two empty lists; is_revoked: no verdict).
struct NetHooks {
  using Snapshot = std::function<RosterLists(const SubnetSet& proven, const json::Value& own_addr)>;
  using Merge = std::function<void(std::vector<RosterEntry> members, std::vector<Tombstone> tombstones)>;
  // true: revoked, false: not revoked, none: no verdict.
  using IsRevoked = std::function<std::optional<bool>(const std::string& subnet, const std::string& peer_hex)>;
  using OnAdopt = std::function<bool(const std::string& subnet, ByteView seed, std::uint64_t epoch)>;

  std::shared_ptr<const Snapshot> snapshot;
  std::shared_ptr<const Merge> merge;
  std::shared_ptr<const IsRevoked> is_revoked;
  std::shared_ptr<const OnAdopt> on_adopt;
};

// ---- Proof rows and classification ---------------------------------------

// Name -> membership; for a name listed twice, the last entry. Points into
// the subnet list, which outlives the exchange.
using SubnetIndex = std::unordered_map<std::string, const SubnetSeed*>;
SubnetIndex build_subnet_index(const std::vector<SubnetSeed>& subnets);

struct KeyedProofContext {
  seedproof::SeedProofContext context;
  std::uint64_t epoch = 0;
  seedproof::Mk mk{};  // kept for this exchange only
};

struct ProofRow {
  std::string name;
  KeyedProofContext current;
  std::optional<KeyedProofContext> previous;
};

enum class RevocationAnswer { NotRevoked, Revoked, NoVerdict, NoHooks };
enum class RowVerdict { Proven, Reseed, Ignore };

struct ExchangeOutcome {
  std::vector<std::string> reseed;  // in row order
  SubnetSet proven;
};

KeyedProofContext proof_context(ByteView seed, std::string_view subnet, std::uint64_t epoch,
                                const identity::NodePublicKey& dialer_id,
                                const identity::NodePublicKey& acceptor_id,
                                const seedproof::Nonce& dialer_nonce,
                                const seedproof::Nonce& acceptor_nonce);
// One row per name, in order; none when a name is not in the index.
std::optional<std::vector<ProofRow>> build_proof_rows(const std::vector<std::string>& names,
                                                      const SubnetIndex& index,
                                                      const identity::NodePublicKey& dialer_id,
                                                      const identity::NodePublicKey& acceptor_id,
                                                      const seedproof::Nonce& dialer_nonce,
                                                      const seedproof::Nonce& acceptor_nonce);
// The current seed's entry, then the previous seed's when there is one.
std::vector<seedproof::ProofEntry> proofs_for_row(const ProofRow& row, SeedProofRole own_role);

struct PeerProved {
  bool current = false;
  bool previous = false;
};
PeerProved peer_proved(const ProofRow& row, const std::vector<seedproof::ProofEntry>& entries,
                       SeedProofRole peer_role);
RevocationAnswer revocation_answer(const std::optional<NetHooks>& hooks, const std::string& subnet,
                                   const std::string& peer_hex);
RowVerdict row_verdict(bool proved_current, bool proved_previous, RevocationAnswer answer);
// Rows and peer lists side by side, up to the shorter; is_revoked once per row.
ExchangeOutcome classify_peer_proofs(const std::vector<ProofRow>& rows,
                                     const std::vector<std::vector<seedproof::ProofEntry>>& peer_entries,
                                     SeedProofRole peer_role, const std::string& peer_hex,
                                     const std::optional<NetHooks>& hooks);
// None when nothing was proven and nothing re-seeded; else the proven set.
std::optional<SubnetSet> exchange_result(ExchangeOutcome outcome);

// ---- The exchange --------------------------------------------------------

// Why an exchange does not admit the connection. Callers show every kind
// alike (the dialer: "seed-proof failed: peer is not a subnet member"); the
// kind and the stream's error underneath are for a log or a test.
struct ExchangeError {
  enum class Kind {
    BadPeerKey,      // the connection's remote id is not an Ed25519 key
    Open,            // the stream could not be opened or accepted
    Write,           // a frame could not be written
    Read,            // a frame did not arrive: the stream failed or ended
    Malformed,       // a frame's length was refused, or its body is not the message due
    NoCommonSubnet,  // the two nodes share no subnet name
    UnknownSubnet,   // the acceptor named a subnet the dialer does not hold
    NothingProven,   // the peer proved nothing and qualified for no re-seed
  };
  Kind kind = Kind::NothingProven;
  std::optional<quic::Error> cause;  // Open, Write, Read: the stream's error

  // For logs, e.g. "frame not read: stream reset by peer with code 7".
  std::string describe() const;
  bool operator==(const ExchangeError&) const = default;
};
template <class T>
using ExchangeResult = std::expected<T, ExchangeError>;

// Runs one side of the exchange on the connection's first bidirectional
// stream (opened by the dialer). A set = admit with that proven set,
// possibly empty; an error = do not admit. Every argument must outlive the
// returned awaitable.
asio::awaitable<ExchangeResult<SubnetSet>> seed_proof_exchange(const quic::Connection& connection,
                                                               identity::NodePublicKey own_key,
                                                               SeedProofRole role,
                                                               const std::vector<SubnetSeed>& subnets,
                                                               const std::optional<NetHooks>& hooks,
                                                               const json::Value& own_addr);

asio::awaitable<ExchangeResult<SubnetSet>> run_dialer_side(
    quic::SendStream& send, quic::RecvStream& recv, const std::vector<SubnetSeed>& subnets,
    const SubnetIndex& index, const identity::NodePublicKey& dialer_id,
    const identity::NodePublicKey& acceptor_id, const std::string& peer_hex,
    const std::optional<NetHooks>& hooks, const json::Value& own_addr);

asio::awaitable<ExchangeResult<SubnetSet>> run_acceptor_side(
    quic::SendStream& send, quic::RecvStream& recv, const SubnetIndex& index,
    const identity::NodePublicKey& dialer_id, const identity::NodePublicKey& acceptor_id,
    const std::string& peer_hex, const std::optional<NetHooks>& hooks, const json::Value& own_addr);

// Roster lists, dialer first; nothing without hooks; never fails the exchange.
asio::awaitable<void> exchange_lists(quic::SendStream& send, quic::RecvStream& recv,
                                     const std::optional<NetHooks>& hooks, const json::Value& own_addr,
                                     const SubnetSet& proven, const std::vector<std::string>& reseed,
                                     SeedProofRole role);
// Re-seed lists, dialer first; nothing without hooks; never fails the exchange.
asio::awaitable<void> reseed_step(quic::SendStream& send, quic::RecvStream& recv,
                                  const std::optional<NetHooks>& hooks,
                                  const std::vector<std::string>& reseed, const SubnetIndex& index,
                                  const SubnetSet& proven, SeedProofRole role);

std::vector<ReseedEntry> reseed_entries_for(const std::vector<std::string>& names, const SubnetIndex& index);
seedproof::Nonce new_nonce();

}  // namespace vyr::seedproofx
