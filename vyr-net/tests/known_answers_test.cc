// Known answers for the keys and tags that two nodes must compute alike.
// The tests elsewhere compute both sides with the same function, so only
// these pin the byte layouts. The expected values come from this script,
// which builds each input from the layout alone (Python 3, stdlib only):
//
//   import hashlib, hmac, struct
//   def hkdf(ikm, info, n=32):
//       prk = hmac.new(b"\0" * 32, ikm, hashlib.sha256).digest()
//       return hmac.new(prk, info + b"\x01", hashlib.sha256).digest()[:n]
//   lp = lambda b: struct.pack(">I", len(b)) + b
//   u64 = lambda v: struct.pack(">Q", v)
//   D = bytes.fromhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")
//   A = bytes.fromhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c")
//   seed = bytes(range(1, 21))
//   mk = hkdf(seed, b"vyr-core/mesh/mk/v1" + lp(b"home") + u64(2))
//   print("mk", mk.hex())
//   dn, an = bytes([0x11]) * 32, bytes([0x22]) * 32
//   for role in (b"dialer", b"acceptor"):
//       msg = b"vyr-core/mesh/seedproof/v1" + role + lp(b"home") + u64(2) + D + A + dn + an
//       print(role.decode(), hmac.new(mk, msg, hashlib.sha256).hexdigest())
//   key = bytes(range(0x40, 0x60))
//   im, rm = b"A" + bytes([0x01]) * 32, b"B" + bytes([0x02]) * 32
//   for role in (b"initiator", b"responder"):
//       msg = (b"vyr-core/pair/keyconfirm/v1" + role + lp(im) + lp(rm) + lp(b"home")
//              + u64(2) + u64(7) + D + A)
//       print(role.decode(), hmac.new(key, msg, hashlib.sha256).hexdigest())
//
// D and A are the public keys of RFC 8032's first two Ed25519 test vectors.
#include <gtest/gtest.h>

#include "vyr/net/mesh/seedproof.h"
#include "vyr/net/pairing/transcript.h"

namespace vyr {
namespace {

identity::NodePublicKey key_from_hex(std::string_view hex) {
  return *identity::NodePublicKey::from_bytes(ByteView(*parse_hex(hex)));
}

const identity::NodePublicKey kFirst =
    key_from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const identity::NodePublicKey kSecond =
    key_from_hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");

TEST(KnownAnswers, MeshKeyAndBothProofTags) {
  Bytes seed(20);
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
  const seedproof::Mk mk = seedproof::derive_mk(seed, "home", 2);
  EXPECT_EQ(hex_lower(mk), "8a1e111eec0dcd58ed74da8aa39819b5f201b7b03171042191f7ba57408d2014");

  seedproof::Nonce dialer_nonce, acceptor_nonce;
  dialer_nonce.fill(0x11);
  acceptor_nonce.fill(0x22);
  const seedproof::SeedProofContext ctx{"home", 2, kFirst, kSecond, dialer_nonce, acceptor_nonce};
  EXPECT_EQ(hex_lower(seedproof::proof_tag(ctx, mk, seedproof::SeedProofRole::Dialer)),
            "6e600dd282fe31484adf38ae7f8570b405e5cae8e1952b9d2f39c743c26dfbcf");
  EXPECT_EQ(hex_lower(seedproof::proof_tag(ctx, mk, seedproof::SeedProofRole::Acceptor)),
            "7d888ff5b22600631a46b2beee6d77b3005943643834ba80f3e5ef8b4562a42a");
}

TEST(KnownAnswers, PairingConfirmationTags) {
  const transcript::PairingContext ctx{to_bytes("home"), 2, 7, kFirst, kSecond};
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x40 + i);
  Bytes initiator_msg(33, 0x01), responder_msg(33, 0x02);
  initiator_msg[0] = 0x41;
  responder_msg[0] = 0x42;
  using transcript::PairingRole;
  EXPECT_EQ(hex_lower(transcript::confirmation_tag(ctx, key, PairingRole::Initiator, initiator_msg, responder_msg)),
            "a137a16a226ec17d784c8c5037f83c2174cf8c7722f39be4a465c72b12e2d42f");
  EXPECT_EQ(hex_lower(transcript::confirmation_tag(ctx, key, PairingRole::Responder, initiator_msg, responder_msg)),
            "983ce7e5049e1ca2e29860c2ffead9cf4ba7fd3351f95eb974b14eeb254d31bb");
}

}  // namespace
}  // namespace vyr
