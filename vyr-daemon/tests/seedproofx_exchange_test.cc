// The exchange over real QUIC on loopback. One side is the exchange under
// test; the other is either the exchange too or a scripted peer that reads
// and writes raw frames, so that the transcript can be checked frame by frame.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "vyr/daemon/seedproofx.h"
#include "vyr/testing/runtime.h"

namespace vyr::seedproofx {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using identity::NodeIdentity;
using identity::NodePublicKey;
using seedproof::Nonce;
using seedproof::SeedProofMessage;

// Every operation passed to run is raced against this bound; run waits five seconds longer, so an
// overrun ends through the timer as none rather than through the wait.
constexpr auto kBound = 10s;
// Both endpoints accept only this ALPN, and the dialer asks for it.
const std::string kAlpn = "vyr-core/net/0";

// What a node's hooks saw.
struct HookLog {
  // Hooks run on the io threads while the test thread reads the log afterwards, so every field is
  // touched only under this mutex.
  std::mutex mu;
  std::vector<SubnetSet> snapshots;
  std::vector<RosterLists> merges;
  std::vector<std::pair<std::string, std::string>> revocation_asks;
  std::vector<ReseedEntry> adoptions;
};

// Snapshot records the proven set and returns to_send as this side's roster lists. Merge records
// the lists received. is_revoked records (subnet, peer hex) and answers `revoked`. on_adopt
// records the pushed seed and accepts it. All four share the log through the shared_ptr.
NetHooks make_hooks(std::shared_ptr<HookLog> log, std::optional<bool> revoked, RosterLists to_send = {}) {
  NetHooks h;
  h.snapshot = std::make_shared<const NetHooks::Snapshot>([log, to_send](const SubnetSet& proven, const json::Value&) {
    std::lock_guard lock(log->mu);
    log->snapshots.push_back(proven);
    return to_send;
  });
  h.merge = std::make_shared<const NetHooks::Merge>([log](std::vector<RosterEntry> m, std::vector<Tombstone> t) {
    std::lock_guard lock(log->mu);
    log->merges.push_back({std::move(m), std::move(t)});
  });
  h.is_revoked = std::make_shared<const NetHooks::IsRevoked>(
      [log, revoked](const std::string& subnet, const std::string& peer) {
        std::lock_guard lock(log->mu);
        log->revocation_asks.emplace_back(subnet, peer);
        return revoked;
      });
  h.on_adopt = std::make_shared<const NetHooks::OnAdopt>(
      [log](const std::string& subnet, ByteView seed, std::uint64_t epoch) {
        std::lock_guard lock(log->mu);
        log->adoptions.push_back({subnet, Bytes(seed.begin(), seed.end()), epoch});
        return true;
      });
  return h;
}

struct Node {
  NodeIdentity identity = NodeIdentity::generate();
  NodePublicKey key = identity.public_key();
  quic::Endpoint endpoint;
};

// A: rotated "home" from epoch 1 to 2. B: still on epoch 1.
const Bytes kSeed1(20, 0x11);
// Rotated keeps kSeed1 as its epoch-1 previous seed, so its epoch-1 entries match the offline
// node's current seed.
const Bytes kSeed2(20, 0x22);
std::vector<SubnetSeed> rotated() { return {{"home", kSeed2, std::pair{kSeed1, 1ull}, 2}}; }
std::vector<SubnetSeed> offline() { return {{"home", kSeed1, std::nullopt, 1}}; }

class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each node binds to loopback with port 0, so the system picks a free port, and uses its
    // identity's secret key for the endpoint.
    for (Node* n : {&a_, &b_}) {
      quic::EndpointConfig cfg;
      cfg.secret_key = n->identity.secret_bytes();
      cfg.alpns = {kAlpn};
      cfg.bind_addrs = {quic::SocketAddr(asio::ip::address_v4::loopback(), 0)};
      auto ep = quic::Endpoint::bind(rt_.executor(), cfg);
      ASSERT_TRUE(ep) << ep.error().message;
      n->endpoint = *ep;
    }
    // Connecting goes through run as well, so a hung handshake fails under the same bound.
    auto pair = run(connect_pair());
    ASSERT_TRUE(pair);
    std::tie(b_conn_, a_conn_) = *pair;
  }

  // Connections are dropped first, then endpoints, then the runtime is shut down.
  void TearDown() override {
    b_conn_ = {};
    a_conn_ = {};
    a_.endpoint = {};
    b_.endpoint = {};
    rt_.shutdown();
  }

  // Runs the operation on the io threads under the bound; none on timeout.
  // The operation, the operands of its || and && and the bound's timer share
  // one strand: a cancellation goes off where the operation it cancels runs.
  template <class T>
  std::optional<T> run(asio::awaitable<T> op) {
    // The spawned coroutine runs on a new strand of the io context; the future carries its
    // optional result back to the test thread.
    auto fut = asio::co_spawn(asio::make_strand(rt_.io()), bounded(std::move(op)), asio::use_future);
    if (fut.wait_for(kBound + 5s) != std::future_status::ready) {
      ADD_FAILURE() << "operation did not end";
      // A coroutine that may still be running can use this test's locals, so the test cannot go on
      // and the process stops.
      std::abort();
    }
    auto r = fut.get();
    // None here means the timer won the race in bounded.
    if (!r) ADD_FAILURE() << "operation exceeded " << kBound.count() << "s";
    return r;
  }

  template <class T>
  static asio::awaitable<std::optional<T>> bounded(asio::awaitable<T> op) {
    asio::steady_timer timer(co_await asio::this_coro::executor, kBound);
    // With ||, whichever finishes first wins and the other is cancelled; index 0 of the variant is
    // the operation's own result.
    auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    if (r.index() != 0) co_return std::nullopt;
    co_return std::get<0>(std::move(r));
  }

  // (B's dialed connection, A's accepted one).
  asio::awaitable<std::pair<quic::Connection, quic::Connection>> connect_pair() {
    // A failed accept returns an empty Connection, which the later steps see as failing.
    auto accept = [this]() -> asio::awaitable<quic::Connection> {
      auto incoming = co_await a_.endpoint.accept();
      if (!incoming) co_return quic::Connection{};
      auto c = co_await incoming->accept();
      co_return c ? *c : quic::Connection{};
    };
    auto dial = [this]() -> asio::awaitable<quic::Connection> {
      auto c = co_await b_.endpoint.connect(a_.endpoint.id(), a_.endpoint.local_addrs(), kAlpn);
      EXPECT_TRUE(c) << (c ? "" : c.error().message);
      co_return c ? *c : quic::Connection{};
    };
    // Dialing and accepting must run at once, since neither completes without the other.
    auto [b, a] = co_await (dial() && accept());
    co_return std::pair{b, a};
  }

  // The exchange on B's side (dialer) or A's (acceptor).
  asio::awaitable<ExchangeResult<SubnetSet>> dialer(std::vector<SubnetSeed> subnets, std::optional<NetHooks> hooks) {
    // Runs B's side of the exchange on B's dialed connection, as dialer, with an empty json::Value
    // as the last argument; acceptor below is the same for A's side.
    co_return co_await seed_proof_exchange(b_conn_, b_.key, SeedProofRole::Dialer, subnets, hooks, json::Value());
  }
  asio::awaitable<ExchangeResult<SubnetSet>> acceptor(std::vector<SubnetSeed> subnets,
                                                      std::optional<NetHooks> hooks) {
    co_return co_await seed_proof_exchange(a_conn_, a_.key, SeedProofRole::Acceptor, subnets, hooks, json::Value());
  }

  testing::TestRuntime rt_;
  Node a_, b_;
  quic::Connection b_conn_, a_conn_;
};

