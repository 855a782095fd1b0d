// The pairing session on a QUIC connection.
#include "vyr/net/pairing/responder.h"

namespace vyr::wire {

// Parses the connection's remote id as a node public key. A malformed id becomes a protocol error
// that carries the parser's own message.
PairingResult<identity::NodePublicKey> remote_node_key(const quic::Connection& conn) {
  auto key = identity::NodePublicKey::from_bytes(conn.remote_id());
  if (!key) return std::unexpected(PairingError::protocol("invalid remote id: " + key.error().display()));
  return *key;
}

// Accepts one bidirectional stream, takes the joiner's identity from the connection rather than
// from the stream, and hands both to serve_pairing_stream. An accept failure is reported as an I/O
// error that keeps the QUIC error.
asio::awaitable<PairingResult<PairingOutcome>> run_pairing_responder(quic::Connection& conn,
                                                                     identity::NodePublicKey own,
                                                                     const subnet::SubnetStore& subnets,
                                                                     const roster::RosterStore& roster,
                                                                     ratelimit::RateLimiter& limiter,
                                                                     std::uint64_t now) {
  auto stream = co_await conn.accept_bi();
  if (!stream) co_return std::unexpected(PairingError::io("accept_bi: " + stream.error().message, stream.error()));
  auto joiner = remote_node_key(conn);
  if (!joiner) co_return std::unexpected(std::move(joiner.error()));
  // The lookup returns nullopt for a subnet name the store does not know. For a known name it
  // returns the record's epoch and seed bytes, plus that subnet's roster members and tombstones.
  auto lookup = [&](const std::string& name) -> std::optional<SubnetFacts> {
    const subnet::SubnetRecord* record = subnets.find(name);
    if (!record) return std::nullopt;
    // for_subnet returns a RosterStore by value, so its lists belong to this call and can be moved
    // into the facts.
    roster::RosterStore part = roster.for_subnet(name);
    return SubnetFacts{record->epoch, record->seed_bytes(), std::move(part.members), std::move(part.tombstones)};
  };
  auto outcome = co_await serve_pairing_stream(stream->send, stream->recv, *joiner, own, lookup, limiter, now);
  co_return outcome;
}

}  // namespace vyr::wire
