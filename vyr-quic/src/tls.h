// TLS 1.3 identity of an endpoint: a self-signed certificate for its
// Ed25519 key, and the checks that a peer's certificate must pass.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <optional>
#include <string>

#include "vyr/quic/quic.h"

namespace vyr::quic::detail {

struct TlsIdentity {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t priority = nullptr;
  TlsIdentity() = default;
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;
  ~TlsIdentity();
};

// The Ed25519 public key of a secret key.
Key32 ed25519_public(const Key32& secret);

// Credentials presenting a fresh self-signed certificate for the key pair;
// `verify` runs for every peer certificate and fails the handshake on a
// non-zero result.
Result<std::unique_ptr<TlsIdentity>> make_tls_identity(const Key32& secret, const Key32& pub,
                                                       gnutls_certificate_verify_function* verify);

// The raw key of the peer's leaf certificate, when it is an Ed25519 key.
std::optional<Key32> peer_ed25519_key(gnutls_session_t session);

}  // namespace vyr::quic::detail