// The raw side of a stream as the scripted peer sees it.
struct Raw {
  quic::SendStream send;
  quic::RecvStream recv;
  // Frames in the order read, so a transcript's index gives its step: 0 Offer, 1 Proofs, 2 roster
  // lists, 3 re-seed list.
  std::vector<std::optional<Bytes>> got;  // every frame read, none for a failed read

  asio::awaitable<void> read() {
    // A limit of 1 MiB (1 << 20) lets the script read any frame the exchange sends, including ones
    // the exchange itself would refuse.
    auto frame = co_await read_proof_frame(recv, 1 << 20);
    got.push_back(frame ? std::optional(std::move(*frame)) : std::nullopt);
  }
  asio::awaitable<void> write(const Bytes& body) { (void)co_await write_proof_frame(send, body); }
  // Sends bytes without a length prefix, so a script can send broken lengths and truncated frames.
  asio::awaitable<void> write_raw(const Bytes& bytes) { (void)co_await send.write_all(bytes); }
  // True when the peer finished its side with nothing more on the stream.
  asio::awaitable<bool> at_end() {
    auto chunk = co_await recv.read_chunk(1 << 20);
    // A read that succeeds but returns no chunk is the peer's FIN; leftover data or a failed read
    // both give false.
    co_return chunk && !*chunk;
  }
};

// How an exchange ended: none when it admitted the connection.
std::optional<ExchangeError::Kind> failure(const ExchangeResult<SubnetSet>& r) {
  if (r) return std::nullopt;
  return r.error().kind;
}
using Kind = ExchangeError::Kind;

template <class T>
std::optional<T> decode_as(const std::optional<Bytes>& frame) {
  if (!frame) return std::nullopt;
  auto m = SeedProofMessage::decode(*frame);
  if (!m || !std::holds_alternative<T>(m->body)) return std::nullopt;
  return std::get<T>(m->body);
}

// A four-byte big-endian length, for building frames by hand.
Bytes u32(std::uint32_t v) {
  Bytes b;
  put_u32_be(b, v);
  return b;
}

// A fixed nonce, so a script can build its own proof rows for a nonce it knows.
const Nonce kScriptNonce = [] {
  Nonce n;
  n.fill(0x5c);
  return n;
}();

// Message bodies built outside coroutines (see "Coroutines and GCC 12" in
// vyr/base/tasks.h).
Bytes offer_of(std::vector<std::string> names) {
  return SeedProofMessage{SeedProofMessage::Offer{kScriptNonce, std::move(names)}}.encode();
}
Bytes proofs_of(const ProofRow& row, SeedProofRole role) {
  return SeedProofMessage{SeedProofMessage::Proofs{proofs_for_row(row, role)}}.encode();
}

