/*
 * Builds an endpoint's TLS identity from a raw Ed25519 key pair: a self-signed X.509 certificate
 * whose common name is the public key in lowercase hex, loaded into gnutls credentials with the
 * caller's verify callback and a TLS 1.3 priority string. peer_ed25519_key goes the other way,
 * taking the 32-byte Ed25519 key from the peer's first certificate, or nullopt for anything else.
 * X509Key and X509Crt release their gnutls handles on every return path.
 */
#include "tls.h"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <nettle/eddsa.h>

#include <ctime>

#include "errors.h"
#include "vyr/base/crypto.h"

namespace vyr::quic::detail {

namespace {

// TLS 1.3 only, the AEADs QUIC can use, Ed25519 signatures only.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-SIGN-ALL:"
    "+SIGN-EDDSA-ED25519";

struct X509Key {
  gnutls_x509_privkey_t k = nullptr;
  ~X509Key() {
    if (k) gnutls_x509_privkey_deinit(k);
  }
};
struct X509Crt {
  gnutls_x509_crt_t c = nullptr;
  ~X509Crt() {
    if (c) gnutls_x509_crt_deinit(c);
  }
};

}  // namespace

TlsIdentity::~TlsIdentity() {
  if (cred) gnutls_certificate_free_credentials(cred);
  if (priority) gnutls_priority_deinit(priority);
}

Key32 ed25519_public(const Key32& secret) {
  Key32 pub{};
  ed25519_sha512_public_key(pub.data(), secret.data());
  return pub;
}

Result<std::unique_ptr<TlsIdentity>> make_tls_identity(const Key32& secret, const Key32& pub,
                                                       gnutls_certificate_verify_function* verify) {
  auto id = std::make_unique<TlsIdentity>();
  X509Key key;
  X509Crt crt;
  int rv = gnutls_x509_privkey_init(&key.k);
  if (rv < 0) return std::unexpected(errors::tls_private_key(rv));
  // The key bytes are copied because gnutls_datum_t takes a non-const pointer; the secret copy is
  // wiped right after import, whether it succeeded or not.
  Key32 secret_copy = secret;
  Key32 pub_copy = pub;
  gnutls_datum_t x{pub_copy.data(), 32};
  gnutls_datum_t k{secret_copy.data(), 32};
  rv = gnutls_x509_privkey_import_ecc_raw(key.k, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  crypto::wipe(secret_copy);
  if (rv < 0) return std::unexpected(errors::tls_private_key(rv));

  if ((rv = gnutls_x509_crt_init(&crt.c)) < 0) return std::unexpected(errors::tls_certificate(rv));
  auto serial = crypto::random_array<16>();
  // Clearing the top bit keeps the 16-byte serial a positive DER integer.
  serial[0] &= 0x7f;
  std::string cn = hex_lower(pub);
  std::time_t now = std::time(nullptr);
  // Validity starts an hour before now and runs about ten years; the certificate is signed with
  // its own key, so it is its own issuer.
  if ((rv = gnutls_x509_crt_set_version(crt.c, 3)) < 0 ||
      (rv = gnutls_x509_crt_set_serial(crt.c, serial.data(), serial.size())) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt.c, now - 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt.c, now + 10LL * 365 * 86400)) < 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(crt.c, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                          static_cast<unsigned>(cn.size()))) < 0 ||
      (rv = gnutls_x509_crt_set_key(crt.c, key.k)) < 0 ||
      (rv = gnutls_x509_crt_sign2(crt.c, crt.c, key.k, GNUTLS_DIG_SHA512, 0)) < 0) {
    return std::unexpected(errors::tls_certificate(rv));
  }
  if ((rv = gnutls_certificate_allocate_credentials(&id->cred)) < 0 ||
      (rv = gnutls_certificate_set_x509_key(id->cred, &crt.c, 1, key.k)) < 0) {
    return std::unexpected(errors::tls_credentials(rv));
  }
  gnutls_certificate_set_verify_function(id->cred, verify);
  const char* err = nullptr;
  if ((rv = gnutls_priority_init(&id->priority, kPriority, &err)) < 0) {
    return std::unexpected(errors::tls_priority(rv));
  }
  // On any earlier error id is destroyed, and TlsIdentity's destructor frees whichever of cred and
  // priority was already set.
  return id;
}

std::optional<Key32> peer_ed25519_key(gnutls_session_t session) {
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509) return std::nullopt;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n == 0) return std::nullopt;
  X509Crt crt;
  if (gnutls_x509_crt_init(&crt.c) < 0) return std::nullopt;
  if (gnutls_x509_crt_import(crt.c, &certs[0], GNUTLS_X509_FMT_DER) < 0) return std::nullopt;
  if (gnutls_x509_crt_get_pk_algorithm(crt.c, nullptr) != GNUTLS_PK_EDDSA_ED25519) return std::nullopt;
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{}, y{};
  if (gnutls_x509_crt_get_pk_ecc_raw(crt.c, &curve, &x, &y) < 0) return std::nullopt;
  std::optional<Key32> out;
  if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
    Key32 k{};
    std::copy(x.data, x.data + 32, k.begin());
    out = k;
  }
  // Both coordinate buffers from gnutls are freed whether or not the key was accepted.
  gnutls_free(x.data);
  gnutls_free(y.data);
  return out;
}

}  // namespace vyr::quic::detail
