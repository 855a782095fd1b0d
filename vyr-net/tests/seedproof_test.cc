/*
 * Checks the seed proof. derive_mk turns a seed, subnet name and epoch into a mesh key. proof_tag
 * binds that key to a SeedProofContext and a role, and verify_proof checks a tag against them.
 * SeedProofMessage encodes and decodes the Nonce, Tag, Offer and Proofs messages. make_ctx uses
 * fixed nonces but freshly generated node keys, so tags are compared only within one test.
 */
#include "vyr/net/mesh/seedproof.h"

#include <gtest/gtest.h>

namespace vyr::seedproof {
namespace {

using identity::NodeIdentity;

// A 20-byte seed filled with a single byte value.
Bytes seed_of(std::uint8_t b) { return Bytes(20, b); }

SeedProofContext make_ctx() {
  Nonce dn, an;
  dn.fill(0x11);
  an.fill(0x22);
  return SeedProofContext{"home", 2, NodeIdentity::generate().public_key(),
                          NodeIdentity::generate().public_key(), dn, an};
}

TEST(SeedProof, MeshKeyIsDeterministicAndBoundToNameAndEpoch) {
  const Mk mk = derive_mk(seed_of(7), "home", 2);
  EXPECT_EQ(mk, derive_mk(seed_of(7), "home", 2));
  EXPECT_NE(mk, derive_mk(seed_of(7), "home", 1));
  EXPECT_NE(mk, derive_mk(seed_of(7), "work", 2));
  EXPECT_NE(mk, derive_mk(seed_of(8), "home", 2));
  // The name is length-prefixed, so moving bytes between name and epoch
  // cannot collide.
  EXPECT_NE(derive_mk(seed_of(7), "", 0), derive_mk(seed_of(7), std::string(1, '\0'), 0));
}

// Dialer and acceptor tags differ, and a tag verifies only for its own role.
TEST(SeedProof, TagsSeparateRolesAndEveryContextField) {
  const SeedProofContext ctx = make_ctx();
  const Mk mk = derive_mk(seed_of(7), ctx.subnet, ctx.epoch);
  const Tag d = proof_tag(ctx, mk, SeedProofRole::Dialer);
  const Tag a = proof_tag(ctx, mk, SeedProofRole::Acceptor);
  EXPECT_EQ(d, proof_tag(ctx, mk, SeedProofRole::Dialer));
  EXPECT_NE(d, a);
  EXPECT_TRUE(verify_proof(ctx, mk, SeedProofRole::Dialer, d));
  EXPECT_FALSE(verify_proof(ctx, mk, SeedProofRole::Acceptor, d));
  EXPECT_TRUE(verify_proof(ctx, mk, SeedProofRole::Acceptor, a));

  // Copies ctx, applies one edit and reports whether the Dialer tag changed.
  auto changed = [&](auto edit) {
    SeedProofContext c = ctx;
    edit(c);
    return proof_tag(c, mk, SeedProofRole::Dialer) != d;
  };
  EXPECT_TRUE(changed([](SeedProofContext& c) { c.subnet = "work"; }));
  EXPECT_TRUE(changed([](SeedProofContext& c) { c.epoch = 3; }));
  // Swapping the two ids or the two nonces must change the tag, so each field's position counts,
  // not just its value.
  EXPECT_TRUE(changed([](SeedProofContext& c) { std::swap(c.dialer_id, c.acceptor_id); }));
  EXPECT_TRUE(changed([](SeedProofContext& c) { std::swap(c.dialer_nonce, c.acceptor_nonce); }));
  EXPECT_NE(d, proof_tag(ctx, derive_mk(seed_of(8), ctx.subnet, ctx.epoch), SeedProofRole::Dialer));
}

// verify_proof needs exactly 32 bytes, refuses an empty view, and refuses a single flipped bit in
// either the first or the last byte.
TEST(SeedProof, VerifyRefusesOtherLengthsAndFlippedBytes) {
  const SeedProofContext ctx = make_ctx();
  const Mk mk = derive_mk(seed_of(7), ctx.subnet, ctx.epoch);
  const Tag t = proof_tag(ctx, mk, SeedProofRole::Acceptor);
  Bytes tag(t.begin(), t.end());
  EXPECT_FALSE(verify_proof(ctx, mk, SeedProofRole::Acceptor, ByteView(tag).first(31)));
  Bytes longer = tag;
  longer.push_back(0);
  EXPECT_FALSE(verify_proof(ctx, mk, SeedProofRole::Acceptor, longer));
  EXPECT_FALSE(verify_proof(ctx, mk, SeedProofRole::Acceptor, {}));
  for (std::size_t i : {0u, 31u}) {
    Bytes flipped = tag;
    flipped[i] ^= 1;
    EXPECT_FALSE(verify_proof(ctx, mk, SeedProofRole::Acceptor, flipped));
  }
  EXPECT_TRUE(verify_proof(ctx, mk, SeedProofRole::Acceptor, tag));
}

// Each encoding starts with the variant index as its kind byte, and decoding it gives back an
// equal message. This covers empty lists, an empty name, a non-ASCII name and epoch ~0ull.
TEST(SeedProof, MessagesRoundTrip) {
  Nonce n;
  for (std::size_t i = 0; i < n.size(); ++i) n[i] = static_cast<std::uint8_t>(i);
  Tag t;
  t.fill(0xab);
  const std::vector<SeedProofMessage> messages = {
      {SeedProofMessage::Nonce{n}},
      {SeedProofMessage::Tag{t}},
      {SeedProofMessage::Offer{n, {}}},
      {SeedProofMessage::Offer{n, {"home", "", "home", "caf\xc3\xa9"}}},
      {SeedProofMessage::Proofs{}},
      {SeedProofMessage::Proofs{{{2, t}}}},
      {SeedProofMessage::Proofs{{{2, t}, {~0ull, n}}}},
  };
  for (const auto& m : messages) {
    const Bytes enc = m.encode();
    EXPECT_EQ(enc[0], m.body.index());
    auto dec = SeedProofMessage::decode(enc);
    ASSERT_TRUE(dec) << "kind " << m.body.index();
    EXPECT_EQ(*dec, m);
  }
  // Offer layout: kind, nonce, count, then LP names.
  const Bytes offer = SeedProofMessage{SeedProofMessage::Offer{n, {"ab"}}}.encode();
  // 1 kind + 32 nonce + 4 count + 4 length + 2 name bytes = 43.
  ASSERT_EQ(offer.size(), 1 + 32 + 4 + 4 + 2u);
  EXPECT_EQ(Bytes(offer.begin() + 33, offer.end()), (Bytes{0, 0, 0, 1, 0, 0, 0, 2, 'a', 'b'}));
  // Proofs layout: kind, count, epoch, tag.
  const Bytes proofs = SeedProofMessage{SeedProofMessage::Proofs{{{1, t}}}}.encode();
  // 1 kind + 4 count + one entry of an 8-byte epoch and a 32-byte tag = 45.
  ASSERT_EQ(proofs.size(), 1 + 4 + 40u);
  // Kind 3, count 1, then epoch 1 as eight big-endian bytes.
  EXPECT_EQ(Bytes(proofs.begin(), proofs.begin() + 13),
            (Bytes{3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}));
}

Bytes kind_and(std::uint8_t kind, std::size_t n) {
  Bytes b(n + 1, 0);
  b[0] = kind;
  return b;
}

// An Offer (kind 2) with a 32-byte nonce, the given count and raw tail bytes, so the count and the
// names can disagree.
Bytes offer_bytes(std::uint32_t count, const Bytes& tail) {
  Bytes b{2};
  b.insert(b.end(), 32, 0x5a);
  put_u32_be(b, count);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

TEST(SeedProof, DecoderRefusals) {
  // A 37-byte Offer with count 0 is an empty list; one more byte is not.
  const Bytes empty_offer = offer_bytes(0, {});
  ASSERT_EQ(empty_offer.size(), 37u);
  auto dec = SeedProofMessage::decode(empty_offer);
  ASSERT_TRUE(dec);
  EXPECT_TRUE(std::get<SeedProofMessage::Offer>(dec->body).names.empty());

  // Three complete 40-byte entries, still refused because more than two entries are never decoded.
  Bytes proofs_count3{3, 0, 0, 0, 3};
  proofs_count3.insert(proofs_count3.end(), 120, 0);
  // Count 1 but only 39 of the entry's 40 bytes.
  Bytes proofs_short{3, 0, 0, 0, 1};
  proofs_short.insert(proofs_short.end(), 39, 0);
  // Count 0 followed by one stray byte.
  Bytes proofs_extra{3, 0, 0, 0, 0, 0};

  const std::vector<std::pair<const char*, Bytes>> refused = {
      {"empty input", {}},
      {"offer with a byte left over", offer_bytes(0, {0})},
      {"offer body below 36 bytes", kind_and(2, 35)},
      {"offer count above names", offer_bytes(2, {0, 0, 0, 1, 'a'})},
      {"offer name past the end", offer_bytes(1, {0, 0, 0, 5, 'h', 'o', 'm', 'e'})},
      {"offer name length cut short", offer_bytes(1, {0, 0, 0})},
      {"offer name not UTF-8", offer_bytes(1, {0, 0, 0, 2, 0xc3, 0x28})},
      {"offer count 2^32-1 with little data", offer_bytes(0xffffffffu, {0, 0, 0, 0})},
      {"proofs count 3", proofs_count3},
      {"proofs entry cut short", proofs_short},
      {"proofs with a byte left over", proofs_extra},
      {"proofs without count", {3, 0, 0}},
      {"nonce 31 bytes", kind_and(0, 31)},
      {"nonce 33 bytes", kind_and(0, 33)},
      {"tag 31 bytes", kind_and(1, 31)},
      {"tag 33 bytes", kind_and(1, 33)},
      {"unknown kind 4", kind_and(4, 32)},
      {"unknown kind 255", {255}},
  };
  for (const auto& [what, bytes] : refused) EXPECT_FALSE(SeedProofMessage::decode(bytes)) << what;

  // A count-0 Proofs and a 32-byte Tag are the accepted counterparts of the refusals above.
  EXPECT_TRUE(SeedProofMessage::decode(Bytes{3, 0, 0, 0, 0}));
  EXPECT_TRUE(SeedProofMessage::decode(kind_and(1, 32)));
}

// encode does not apply the two-entry limit, so three entries give 1 + 4 + 120 = 125 bytes that
// decode then refuses.
TEST(SeedProof, EncoderWritesMoreThanTwoEntriesThatDecoderRefuses) {
  SeedProofMessage m{SeedProofMessage::Proofs{{{1, {}}, {2, {}}, {3, {}}}}};
  const Bytes enc = m.encode();
  EXPECT_EQ(enc.size(), 1 + 4 + 3 * 40u);
  EXPECT_FALSE(SeedProofMessage::decode(enc));
}

}  // namespace
}  // namespace vyr::seedproof