// Scripted B: opens the stream, offers "home", proves its seeds of "home"
// from `subnets` (by default the epoch-1 seed) and reads A's Offer and
// Proofs into raw.got.
asio::awaitable<bool> offline_dialer_proves(quic::Connection conn, const NodePublicKey& b, const NodePublicKey& a,
                                            Raw& raw, std::vector<SubnetSeed> subnets = offline()) {
  auto s = co_await conn.open_bi();
  if (!s) co_return false;
  raw.send = s->send;
  raw.recv = s->recv;
  const Bytes first = offer_of({"home"});
  co_await raw.write(first);
  co_await raw.read();
  auto offer = decode_as<SeedProofMessage::Offer>(raw.got[0]);
  if (!offer) co_return false;
  auto rows = build_proof_rows({"home"}, build_subnet_index(subnets), b, a, kScriptNonce, offer->nonce);
  const Bytes proofs = proofs_of(rows->at(0), SeedProofRole::Dialer);
  co_await raw.write(proofs);
  co_await raw.read();
  co_return true;
}

// Scripted A: accepts the stream, reads B's Offer, answers "home", reads B's
// Proofs and proves its own seeds of "home" from `subnets`.
asio::awaitable<bool> scripted_acceptor_proves(quic::Connection conn, const NodePublicKey& b, const NodePublicKey& a,
                                               Raw& raw, std::vector<SubnetSeed> subnets) {
  auto s = co_await conn.accept_bi();
  if (!s) co_return false;
  raw.send = s->send;
  raw.recv = s->recv;
  co_await raw.read();
  auto offer = decode_as<SeedProofMessage::Offer>(raw.got[0]);
  if (!offer) co_return false;
  const Bytes answer = offer_of({"home"});
  co_await raw.write(answer);
  co_await raw.read();
  auto rows = build_proof_rows({"home"}, build_subnet_index(subnets), b, a, offer->nonce, kScriptNonce);
  const Bytes proofs = proofs_of(rows->at(0), SeedProofRole::Acceptor);
  co_await raw.write(proofs);
  co_return true;
}

// After the proofs, frames alternate, dialer first: B's roster lists, A's lists, B's re-seed list,
// A's re-seed list. The script plays A and pushes epoch 2 of "home".
TEST_F(ExchangeTest, BenignTranscriptSeenByTheRotatedNode) {
  // B dials with the real exchange; a scripted A answers as the rotated node.
  auto b_log = std::make_shared<HookLog>();
  Raw raw;
  bool ended = false;
  auto script = [&]() -> asio::awaitable<void> {
    // The rotated script node sends epoch 2 and epoch 1 entries. The epoch-1 one proves B's
    // current seed, which is why B's result below is {"home"}.
    if (!co_await scripted_acceptor_proves(a_conn_, b_.key, a_.key, raw, rotated())) co_return;
    co_await raw.read();
    const Bytes lists = encode_roster_lists({}, {});
    co_await raw.write(lists);
    co_await raw.read();
    const Bytes push = encode_reseed_entries(std::vector<ReseedEntry>{{"home", kSeed2, 2}});
    co_await raw.write(push);
    (void)co_await raw.send.finish();
    ended = co_await raw.at_end();
  };
  auto r = run([&]() -> asio::awaitable<ExchangeResult<SubnetSet>> {
    const std::optional<NetHooks> hooks = make_hooks(b_log, false);
    co_return co_await (dialer(offline(), hooks) && script());
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, SubnetSet{"home"});
  ASSERT_EQ(raw.got.size(), 4u);

  auto offer = decode_as<SeedProofMessage::Offer>(raw.got[0]);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->names, std::vector<std::string>{"home"});
  auto proofs = decode_as<SeedProofMessage::Proofs>(raw.got[1]);
  ASSERT_TRUE(proofs);
  ASSERT_EQ(proofs->entries.size(), 1u);
  EXPECT_EQ(proofs->entries[0].epoch, 1u);
  const auto a_subnets = rotated();
  auto a_rows = build_proof_rows({"home"}, build_subnet_index(a_subnets), b_.key, a_.key, offer->nonce, kScriptNonce);
  // B's single epoch-1 entry matches A's previous seed only, so the real rotated node would mark
  // "home" for re-seeding, as the script acts.
  EXPECT_TRUE(peer_proved(a_rows->at(0), proofs->entries, SeedProofRole::Dialer).previous);
  EXPECT_EQ(raw.got[2], Bytes(8, 0));  // empty roster lists
  EXPECT_EQ(raw.got[3], Bytes(4, 0));  // empty re-seed list
  EXPECT_TRUE(ended);

  // B saw one snapshot of its proven set, one revocation query for "home", one merge of A's empty
  // lists, and adopted the pushed seed at epoch 2.
  std::lock_guard lock(b_log->mu);
  EXPECT_EQ(b_log->adoptions, (std::vector<ReseedEntry>{{"home", kSeed2, 2}}));
  EXPECT_EQ(b_log->snapshots, std::vector<SubnetSet>{{"home"}});
  EXPECT_EQ(b_log->revocation_asks.size(), 1u);
  EXPECT_EQ(b_log->merges.size(), 1u);
}

