// Public-key decoding. The program decodes the 32 bytes itself by RFC 8032
// section 5.1.3 (a square root candidate (u/v)^((p+3)/8), fixed up with
// sqrt(-1)), without the two refusals the system leaves out (a y that is
// not reduced, x = 0 with the sign bit set), and checks that the key is
// accepted exactly when that finds an x. An accepted key keeps its bytes
// and shows them as 64 lower-case hex digits; any other length is refused.
#include <gmp.h>

#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "vyr/proto/identity.h"

namespace {

// Whether some x satisfies -x^2 + y^2 = 1 + d x^2 y^2 for the y in bytes.
bool has_x(const std::uint8_t* bytes) {
  std::uint8_t le[32];
  std::copy(bytes, bytes + 32, le);
  le[31] &= 0x7f;
  mpz_t p, d, y, u, v, x, t, e;
  mpz_inits(p, d, y, u, v, x, t, e, nullptr);
  mpz_ui_pow_ui(p, 2, 255);
  mpz_sub_ui(p, p, 19);
  mpz_set_ui(t, 121666);
  mpz_invert(t, t, p);
  mpz_set_si(d, -121665);
  mpz_mul(d, d, t);
  mpz_mod(d, d, p);
  mpz_import(y, 32, -1, 1, 0, 0, le);
  mpz_mod(y, y, p);
  mpz_mul(u, y, y);
  mpz_mul(v, d, u);
  mpz_sub_ui(u, u, 1);
  mpz_add_ui(v, v, 1);
  mpz_mod(u, u, p);
  mpz_mod(v, v, p);
  // x = u v^3 (u v^7)^((p-5)/8)
  mpz_powm_ui(t, v, 7, p);
  mpz_mul(t, t, u);
  mpz_sub_ui(e, p, 5);
  mpz_fdiv_q_2exp(e, e, 3);
  mpz_powm(x, t, e, p);
  mpz_powm_ui(t, v, 3, p);
  mpz_mul(x, x, t);
  mpz_mul(x, x, u);
  mpz_mod(x, x, p);
  // v x^2 is u (a root), -u (a root after multiplying by sqrt(-1)) or neither.
  mpz_mul(t, x, x);
  mpz_mul(t, t, v);
  mpz_mod(t, t, p);
  mpz_sub(e, p, u);
  mpz_mod(e, e, p);
  const bool ok = mpz_cmp(t, u) == 0 || mpz_cmp(t, e) == 0;
  mpz_clears(p, d, y, u, v, x, t, e, nullptr);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vyr::identity::NodePublicKey;
  const auto key = NodePublicKey::from_bytes(fuzz::bytes_of(data, size));
  if (size != 32) {
    FUZZ_CHECK(!key && key.error() == vyr::identity::IdentityError::bad_public_key());
    return 0;
  }
  FUZZ_CHECK(key.has_value() == has_x(data));
  if (!key) {
    FUZZ_CHECK(key.error() == vyr::identity::IdentityError::bad_public_key());
    return 0;
  }
  FUZZ_CHECK(std::equal(key->to_bytes().begin(), key->to_bytes().end(), data));
  const std::string hex = key->to_hex();
  FUZZ_CHECK(hex == vyr::hex_lower(fuzz::bytes_of(data, size)));
  FUZZ_CHECK(hex.size() == 64 && hex.find_first_not_of("0123456789abcdef") == std::string::npos);
  return 0;
}
