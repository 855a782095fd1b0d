#include "vyr/proto/identity.h"

#include <gmp.h>
#include <nettle/eddsa.h>

#include "vyr/base/crypto.h"
#include "vyr/base/error.h"

namespace vyr::identity {

std::string IdentityError::display() const {
  switch (kind) {
    case Kind::BadHex: return "invalid hex";
    case Kind::BadLength:
      return "bad length: expected " + std::to_string(expected) + " bytes, got " + std::to_string(got);
    case Kind::BadPublicKey: return "invalid ed25519 public key";
  }
  return {};
}

std::string IdentityError::debug() const {
  switch (kind) {
    case Kind::BadHex: return "BadHex";
    case Kind::BadLength:
      return "BadLength { expected: " + std::to_string(expected) + ", got: " + std::to_string(got) + " }";
    case Kind::BadPublicKey: return "BadPublicKey";
  }
  return {};
}

namespace {

// True when some point of edwards25519 has y (taken from the low 255 bits,
// reduced modulo p) as its y coordinate: x^2 = (y^2 - 1) / (d y^2 + 1) must be
// a square modulo p. The sign bit, small order and a non-reduced y are not
// checked. Curve libraries refuse more than this, hence the few lines here.
bool is_curve_y(const Key32& bytes) {
  Key32 le = bytes;
  le[31] &= 0x7f;
  mpz_t p, d, y, y2, u, v, t;
  mpz_inits(p, d, y, y2, u, v, t, nullptr);
  mpz_ui_pow_ui(p, 2, 255);
  mpz_sub_ui(p, p, 19);
  // d = -121665 / 121666 mod p
  mpz_set_ui(t, 121666);
  mpz_invert(t, t, p);
  mpz_set_ui(d, 121665);
  mpz_neg(d, d);
  mpz_mul(d, d, t);
  mpz_mod(d, d, p);
  mpz_import(y, le.size(), -1, 1, 0, 0, le.data());
  mpz_mod(y, y, p);
  mpz_mul(y2, y, y);
  mpz_mod(y2, y2, p);
  mpz_sub_ui(u, y2, 1);
  mpz_mod(u, u, p);
  mpz_mul(v, d, y2);
  mpz_add_ui(v, v, 1);
  mpz_mod(v, v, p);
  // (u/v) is a square exactly when u*v is (v^2 is one); v is never 0 since
  // -1/d is not a square modulo p.
  mpz_mul(t, u, v);
  mpz_mod(t, t, p);
  bool ok = mpz_sgn(t) == 0 || mpz_legendre(t, p) == 1;
  mpz_clears(p, d, y, y2, u, v, t, nullptr);
  return ok;
}

}  // namespace

std::expected<NodePublicKey, IdentityError> NodePublicKey::from_bytes(const Key32& bytes) {
  if (!is_curve_y(bytes)) return std::unexpected(IdentityError::bad_public_key());
  return NodePublicKey(bytes);
}

std::expected<NodePublicKey, IdentityError> NodePublicKey::from_bytes(ByteView bytes) {
  if (bytes.size() != 32) return std::unexpected(IdentityError::bad_public_key());
  Key32 k;
  std::copy(bytes.begin(), bytes.end(), k.begin());
  return from_bytes(k);
}

std::string NodePublicKey::to_hex() const { return identity::to_hex(bytes_); }

NodeIdentity NodeIdentity::generate() { return from_secret_bytes(crypto::random_array<32>()); }

NodeIdentity NodeIdentity::from_secret_bytes(const Key32& secret) {
  Key32 pub;
  ed25519_sha512_public_key(pub.data(), secret.data());
  auto key = NodePublicKey::from_bytes(pub);
  if (!key) fatal("derived Ed25519 public key does not decode: " + key.error().debug());
  return NodeIdentity(secret, *key);
}

std::string to_hex(ByteView bytes) { return hex_lower(bytes); }

}  // namespace vyr::identity