// Here the real node is A and answers every revocation query with true. The scripted B proves
// epoch 1, then sends lists naming itself as a member of "home".
TEST_F(ExchangeTest, RevokedTranscriptSeenByTheOfflineNode) {
  // A runs the real exchange and revokes B; a scripted B dials.
  auto a_log = std::make_shared<HookLog>();
  Raw raw;
  bool ended = false;
  const RosterEntry b_member{b_.key.to_hex(), "home", "", "", std::nullopt, "1", 0};
  auto script = [&]() -> asio::awaitable<void> {
    if (!co_await offline_dialer_proves(b_conn_, b_.key, a_.key, raw)) co_return;
    const Bytes lists = encode_roster_lists(std::vector<RosterEntry>{b_member}, {});
    co_await raw.write(lists);
    co_await raw.read();
    const Bytes none = encode_reseed_entries({});
    co_await raw.write(none);
    co_await raw.read();
    (void)co_await raw.send.finish();
    ended = co_await raw.at_end();
  };
  auto r = run([&]() -> asio::awaitable<ExchangeResult<SubnetSet>> {
    const std::optional<NetHooks> hooks = make_hooks(a_log, true);
    co_return co_await (acceptor(rotated(), hooks) && script());
  }());
  // The transcript runs to its end, yet A's result is NothingProven: the revocation overrides the
  // previous-seed match.
  ASSERT_TRUE(r);
  EXPECT_EQ(failure(*r), Kind::NothingProven);
  ASSERT_EQ(raw.got.size(), 4u);
  auto offer = decode_as<SeedProofMessage::Offer>(raw.got[0]);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->names, std::vector<std::string>{"home"});
  auto proofs = decode_as<SeedProofMessage::Proofs>(raw.got[1]);
  ASSERT_TRUE(proofs);
  ASSERT_EQ(proofs->entries.size(), 2u);
  EXPECT_EQ(proofs->entries[0].epoch, 2u);
  EXPECT_EQ(proofs->entries[1].epoch, 1u);
  EXPECT_EQ(raw.got[2], Bytes(8, 0));
  EXPECT_EQ(raw.got[3], Bytes(4, 0));  // a revoked peer is never re-seeded
  EXPECT_TRUE(ended);

  std::lock_guard lock(a_log->mu);
  // A's snapshot carries the empty proven set, and it asked about exactly one pair: "home" and B's
  // key.
  EXPECT_EQ(a_log->snapshots, std::vector<SubnetSet>{{}});
  EXPECT_EQ(a_log->revocation_asks,
            (std::vector<std::pair<std::string, std::string>>{{"home", b_.key.to_hex()}}));
  ASSERT_EQ(a_log->merges.size(), 1u);
  EXPECT_TRUE(a_log->merges[0].members.empty());  // nothing proven or re-seeded: all left out
  EXPECT_TRUE(a_log->adoptions.empty());
}

// Both sides run the real exchange. Each side sends lists with one entry for a subnet outside the
// exchange, so the test can see which entries a merge keeps.
TEST_F(ExchangeTest, BothSidesRealReseedAndMergeScope) {
  auto a_log = std::make_shared<HookLog>();
  auto b_log = std::make_shared<HookLog>();
  auto member = [](const char* subnet) { return RosterEntry{"k", subnet, "", "", std::nullopt, "1", 0}; };
  const RosterLists a_sends{{member("home"), member("work")}, {{"t", "work", "1"}, {"t", "home", "2"}}};
  const RosterLists b_sends{{member("other"), member("home")}, {}};
  auto r = run([&]() -> asio::awaitable<std::pair<ExchangeResult<SubnetSet>, ExchangeResult<SubnetSet>>> {
    const std::optional<NetHooks> b_hooks = make_hooks(b_log, false, b_sends);
    const std::optional<NetHooks> a_hooks = make_hooks(a_log, false, a_sends);
    auto [b, a] = co_await (dialer(offline(), b_hooks) && acceptor(rotated(), a_hooks));
    co_return std::pair{b, a};
  }());
  ASSERT_TRUE(r);
  // B proves "home" with A's epoch-1 entry. A only marks "home" for re-seeding, which admits B
  // with an empty set.
  EXPECT_EQ(r->first, SubnetSet{"home"});
  EXPECT_EQ(r->second, SubnetSet{});  // admitted, nothing proven
  std::scoped_lock lock(a_log->mu, b_log->mu);
  EXPECT_EQ(b_log->adoptions, (std::vector<ReseedEntry>{{"home", kSeed2, 2}}));
  EXPECT_TRUE(a_log->adoptions.empty());
  ASSERT_EQ(b_log->merges.size(), 1u);
  // B merges only the "home" member and the "home" tombstone from A's lists; the "work" entries
  // are dropped.
  EXPECT_EQ(b_log->merges[0].members, std::vector<RosterEntry>{member("home")});
  EXPECT_EQ(b_log->merges[0].tombstones, (std::vector<Tombstone>{{"t", "home", "2"}}));
  ASSERT_EQ(a_log->merges.size(), 1u);  // A marked "home" for re-seeding
  // A likewise drops the "other" member from B's lists and keeps the "home" one.
  EXPECT_EQ(a_log->merges[0].members, std::vector<RosterEntry>{member("home")});
}

