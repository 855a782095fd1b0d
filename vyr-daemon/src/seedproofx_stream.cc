// The stream half of the exchange: the dialer and acceptor sides.
#include <algorithm>

#include "vyr/daemon/seedproofx.h"

// Every value that a co_await expression uses is a named local (see
// "Coroutines and GCC 12" in vyr/base/tasks.h).

namespace vyr::seedproofx {

using seedproof::Nonce;
using seedproof::ProofEntry;
using seedproof::SeedProofMessage;

namespace {

using Kind = ExchangeError::Kind;

// Wraps a failure kind and an optional transport cause as an ExchangeError result.
std::unexpected<ExchangeError> fail(Kind kind, std::optional<quic::Error> cause = std::nullopt) {
  return std::unexpected(ExchangeError{kind, std::move(cause)});
}

// Encodes the message and writes it as one proof frame; a write failure becomes Kind::Write and
// keeps the transport error.
asio::awaitable<ExchangeResult<void>> write_message(quic::SendStream& send, const SeedProofMessage& m) {
  const Bytes body = m.encode();
  auto wrote = co_await write_proof_frame(send, body);
  if (!wrote) co_return fail(Kind::Write, std::move(wrote.error()));
  co_return ExchangeResult<void>{};
}

// The next frame as a message of kind T.
template <class T>
asio::awaitable<ExchangeResult<T>> read_message(quic::RecvStream& recv) {
  // Reads at most kFrameLimit bytes. A refused frame counts as malformed, while any other read
  // failure keeps its transport cause.
  auto body = co_await read_proof_frame(recv, kFrameLimit);
  if (!body) {
    if (body.error().step == framing::ReadError<quic::Error>::Step::Refused) co_return fail(Kind::Malformed);
    co_return fail(Kind::Read, std::move(body.error().cause));
  }
  // A body that fails to decode, or that decodes as a message of another kind, is Malformed.
  auto m = SeedProofMessage::decode(*body);
  T* t = m ? std::get_if<T>(&m->body) : nullptr;
  if (!t) co_return fail(Kind::Malformed);
  co_return std::move(*t);
}

// Writes one Proofs message per row, in row order, and stops at the first failed write.
asio::awaitable<ExchangeResult<void>> write_proofs(quic::SendStream& send, const std::vector<ProofRow>& rows,
                                                   SeedProofRole own) {
  for (const ProofRow& row : rows) {
    const SeedProofMessage m{SeedProofMessage::Proofs{proofs_for_row(row, own)}};
    auto wrote = co_await write_message(send, m);
    if (!wrote) co_return wrote;
  }
  co_return ExchangeResult<void>{};
}

// Expects exactly one Proofs frame per local row; any other message kind in between fails the read
// as Malformed.
asio::awaitable<ExchangeResult<std::vector<std::vector<ProofEntry>>>> read_proofs(quic::RecvStream& recv,
                                                                                   std::size_t rows) {
  std::vector<std::vector<ProofEntry>> lists;
  lists.reserve(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    auto proofs = co_await read_message<SeedProofMessage::Proofs>(recv);
    if (!proofs) co_return std::unexpected(std::move(proofs.error()));
    lists.push_back(std::move(proofs->entries));
  }
  co_return lists;
}

// A roster lists body, or none. A refused length leaves that body on the
// stream: it is read and dropped, at most the limit at a time, so that the
// re-seed frame behind it is read from its start.
asio::awaitable<std::optional<Bytes>> read_lists_frame(quic::RecvStream& recv) {
  // A body within the limit is returned as is; a failure other than a refused length gives no body
  // and is not drained.
  auto body = co_await read_proof_frame(recv, kFrameLimit);
  if (body) co_return std::move(*body);
  if (body.error().step != framing::ReadError<quic::Error>::Step::Refused) co_return std::nullopt;
  // Example: with a limit of 64 and a refused length of 150, chunks of at most 64, 64 and 22 bytes
  // are read and discarded.
  std::size_t left = body.error().length;
  while (left > 0) {
    const std::size_t most = std::min(left, kFrameLimit);
    auto piece = co_await recv.read_chunk(most);
    // Stops draining on a failed read or when no chunk arrives, leaving the rest unread.
    if (!piece || !*piece) break;
    left -= (*piece)->size();
  }
  co_return std::nullopt;
}

// A subnet is in scope if the peer proved its current seed or is due a re-seed for it.
bool in_scope(const std::string& subnet, const SubnetSet& proven, const std::vector<std::string>& reseed) {
  return proven.contains(subnet) || std::find(reseed.begin(), reseed.end(), subnet) != reseed.end();
}

// Merges the peer's roster only when the body decodes fully and a merge hook exists; otherwise the
// body is dropped.
void merge_peer_lists(const NetHooks& hooks, const Bytes& body, const SubnetSet& proven,
                      const std::vector<std::string>& reseed) {
  auto lists = decode_roster_lists(body);
  if (!lists || !hooks.merge) return;
  // Member and tombstone records for subnets outside the proven and re-seed sets are dropped
  // before the merge hook sees them.
  auto keep = [&](const auto& record) { return in_scope(record.subnet, proven, reseed); };
  std::vector<RosterEntry> members;
  std::vector<Tombstone> tombstones;
  for (auto& m : lists->members) {
    if (keep(m)) members.push_back(std::move(m));
  }
  for (auto& t : lists->tombstones) {
    if (keep(t)) tombstones.push_back(std::move(t));
  }
  (*hooks.merge)(std::move(members), std::move(tombstones));
}

Bytes own_lists(const NetHooks& hooks, const SubnetSet& proven, const json::Value& own_addr) {
  // With no snapshot hook an empty roster is still sent, so the peer's read of this frame finds a
  // frame.
  if (!hooks.snapshot) return encode_roster_lists({}, {});
  const RosterLists lists = (*hooks.snapshot)(proven, own_addr);
  return encode_roster_lists(lists.members, lists.tombstones);
}

// Adopts pushed seeds only for subnets in this side's proven set; entries for other subnets are
// skipped and the hook's result is ignored.
void adopt_pushed(const NetHooks& hooks, const Bytes& body, const SubnetSet& proven) {
  auto entries = decode_reseed_entries(body);
  if (!entries || !hooks.on_adopt) return;
  for (const ReseedEntry& e : *entries) {
    if (proven.contains(e.subnet)) (void)(*hooks.on_adopt)(e.subnet, e.seed, e.epoch);
  }
}

}  // namespace

// Swaps roster frames in a fixed order: the dialer writes and then reads, the acceptor reads and
// then writes, so neither side waits on the other's read. Without hooks no frame is sent or read
// by either side.
asio::awaitable<void> exchange_lists(quic::SendStream& send, quic::RecvStream& recv,
                                     const std::optional<NetHooks>& hooks, const json::Value& own_addr,
                                     const SubnetSet& proven, const std::vector<std::string>& reseed,
                                     SeedProofRole role) {
  if (!hooks) co_return;
  if (role == SeedProofRole::Dialer) {
    const Bytes mine = own_lists(*hooks, proven, own_addr);
    // If the dialer's own frame cannot be written, it skips reading the peer's frame.
    if (!co_await write_proof_frame(send, mine)) co_return;
    if (auto body = co_await read_lists_frame(recv)) merge_peer_lists(*hooks, *body, proven, reseed);
  } else {
    if (auto body = co_await read_lists_frame(recv)) merge_peer_lists(*hooks, *body, proven, reseed);
    const Bytes mine = own_lists(*hooks, proven, own_addr);
    (void)co_await write_proof_frame(send, mine);
  }
}

// Swaps re-seed frames in the same order as exchange_lists: the dialer writes first, the acceptor
// reads first. A side with no re-seeds due still sends a frame holding a zero count.
asio::awaitable<void> reseed_step(quic::SendStream& send, quic::RecvStream& recv,
                                  const std::optional<NetHooks>& hooks,
                                  const std::vector<std::string>& reseed, const SubnetIndex& index,
                                  const SubnetSet& proven, SeedProofRole role) {
  if (!hooks) co_return;
  const Bytes mine = encode_reseed_entries(reseed_entries_for(reseed, index));
  if (role == SeedProofRole::Dialer) {
    if (!co_await write_proof_frame(send, mine)) co_return;
    // A failed or refused read adopts nothing and is not reported.
    if (auto body = co_await read_proof_frame(recv, kFrameLimit)) adopt_pushed(*hooks, *body, proven);
  } else {
    if (auto body = co_await read_proof_frame(recv, kFrameLimit)) adopt_pushed(*hooks, *body, proven);
    (void)co_await write_proof_frame(send, mine);
  }
}

namespace {

// Classification onwards, the same on both sides once the proofs are in.
asio::awaitable<ExchangeResult<SubnetSet>> settle(quic::SendStream& send, quic::RecvStream& recv,
                                                  const std::vector<ProofRow>& rows,
                                                  const std::vector<std::vector<ProofEntry>>& peer_entries,
                                                  SeedProofRole own, const SubnetIndex& index,
                                                  const std::string& peer_hex,
                                                  const std::optional<NetHooks>& hooks,
                                                  const json::Value& own_addr) {
  // Peer proofs are checked under the opposite role from the one this side signed with.
  const SeedProofRole peer = own == SeedProofRole::Dialer ? SeedProofRole::Acceptor : SeedProofRole::Dialer;
  ExchangeOutcome outcome = classify_peer_proofs(rows, peer_entries, peer, peer_hex, hooks);
  // Lists and re-seed frames are exchanged even when nothing was proven, and the send side is
  // finished before the result is judged, so both peers stay in step on the stream.
  co_await exchange_lists(send, recv, hooks, own_addr, outcome.proven, outcome.reseed, own);
  co_await reseed_step(send, recv, hooks, outcome.reseed, index, outcome.proven, own);
  (void)co_await send.finish();
  auto result = exchange_result(std::move(outcome));
  // Fails only when no row was proven and none is due a re-seed.
  if (!result) co_return fail(Kind::NothingProven);
  co_return std::move(*result);
}

}  // namespace

// GCC 12's wrong mismatched-new-delete warning fires for this coroutine
// (see "Coroutines and GCC 12" in vyr/base/tasks.h).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<ExchangeResult<SubnetSet>> run_dialer_side(
    quic::SendStream& send, quic::RecvStream& recv, const std::vector<SubnetSeed>& subnets,
    const SubnetIndex& index, const identity::NodePublicKey& dialer_id,
    const identity::NodePublicKey& acceptor_id, const std::string& peer_hex,
    const std::optional<NetHooks>& hooks, const json::Value& own_addr) {
  // Sends the dialer's nonce with every subnet name it holds, in the order of the subnets vector.
  const Nonce dialer_nonce = new_nonce();
  SeedProofMessage::Offer offer{dialer_nonce, {}};
  offer.names.reserve(subnets.size());
  for (const SubnetSeed& s : subnets) offer.names.push_back(s.name);
  const SeedProofMessage offer_message{std::move(offer)};
  auto offered = co_await write_message(send, offer_message);
  if (!offered) co_return std::unexpected(std::move(offered.error()));

  // The acceptor's answer reuses the Offer message: its nonce plus the common names, which fix the
  // row order on both sides.
  auto answer = co_await read_message<SeedProofMessage::Offer>(recv);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const std::vector<std::string>& common = answer->names;
  // Each name the acceptor returns must be one this node offered and holds; an empty list or any
  // unknown name closes the send side and fails.
  const bool all_held = std::all_of(common.begin(), common.end(),
                                    [&](const std::string& n) { return index.contains(n); });
  if (common.empty() || !all_held) {
    (void)co_await send.finish();
    co_return fail(common.empty() ? Kind::NoCommonSubnet : Kind::UnknownSubnet);
  }

  // Rows pair the dialer's own nonce with the acceptor's answered nonce, in the same nonce order
  // the acceptor uses.
  auto rows = build_proof_rows(common, index, dialer_id, acceptor_id, dialer_nonce, answer->nonce);
  if (!rows) co_return fail(Kind::UnknownSubnet);
  // The dialer writes all its proofs before reading any of the acceptor's, which reads them all
  // first.
  auto proved = co_await write_proofs(send, *rows, SeedProofRole::Dialer);
  if (!proved) co_return std::unexpected(std::move(proved.error()));
  auto peer_entries = co_await read_proofs(recv, rows->size());
  if (!peer_entries) co_return std::unexpected(std::move(peer_entries.error()));
  co_return co_await settle(send, recv, *rows, *peer_entries, SeedProofRole::Dialer, index, peer_hex, hooks,
                            own_addr);
}
#pragma GCC diagnostic pop

