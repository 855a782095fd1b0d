/*
 * Checks how Ed25519 node identities are derived and how public keys are decoded. Derivation from
 * a secret is compared with the first RFC 8032 test vector, and generated identities are
 * round-tripped through bytes, hex and their secret. A table of 32-byte inputs shows the decoding
 * rule: only the low 255 bits must be a curve y coordinate, taken modulo p, while the sign bit,
 * small order and non-reduced values all pass. Accepted bytes come back unchanged, and rejections
 * carry BadPublicKey.
 */
#include "vyr/proto/identity.h"

#include <gtest/gtest.h>

#include "vyr/base/bytes.h"

using namespace vyr;
using namespace vyr::identity;

namespace {

// Copies the decoded bytes into a zeroed array. It is used only with 64-character literals.
Key32 key_from_hex(std::string_view hex) {
  auto b = parse_hex(hex);
  Key32 k{};
  std::copy(b->begin(), b->end(), k.begin());
  return k;
}

}  // namespace

// The secret and public key of RFC 8032's first Ed25519 test vector.
TEST(Identity, Rfc8032Test1Vector) {
  auto id = NodeIdentity::from_secret_bytes(
      key_from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  EXPECT_EQ(id.public_key().to_hex(), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

TEST(Identity, RoundTripThroughBytesAndHex) {
  auto a = NodeIdentity::generate();
  auto b = NodeIdentity::generate();
  // Two generated identities draw separate random secrets, so their keys differ.
  EXPECT_NE(a.public_key(), b.public_key());
  auto key = NodePublicKey::from_bytes(a.public_key().to_bytes());
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->to_hex(), a.public_key().to_hex());
  EXPECT_EQ(key->to_hex().size(), 64u);
  EXPECT_EQ(key->to_hex().find_first_not_of("0123456789abcdef"), std::string::npos);
  // Rebuilding from secret_bytes must give the same public key, so the secret alone is enough to
  // restore an identity.
  EXPECT_EQ(NodeIdentity::from_secret_bytes(a.secret_bytes()).public_key(), a.public_key());
}

// A worked example: for y = 1, u = 1 - 1 = 0, so t = 0 and is_curve_y takes its zero branch. That
// is why the identity point, the sign-bit variant and p + 1 are all accepted.
TEST(Identity, DecodingAcceptanceRule) {
  struct Case {
    const char* name;
    const char* hex;
    bool accepted;
  } cases[] = {
      {"y = 2 is no curve point", "0200000000000000000000000000000000000000000000000000000000000000", false},
      {"identity point (small order)", "0100000000000000000000000000000000000000000000000000000000000000", true},
      {"y = 1 with sign bit set (x = 0)", "0100000000000000000000000000000000000000000000000000000000000080", true},
      {"y = 0 (order 4 point)", "0000000000000000000000000000000000000000000000000000000000000000", true},
      // y = p + 1, not reduced: the same point as y = 1
      {"y not reduced", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
      // y = p + 2 reduces to 2, which has no point
      {"y not reduced, no point", "efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"RFC 8032 test 1 key", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", true},
  };
  for (const auto& c : cases) {
    auto bytes = key_from_hex(c.hex);
    auto key = NodePublicKey::from_bytes(bytes);
    EXPECT_EQ(key.has_value(), c.accepted) << c.name;
    if (key) {
      // Accepted keys are stored exactly as given, sign bit and non-reduced y included.
      EXPECT_EQ(key->to_bytes(), bytes) << c.name;
    } else {
      // Every rejection here is BadPublicKey, whatever the reason the point was refused.
      EXPECT_EQ(key.error().display(), "invalid ed25519 public key") << c.name;
      EXPECT_EQ(key.error().debug(), "BadPublicKey");
    }
  }
}

TEST(Identity, ErrorTexts) {
  EXPECT_EQ(IdentityError::bad_length(32, 31).display(), "bad length: expected 32 bytes, got 31");
  EXPECT_EQ(IdentityError::bad_length(32, 31).debug(), "BadLength { expected: 32, got: 31 }");
  EXPECT_EQ(IdentityError::bad_hex().display(), "invalid hex");
  EXPECT_EQ(IdentityError::bad_hex().debug(), "BadHex");
  EXPECT_EQ(to_hex({}), "");
  const std::uint8_t b[] = {0x00, 0xab, 0x0f};
  // Each byte becomes two lower-case characters, keeping the leading zeros: 0x00 gives "00" and
  // 0x0f gives "0f".
  EXPECT_EQ(to_hex(b), "00ab0f");
}