// The acceptor runs without hooks, so it has no lists to send; the dialer's hooks show what it
// got.
TEST_F(ExchangeTest, OnlyTheDialerHasHooks) {
  auto log = std::make_shared<HookLog>();
  const std::optional<NetHooks> hooks = make_hooks(log, false);
  const std::optional<NetHooks> none;
  auto r = run([&]() -> asio::awaitable<std::pair<ExchangeResult<SubnetSet>, ExchangeResult<SubnetSet>>> {
    auto [b, a] = co_await (dialer(offline(), hooks) && acceptor(rotated(), none));
    co_return std::pair{b, a};
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, SubnetSet{"home"});
  EXPECT_EQ(r->second, SubnetSet{});  // without hooks a re-seed only keeps the connection
  std::lock_guard lock(log->mu);
  // B still takes its snapshot, but receives no lists to merge and no re-seed push to adopt.
  EXPECT_EQ(log->snapshots.size(), 1u);
  EXPECT_TRUE(log->merges.empty());  // the acceptor finished instead of sending lists
  EXPECT_TRUE(log->adoptions.empty());
}

// The real A has hooks and the scripted B has none.
TEST_F(ExchangeTest, OnlyTheAcceptorHasHooks) {
  // A scripted dialer without hooks stops after the proofs and then reads
  // whatever the acceptor still sends.
  auto log = std::make_shared<HookLog>();
  Raw raw;
  std::optional<Bytes> rest;
  std::string script_error;
  auto script = [&]() -> asio::awaitable<void> {
    if (!co_await offline_dialer_proves(b_conn_, b_.key, a_.key, raw)) {
      script_error = "the proofs did not go through";
      co_return;
    }
    (void)co_await raw.send.finish();
    // Everything A sends after the proofs, read up to A's FIN.
    auto tail = co_await raw.recv.read_to_end(1 << 20);
    if (tail) {
      rest = *tail;
    } else {
      script_error = tail.error().message;
    }
  };
  auto r = run([&]() -> asio::awaitable<ExchangeResult<SubnetSet>> {
    const std::optional<NetHooks> hooks = make_hooks(log, false);
    co_return co_await (acceptor(rotated(), hooks) && script());
  }());
  ASSERT_TRUE(r) << script_error;
  ASSERT_TRUE(*r) << r->error().describe();
  // A admits B only through re-seeding, so the set is empty.
  EXPECT_EQ(*r, SubnetSet{});
  ASSERT_TRUE(rest) << script_error;
  const Bytes lists = framing::framed(encode_roster_lists({}, {}));
  const Bytes push = framing::framed(encode_reseed_entries(std::vector<ReseedEntry>{{"home", kSeed2, 2}}));
  Bytes expected = lists;
  expected.insert(expected.end(), push.begin(), push.end());
  // A still sends its framed empty lists and then the framed push of "home" at epoch 2, back to
  // back with nothing after.
  EXPECT_EQ(*rest, expected);
  std::lock_guard lock(log->mu);
  // A had nothing to merge, since B sent no lists, and nothing to adopt, since no push came to it.
  EXPECT_EQ(log->snapshots, std::vector<SubnetSet>{{}});
  EXPECT_TRUE(log->merges.empty());
  EXPECT_TRUE(log->adoptions.empty());
}

// A scripted acceptor that answers B's Offer with `reply` bytes (raw, not
// framed) and then finishes; returns the dialer's result and what the
// script saw after its reply.
struct DialerRun {
  // None when run gave up on the bound.
  std::optional<ExchangeResult<SubnetSet>> result;
  // Frames the script read: only B's first frame, since the script reads once.
  std::vector<std::optional<Bytes>> got;
  bool ended = false;
};

class ExchangeFailureTest : public ExchangeTest {
 protected:
  // When set, B's connection stays open after the dialer returns, so the script's at_end can
  // observe B's own FIN; otherwise closing the connection ends the script's read.
  bool release_finished_ = false;

  // The script accepts B's stream, reads B's Offer, answers with `reply` unframed, finishes its
  // side, then records whether B's side ended cleanly.
  DialerRun dial_against(const Bytes& reply, bool finish_after = true) {
    DialerRun out;
    Raw raw;
    auto script = [&]() -> asio::awaitable<void> {
      auto s = co_await a_conn_.accept_bi();
      if (!s) co_return;
      raw.send = s->send;
      raw.recv = s->recv;
      co_await raw.read();
      co_await raw.write_raw(reply);
      if (finish_after) (void)co_await raw.send.finish();
      out.ended = co_await raw.at_end();
    };
    // Released as the host would, so that a peer still writing or reading
    // ends too; a dialer that finished cleanly is left for the script to see.
    auto dial_then_release = [&]() -> asio::awaitable<ExchangeResult<SubnetSet>> {
      auto result = co_await dialer(offline(), make_hooks(std::make_shared<HookLog>(), false));
      // Closed as a host would after a failure, so a script still waiting on the stream is
      // released.
      if (!release_finished_) b_conn_.close(0, "");
      co_return result;
    };
    auto r = run([&]() -> asio::awaitable<ExchangeResult<SubnetSet>> {
      co_return co_await (dial_then_release() && script());
    }());
    if (r) out.result = *r;
    out.got = raw.got;
    return out;
  }
};

TEST_F(ExchangeFailureTest, DialerRefusesEveryBadAnswerAndFinishes) {
  const Bytes empty_offer = SeedProofMessage{SeedProofMessage::Offer{kScriptNonce, {}}}.encode();
  const Bytes foreign_offer = SeedProofMessage{SeedProofMessage::Offer{kScriptNonce, {"zzz"}}}.encode();
  const Bytes home_offer = SeedProofMessage{SeedProofMessage::Offer{kScriptNonce, {"home"}}}.encode();
  // A length just above the frame limit, followed by that many body bytes.
  Bytes oversized = u32(65537);
  oversized.resize(oversized.size() + 65537, 0x02);
  // Only the two subnet-mismatch cases end with the dialer finishing cleanly; in the others the
  // connection is closed.
  const std::vector<std::tuple<const char*, Bytes, bool, Kind>> cases = {
      // (what, reply, the dialer finished cleanly right after reading it, how it failed)
      {"no common subnet", framing::framed(empty_offer), true, Kind::NoCommonSubnet},
      {"a name the dialer lacks", framing::framed(foreign_offer), true, Kind::UnknownSubnet},
      {"stops after its Offer", framing::framed(home_offer), false, Kind::Read},
      {"garbage body", framing::framed(Bytes{0x02, 0xff, 0x00}), false, Kind::Malformed},
      {"a Proofs message first", framing::framed(SeedProofMessage{SeedProofMessage::Proofs{}}.encode()), false,
       Kind::Malformed},
      {"length 0", u32(0), false, Kind::Malformed},
      {"length above the limit", oversized, false, Kind::Malformed},
      {"length cut short", Bytes{0x00, 0x00}, false, Kind::Read},
      {"body cut short", Bytes{0x00, 0x00, 0x01, 0x00, 0x02}, false, Kind::Read},
  };
  for (const auto& [what, reply, finishes, kind] : cases) {
    SCOPED_TRACE(what);
    // Each case needs a fresh connection pair, since the previous case closed or finished its
    // stream.
    auto pair = run(connect_pair());
    ASSERT_TRUE(pair);
    std::tie(b_conn_, a_conn_) = *pair;
    release_finished_ = finishes;
    const DialerRun r = dial_against(reply);
    ASSERT_TRUE(r.result);
    EXPECT_EQ(failure(*r.result), kind);
    if (kind == Kind::Read) {
      // The stream's own error stays underneath: it ended early.
      ASSERT_TRUE(r.result->error().cause);
      EXPECT_EQ(r.result->error().cause->kind, quic::ErrorKind::StreamEnded);
    }
    ASSERT_EQ(r.got.size(), 1u);
    // In every case B's first frame was its Offer.
    EXPECT_TRUE(decode_as<SeedProofMessage::Offer>(r.got[0]));
    if (finishes) {
      EXPECT_TRUE(r.ended) << "no Proofs after a refused Offer";
    }
  }
}

TEST_F(ExchangeFailureTest, AcceptorRefusesGarbageAndWritesNothing) {
  // Each case is the acceptor's first frame, followed by the script's FIN.
  const std::vector<std::tuple<const char*, Bytes, Kind>> cases = {
      {"garbage", framing::framed(Bytes{0x07, 0x01}), Kind::Malformed},
      {"oversized", [] {
         Bytes b = u32(70000);
         b.resize(4 + 70000, 0x02);
         return b;
       }(), Kind::Malformed},
      {"a Tag", framing::framed(SeedProofMessage{SeedProofMessage::Tag{}}.encode()), Kind::Malformed},
      {"nothing at all", {}, Kind::Read},
  };
  for (const auto& [what, first, kind] : cases) {
    SCOPED_TRACE(what);
    auto pair = run(connect_pair());
    ASSERT_TRUE(pair);
    std::tie(b_conn_, a_conn_) = *pair;
    bool nothing_written = false;
    auto script = [&]() -> asio::awaitable<void> {
      auto s = co_await b_conn_.open_bi();
      if (!s) co_return;
      // The script opens the stream, writes its first frame if any, finishes, then reads whatever
      // the acceptor answers.
      Raw raw{s->send, s->recv, {}};
      // An empty first write still has to open the stream: send the FIN.
      if (!first.empty()) co_await raw.write_raw(first);
      (void)co_await raw.send.finish();
      auto chunk = co_await raw.recv.read_chunk(1 << 20);
      // A failed read or an immediate FIN both count as nothing written.
      nothing_written = !chunk || !*chunk;
    };
    auto log = std::make_shared<HookLog>();
    auto accept_then_release = [&]() -> asio::awaitable<ExchangeResult<SubnetSet>> {
      auto result = co_await acceptor(rotated(), make_hooks(log, false));
      // Closing after the acceptor returns ends the script's read when the acceptor wrote nothing.
      a_conn_.close(0, "");
      co_return result;
    };
    auto r = run([&]() -> asio::awaitable<ExchangeResult<SubnetSet>> {
      co_return co_await (accept_then_release() && script());
    }());
    ASSERT_TRUE(r);
    EXPECT_EQ(failure(*r), kind);
    EXPECT_TRUE(nothing_written);
    std::lock_guard lock(log->mu);
    // A refused first frame ends the exchange before any revocation query.
    EXPECT_TRUE(log->revocation_asks.empty());
  }
}

// A holds only "home", and none of B's names match.
TEST_F(ExchangeFailureTest, AcceptorAnswersNoCommonSubnetWithAnEmptyOffer) {
  Raw raw;
  bool ended = false;
  auto script = [&]() -> asio::awaitable<void> {
    auto s = co_await b_conn_.open_bi();
    if (!s) co_return;
    raw.send = s->send;
    raw.recv = s->recv;
    const Bytes first = offer_of({"work", "b", "a"});
    co_await raw.write(first);
    co_await raw.read();
    ended = co_await raw.at_end();
  };
  auto r = run([&]() -> asio::awaitable<ExchangeResult<SubnetSet>> {
    const std::optional<NetHooks> none;
    co_return co_await (acceptor(rotated(), none) && script());
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(failure(*r), Kind::NoCommonSubnet);
  ASSERT_EQ(raw.got.size(), 1u);
  auto offer = decode_as<SeedProofMessage::Offer>(raw.got[0]);
  ASSERT_TRUE(offer);
  // The refusal still goes out as a real Offer, one with no names, followed by A's FIN.
  EXPECT_TRUE(offer->names.empty());
  EXPECT_TRUE(ended);
}

TEST_F(ExchangeFailureTest, AcceptorSortsAndDeduplicatesTheCommonList) {
  // The acceptor holds "b" and "a", in that order.
  std::vector<SubnetSeed> subnets = {{"b", kSeed1, std::nullopt, 1}, {"a", kSeed1, std::nullopt, 1}};
  Raw raw;
  auto script = [&]() -> asio::awaitable<void> {
    auto s = co_await b_conn_.open_bi();
    if (!s) co_return;
    raw.send = s->send;
    raw.recv = s->recv;
    // The Offer has a duplicate "b" and a name "x" the acceptor lacks.
    const Bytes first = offer_of({"b", "a", "b", "x"});
    co_await raw.write(first);
    co_await raw.read();
    (void)co_await raw.send.finish();  // then stop: the acceptor's proofs read ends
  };
  auto r = run([&]() -> asio::awaitable<ExchangeResult<SubnetSet>> {
    const std::optional<NetHooks> none;
    co_return co_await (acceptor(subnets, none) && script());
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(failure(*r), Kind::Read);  // the dialer finished instead of proving
  auto offer = decode_as<SeedProofMessage::Offer>(raw.got.at(0));
  ASSERT_TRUE(offer);
  // The answer is the common names sorted and deduplicated: "x" drops out and the two "b" entries
  // become one.
  EXPECT_EQ(offer->names, (std::vector<std::string>{"a", "b"}));
}

// Roster lists longer than the reader's limit: a real encoding of enough
// members, as a long-lived mesh collects them, about three times the limit.
Bytes oversized_lists() {
  // 900 members, each with a 64-character key, a subnet, a machine label and a 36-character field;
  // the encoding of many such entries exceeds the frame limit.
  std::vector<RosterEntry> members;
  for (int i = 0; i < 900; ++i) {
    members.push_back({std::string(64, 'a'), "home", "machine-" + std::to_string(i), std::string(36, 'm'),
                       std::nullopt, "2024-01-01T00:00:00Z", 1});
  }
  Bytes body = encode_roster_lists(members, {});
  // This check guarantees the body really is over the limit, so the cases below do exercise the
  // refusal.
  EXPECT_GT(body.size(), 2 * kFrameLimit);
  return body;
}

TEST_F(ExchangeFailureTest, BadListFramesDoNotChangeTheResult) {
  // The scripted acceptor proves "home" properly, then sends bad or
  // oversized roster lists and a re-seed frame. A refused length's body is
  // skipped, so the re-seed frame behind it is still read.
  const Bytes push = encode_reseed_entries(std::vector<ReseedEntry>{{"home", kSeed2, 2}});
  const std::vector<ReseedEntry> adopted = {{"home", kSeed2, 2}};
  // The scripted acceptor uses the offline seeds, so its epoch-1 proof matches B's current seed
  // and B proves "home" in every case.
  const std::vector<std::tuple<const char*, Bytes, Bytes, std::vector<ReseedEntry>>> cases = {
      // (what, roster lists body, re-seed body, what the dialer adopts)
      {"oversized lists, garbage re-seed", Bytes(kFrameLimit + 1, 0), Bytes{0, 0, 0, 1, 0xff}, {}},
      {"oversized real lists, then a push", oversized_lists(), push, adopted},
      {"garbage lists, then a push", Bytes{0, 0, 0, 1, 0xff}, push, adopted},
  };
  for (const auto& [what, lists, reseed, adoptions] : cases) {
    SCOPED_TRACE(what);
    auto pair = run(connect_pair());
    ASSERT_TRUE(pair);
    std::tie(b_conn_, a_conn_) = *pair;
    auto b_log = std::make_shared<HookLog>();
    Raw raw;
    auto script = [&]() -> asio::awaitable<void> {
      if (!co_await scripted_acceptor_proves(a_conn_, b_.key, a_.key, raw, offline())) co_return;
      co_await raw.read();
      // raw.write adds the length prefix, so an oversized body arrives with its true length; the
      // reader refuses it and skips the body.
      co_await raw.write(lists);
      co_await raw.read();
      co_await raw.write(reseed);
      (void)co_await raw.send.finish();
      (void)co_await raw.at_end();
    };
    auto r = run([&]() -> asio::awaitable<ExchangeResult<SubnetSet>> {
      const std::optional<NetHooks> hooks = make_hooks(b_log, false);
      co_return co_await (dialer(offline(), hooks) && script());
    }());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, SubnetSet{"home"});
    // Offer, Proofs, B's lists and B's re-seed frame: B kept to the transcript after refusing A's
    // lists.
    EXPECT_EQ(raw.got.size(), 4u);  // the dialer's re-seed frame came too
    std::lock_guard lock(b_log->mu);
    // An oversized or undecodable lists frame reaches no merge. A garbage re-seed frame gives no
    // adoption, while a valid push after bad lists is still adopted.
    EXPECT_TRUE(b_log->merges.empty());  // refused lists are not merged
    EXPECT_EQ(b_log->adoptions, adoptions);
  }
}

TEST_F(ExchangeTest, AcceptorWhosePeerClosesGivesNone) {
  // B closes before opening any stream, so A fails at the very first step.
  b_conn_.close(0, "");
  auto r = run(acceptor(rotated(), std::nullopt));
  ASSERT_TRUE(r);
  ASSERT_EQ(failure(*r), Kind::Open);
  ASSERT_TRUE(r->error().cause);
  EXPECT_EQ(r->error().cause->kind, quic::ErrorKind::ConnectionLost);
  // describe() joins the step that failed with the cause's message.
  EXPECT_EQ(r->error().describe(), "stream not opened: " + r->error().cause->message);
}


// Roles are reversed from the first test: here the real node with hooks is the offline acceptor.
TEST_F(ExchangeTest, OversizedListsFromTheDialerDoNotStopTheReseed) {
  // The real acceptor holds only the epoch-1 seed; the scripted dialer has
  // rotated, proves both seeds and pushes the current one.
  auto a_log = std::make_shared<HookLog>();
  const Bytes lists = oversized_lists();
  Raw raw;
  bool ended = false;
  auto script = [&]() -> asio::awaitable<void> {
    if (!co_await offline_dialer_proves(b_conn_, b_.key, a_.key, raw, rotated())) co_return;
    co_await raw.write(lists);
    co_await raw.read();
    const Bytes push = encode_reseed_entries(std::vector<ReseedEntry>{{"home", kSeed2, 2}});
    co_await raw.write(push);
    co_await raw.read();
    (void)co_await raw.send.finish();
    ended = co_await raw.at_end();
  };
  auto r = run([&]() -> asio::awaitable<ExchangeResult<SubnetSet>> {
    const std::optional<NetHooks> hooks = make_hooks(a_log, false);
    co_return co_await (acceptor(offline(), hooks) && script());
  }());
  ASSERT_TRUE(r);
  // B's epoch-1 entry matches A's current seed, so A proves "home".
  EXPECT_EQ(*r, SubnetSet{"home"});
  ASSERT_EQ(raw.got.size(), 4u);
  EXPECT_EQ(raw.got[2], Bytes(8, 0));  // its own lists still follow
  EXPECT_EQ(raw.got[3], Bytes(4, 0));
  EXPECT_TRUE(ended);
  std::lock_guard lock(a_log->mu);
  // The proven set reached the snapshot. The oversized lists were never merged, and the push that
  // followed them was adopted.
  EXPECT_EQ(a_log->snapshots, std::vector<SubnetSet>{{"home"}});
  EXPECT_TRUE(a_log->merges.empty());
  EXPECT_EQ(a_log->adoptions, (std::vector<ReseedEntry>{{"home", kSeed2, 2}}));
}

// With two common names the dialer sends one Proofs frame per name, in offer order; the script
// reads two frames and answers with two, the second empty.
TEST_F(ExchangeTest, ReseedEntriesForUnprovenSubnetsAreNotAdopted) {
  // B holds "home" and "work"; the scripted A proves "home" only and then
  // pushes seeds for both, and for a subnet nobody named.
  auto b_log = std::make_shared<HookLog>();
  const Bytes work_seed(20, 0x33);
  const std::vector<SubnetSeed> b_subnets = {{"home", kSeed1, std::nullopt, 1}, {"work", work_seed, std::nullopt, 1}};
  Raw raw;
  auto script = [&]() -> asio::awaitable<void> {
    auto s = co_await a_conn_.accept_bi();
    if (!s) co_return;
    raw.send = s->send;
    raw.recv = s->recv;
    co_await raw.read();
    auto offer = decode_as<SeedProofMessage::Offer>(raw.got[0]);
    if (!offer) co_return;
    const Bytes answer = offer_of({"home", "work"});
    co_await raw.write(answer);
    co_await raw.read();
    co_await raw.read();
    const auto a_subnets = rotated();
    // Rows only for "home", so the script can prove that subnet and leave "work" unproven.
    auto rows = build_proof_rows({"home"}, build_subnet_index(a_subnets), b_.key, a_.key, offer->nonce, kScriptNonce);
    const Bytes home_proofs = proofs_of(rows->at(0), SeedProofRole::Acceptor);
    const Bytes no_proofs = SeedProofMessage{SeedProofMessage::Proofs{}}.encode();
    co_await raw.write(home_proofs);
    co_await raw.write(no_proofs);
    co_await raw.read();
    const Bytes lists = encode_roster_lists({}, {});
    co_await raw.write(lists);
    co_await raw.read();
    const Bytes push = encode_reseed_entries(
        std::vector<ReseedEntry>{{"work", Bytes(20, 0x44), 9}, {"home", kSeed2, 2}, {"elsewhere", kSeed2, 3}});
    co_await raw.write(push);
    (void)co_await raw.send.finish();
    (void)co_await raw.at_end();
  };
  auto r = run([&]() -> asio::awaitable<ExchangeResult<SubnetSet>> {
    const std::optional<NetHooks> hooks = make_hooks(b_log, false);
    co_return co_await (dialer(b_subnets, hooks) && script());
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, SubnetSet{"home"});
  std::lock_guard lock(b_log->mu);
  // Only the entry for the proven subnet is adopted; "work" and "elsewhere" are dropped.
  EXPECT_EQ(b_log->adoptions, (std::vector<ReseedEntry>{{"home", kSeed2, 2}}));
}

}  // namespace
}  // namespace vyr::seedproofx