asio::awaitable<ExchangeResult<SubnetSet>> run_acceptor_side(
    quic::SendStream& send, quic::RecvStream& recv, const SubnetIndex& index,
    const identity::NodePublicKey& dialer_id, const identity::NodePublicKey& acceptor_id,
    const std::string& peer_hex, const std::optional<NetHooks>& hooks, const json::Value& own_addr) {
  // Waits for the dialer's offer of names and nonce.
  auto offer = co_await read_message<SeedProofMessage::Offer>(recv);
  if (!offer) co_return std::unexpected(std::move(offer.error()));

  // Keeps only names this node holds, then sorts them and removes duplicates. Example: an offer of
  // b, a, x, a where x is not held answers a, b.
  std::vector<std::string> common;
  for (std::string& n : offer->names) {
    if (index.contains(n)) common.push_back(std::move(n));
  }
  std::sort(common.begin(), common.end());
  common.erase(std::unique(common.begin(), common.end()), common.end());

  const Nonce acceptor_nonce = new_nonce();
  // The answer is sent even when the list is empty, so the dialer learns there is no common subnet
  // before both sides stop.
  const SeedProofMessage answer{SeedProofMessage::Offer{acceptor_nonce, common}};
  auto answered = co_await write_message(send, answer);
  if (!answered) co_return std::unexpected(std::move(answered.error()));
  if (common.empty()) {
    (void)co_await send.finish();
    co_return fail(Kind::NoCommonSubnet);
  }

  // The names come from this node's own index, so a missing row here would mean the index changed.
  auto rows = build_proof_rows(common, index, dialer_id, acceptor_id, offer->nonce, acceptor_nonce);
  if (!rows) co_return fail(Kind::UnknownSubnet);
  // The acceptor reads every dialer proof before writing its own, which matches the dialer's
  // write-then-read order.
  auto peer_entries = co_await read_proofs(recv, rows->size());
  if (!peer_entries) co_return std::unexpected(std::move(peer_entries.error()));
  auto proved = co_await write_proofs(send, *rows, SeedProofRole::Acceptor);
  if (!proved) co_return std::unexpected(std::move(proved.error()));
  co_return co_await settle(send, recv, *rows, *peer_entries, SeedProofRole::Acceptor, index, peer_hex, hooks,
                            own_addr);
}

