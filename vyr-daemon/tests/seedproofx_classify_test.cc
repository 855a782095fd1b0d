/*
 * Tests the classification of seed proofs without a network. Fixture builds the proof rows of node
 * A, which rotated "home" from epoch 1 to 2 and keeps epoch 1 as previous, and of node B, which
 * holds only epoch 1, from fresh identities and nonces. proofs_for_row gives the entries one side
 * sends. peer_proved matches a peer's entries against one row by epoch. row_verdict folds that
 * match with the revocation answer into Proven, Reseed or Ignore. classify_peer_proofs applies
 * this per row and peer list to build an ExchangeOutcome, which exchange_result turns into the
 * admitted subnet set or none.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "vyr/daemon/seedproofx.h"

namespace vyr::seedproofx {
namespace {

using identity::NodeIdentity;
using identity::NodePublicKey;
using seedproof::Nonce;
using seedproof::ProofEntry;
using Entries = std::vector<ProofEntry>;

// Node A rotated "home" from epoch 1 to 2; node B holds only epoch 1.
struct Fixture {
  // A SubnetSeed reads as name, current seed, optional previous seed with its epoch, and current
  // epoch.
  NodePublicKey b_id = NodeIdentity::generate().public_key();  // dialer
  NodePublicKey a_id = NodeIdentity::generate().public_key();  // acceptor
  Nonce dn = new_nonce();
  Nonce an = new_nonce();
  std::vector<SubnetSeed> a_subnets = {{"home", Bytes(20, 2), std::pair{Bytes(20, 1), 1ull}, 2}};
  std::vector<SubnetSeed> b_subnets = {{"home", Bytes(20, 1), std::nullopt, 1}};

  // Builds the rows for `names` in order, with B as dialer and A as acceptor. A build failure is
  // recorded as a test failure and yields no rows.
  std::vector<ProofRow> rows(const std::vector<SubnetSeed>& subnets, std::vector<std::string> names = {"home"}) {
    auto r = build_proof_rows(names, build_subnet_index(subnets), b_id, a_id, dn, an);
    EXPECT_TRUE(r);
    return r.value_or(std::vector<ProofRow>{});
  }
};

// Hooks whose is_revoked answers `answer` and counts its calls.
std::optional<NetHooks> revocation_hooks(std::optional<bool> answer, std::shared_ptr<std::atomic<int>> calls) {
  NetHooks h;
  h.is_revoked = std::make_shared<const NetHooks::IsRevoked>(
      [answer, calls](const std::string&, const std::string&) {
        ++*calls;
        return answer;
      });
  return h;
}

// The table encodes four rules. Revoked always ignores. A current match proves under any other
// answer. A previous-only match re-seeds only with NotRevoked or NoHooks, never with NoVerdict. No
// match ignores.
TEST(SeedProofClassify, VerdictTable) {
  using A = RevocationAnswer;
  using V = RowVerdict;
  struct Row {
    A answer;
    bool current, previous;
    V verdict;
  };
  const Row table[] = {
      {A::NotRevoked, true, true, V::Proven},  {A::NotRevoked, true, false, V::Proven},
      {A::NotRevoked, false, true, V::Reseed}, {A::NotRevoked, false, false, V::Ignore},
      {A::NoHooks, true, true, V::Proven},     {A::NoHooks, true, false, V::Proven},
      {A::NoHooks, false, true, V::Reseed},    {A::NoHooks, false, false, V::Ignore},
      {A::Revoked, true, true, V::Ignore},     {A::Revoked, true, false, V::Ignore},
      {A::Revoked, false, true, V::Ignore},    {A::Revoked, false, false, V::Ignore},
      {A::NoVerdict, true, true, V::Proven},   {A::NoVerdict, true, false, V::Proven},
      {A::NoVerdict, false, true, V::Ignore},  {A::NoVerdict, false, false, V::Ignore},
  };
  for (const Row& r : table) {
    // A failure message shows the answer's enum value and the two flags as digits, for example "2
    // 01".
    EXPECT_EQ(row_verdict(r.current, r.previous, r.answer), r.verdict)
        << static_cast<int>(r.answer) << " " << r.current << r.previous;
  }
}

TEST(SeedProofClassify, RotatedAndOfflineNodes) {
  Fixture f;
  const auto a_rows = f.rows(f.a_subnets);
  const auto b_rows = f.rows(f.b_subnets);
  // The rotated side sends two entries, current epoch 2 first, then previous epoch 1; the offline
  // side sends its single epoch-1 entry.
  const Entries a_sent = proofs_for_row(a_rows[0], SeedProofRole::Acceptor);
  const Entries b_sent = proofs_for_row(b_rows[0], SeedProofRole::Dialer);
  ASSERT_EQ(a_sent.size(), 2u);
  EXPECT_EQ(a_sent[0].epoch, 2u);
  EXPECT_EQ(a_sent[1].epoch, 1u);
  ASSERT_EQ(b_sent.size(), 1u);
  EXPECT_EQ(b_sent[0].epoch, 1u);

  auto calls = std::make_shared<std::atomic<int>>(0);
  // On A, B proves only the previous seed.
  const ExchangeOutcome on_a =
      classify_peer_proofs(a_rows, {b_sent}, SeedProofRole::Dialer, "b", revocation_hooks(false, calls));
  // B's epoch-1 entry matches only A's previous seed, so on A "home" is marked for re-seeding. The
  // result is an empty set, which still admits the peer, and not none.
  EXPECT_TRUE(on_a.proven.empty());
  EXPECT_EQ(on_a.reseed, std::vector<std::string>{"home"});
  EXPECT_EQ(exchange_result(on_a), SubnetSet{});

  // On B, A's epoch-1 entry proves B's current seed.
  const ExchangeOutcome on_b =
      classify_peer_proofs(b_rows, {a_sent}, SeedProofRole::Acceptor, "a", revocation_hooks(false, calls));
  // A's epoch-1 entry carries the seed B holds as current, so on B "home" is proven.
  EXPECT_EQ(on_b.proven, SubnetSet{"home"});
  EXPECT_EQ(exchange_result(on_b), SubnetSet{"home"});
  // One revocation query per classified row: one on A and one on B.
  EXPECT_EQ(*calls, 2);

  // Revoked on A: nothing; no verdict: never re-seeded; no hooks: re-seeded.
  EXPECT_EQ(exchange_result(classify_peer_proofs(a_rows, {b_sent}, SeedProofRole::Dialer, "b",
                                                 revocation_hooks(true, calls))),
            std::nullopt);
  // A previous-only match under NoVerdict is ignored, so nothing is proven or re-seeded and the
  // result is none.
  EXPECT_EQ(exchange_result(classify_peer_proofs(a_rows, {b_sent}, SeedProofRole::Dialer, "b",
                                                 revocation_hooks(std::nullopt, calls))),
            std::nullopt);
  // Without hooks the same previous-only match is re-seeded.
  EXPECT_EQ(classify_peer_proofs(a_rows, {b_sent}, SeedProofRole::Dialer, "b", std::nullopt).reseed,
            std::vector<std::string>{"home"});

  // A tag checked with the wrong role proves nothing.
  EXPECT_EQ(exchange_result(classify_peer_proofs(b_rows, {a_sent}, SeedProofRole::Dialer, "a", std::nullopt)),
            std::nullopt);
}

TEST(SeedProofClassify, EntriesMatchByEpochNotPosition) {
  Fixture f;
  const auto a_rows = f.rows(f.a_subnets);
  const Entries sent = proofs_for_row(a_rows[0], SeedProofRole::Dialer);
  ProofEntry wrong = sent[0];
  // Flipping one bit of the tag gives an entry with the right epoch and a wrong tag.
  wrong.tag[5] ^= 0x40;
  ProofEntry other_epoch = sent[0];
  // The right tag under epoch 9 matches no seed of the row, since entries are looked up by their
  // epoch.
  other_epoch.epoch = 9;

  struct Case {
    const char* what;
    Entries entries;
    bool current, previous;
  };
  const Case cases[] = {
      {"current then previous", {sent[0], sent[1]}, true, true},
      {"previous then current", {sent[1], sent[0]}, true, true},
      {"wrong tag then right tag", {wrong, sent[0]}, true, false},
      {"wrong tag only", {wrong}, false, false},
      {"right tag under another epoch", {other_epoch}, false, false},
      {"empty", {}, false, false},
  };
  for (const Case& c : cases) {
    const PeerProved p = peer_proved(a_rows[0], c.entries, SeedProofRole::Dialer);
    EXPECT_EQ(p.current, c.current) << c.what;
    EXPECT_EQ(p.previous, c.previous) << c.what;
  }
  // A row without a previous seed never proves a previous one.
  const auto b_rows = f.rows(f.b_subnets);
  // The epoch-1 entry is made from the same seed as B's current one; still, without a previous
  // seed, previous stays false.
  EXPECT_FALSE(peer_proved(b_rows[0], {sent[1]}, SeedProofRole::Dialer).previous);
}

TEST(SeedProofClassify, RowsAndPeerListsSideBySide) {
  Fixture f;
  std::vector<SubnetSeed> subnets = {{"home", Bytes(20, 1), std::nullopt, 1},
                                     {"work", Bytes(20, 3), std::nullopt, 4}};
  // Rows follow the names one to one, so "home" gets two rows and "work" the third.
  const auto rows = f.rows(subnets, {"home", "home", "work"});
  ASSERT_EQ(rows.size(), 3u);
  const Entries home = proofs_for_row(rows[0], SeedProofRole::Acceptor);
  const Entries work = proofs_for_row(rows[2], SeedProofRole::Acceptor);
  auto calls = std::make_shared<std::atomic<int>>(0);

  // Duplicate names: classified twice, proven once.
  ExchangeOutcome out = classify_peer_proofs(rows, {home, home, work}, SeedProofRole::Acceptor, "p",
                                             revocation_hooks(false, calls));
  // Each row is paired with the peer list at the same position. Both "home" rows are classified,
  // but the proven set holds "home" once.
  EXPECT_EQ(out.proven, (SubnetSet{"home", "work"}));
  // Three rows, three revocation queries.
  EXPECT_EQ(*calls, 3);

  // More rows than peer lists: the extra rows are not classified.
  *calls = 0;
  // Two lists for three rows: row 0 gets the empty list, row 1 the "home" list, and row 2 ("work")
  // is not classified.
  out = classify_peer_proofs(rows, {{}, home}, SeedProofRole::Acceptor, "p", revocation_hooks(false, calls));
  EXPECT_EQ(out.proven, SubnetSet{"home"});
  EXPECT_EQ(*calls, 2);  // also for the empty list

  // A name missing from the index gives no rows at all.
  EXPECT_FALSE(build_proof_rows({"home", "nope"}, build_subnet_index(subnets), f.b_id, f.a_id, f.dn, f.an));
}

TEST(SeedProofClassify, IndexKeepsTheLastEntryOfAName) {
  const std::vector<SubnetSeed> subnets = {{"home", Bytes(20, 1), std::nullopt, 1},
                                           {"home", Bytes(20, 2), std::nullopt, 2}};
  const SubnetIndex index = build_subnet_index(subnets);
  // A later entry with the same name replaces the earlier one in the index.
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index.at("home")->epoch, 2u);
  // Names absent from the index are skipped; the entry for "home" carries the seed and epoch of
  // the kept entry.
  EXPECT_EQ(reseed_entries_for({"home", "gone"}, index),
            (std::vector<ReseedEntry>{{"home", Bytes(20, 2), 2}}));
}

}  // namespace
}  // namespace vyr::seedproofx