asio::awaitable<ExchangeResult<SubnetSet>> seed_proof_exchange(const quic::Connection& connection,
                                                               identity::NodePublicKey own_key,
                                                               SeedProofRole role,
                                                               const std::vector<SubnetSeed>& subnets,
                                                               const std::optional<NetHooks>& hooks,
                                                               const json::Value& own_addr) {
  // The connection's remote id must parse as a node key before any stream is opened.
  auto peer_key = identity::NodePublicKey::from_bytes(connection.remote_id());
  if (!peer_key) co_return fail(Kind::BadPeerKey);
  const std::string peer_hex = peer_key->to_hex();
  const bool dialer = role == SeedProofRole::Dialer;
  // Dialer and acceptor identities are placed by role rather than by which side is local, so both
  // peers build identical proof contexts.
  const identity::NodePublicKey& dialer_id = dialer ? own_key : *peer_key;
  const identity::NodePublicKey& acceptor_id = dialer ? *peer_key : own_key;
  const SubnetIndex index = build_subnet_index(subnets);

  // The handle is a cheap copy; the stream calls need a non-const one.
  quic::Connection conn = connection;
  // Starts as an error, so only a successful open or accept below yields a stream.
  quic::Result<quic::BiStream> stream = std::unexpected(quic::Error{});
  // The dialer opens the one bidirectional stream and the acceptor accepts it.
  if (dialer) {
    stream = co_await conn.open_bi();
  } else {
    stream = co_await conn.accept_bi();
  }
  if (!stream) co_return fail(Kind::Open, std::move(stream.error()));
  if (dialer) {
    co_return co_await run_dialer_side(stream->send, stream->recv, subnets, index, dialer_id, acceptor_id,
                                       peer_hex, hooks, own_addr);
  }
  co_return co_await run_acceptor_side(stream->send, stream->recv, index, dialer_id, acceptor_id, peer_hex,
                                       hooks, own_addr);
}

// Builds a readable message for each failure kind.
std::string ExchangeError::describe() const {
  // A transport cause is appended after a colon, and only the Open, Write and Read kinds include
  // it.
  const std::string because = cause ? ": " + cause->message : std::string();
  switch (kind) {
    case Kind::BadPeerKey: return "peer key is not an Ed25519 key";
    case Kind::Open: return "stream not opened" + because;
    case Kind::Write: return "frame not written" + because;
    case Kind::Read: return "frame not read" + because;
    case Kind::Malformed: return "malformed frame";
    case Kind::NoCommonSubnet: return "no common subnet";
    case Kind::UnknownSubnet: return "peer named a subnet this node does not hold";
    case Kind::NothingProven: return "nothing proven";
  }
  // Reached only for a kind value outside the listed enumerators.
  return "seed-proof exchange failed";
}

}  // namespace vyr::seedproofx
