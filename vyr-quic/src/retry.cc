/*
 * Issues and checks Retry tokens for new connections. Tokens are bound to the client's address and
 * connection id under a secret that is random for each gate and wiped when the gate goes.
 * `write_retry` answers an Initial with a Retry packet carrying a fresh source id and a token.
 * `check` verifies the token of a later Initial and returns the ids the handshake needs.
 * `write_refusal` answers a token that fails with a close. The writers return 0 where nothing
 * could be written.
 */
#include "retry.h"

#include <ngtcp2/ngtcp2_crypto.h>

#include "transport.h"
#include "vyr/base/crypto.h"

namespace vyr::quic::detail {

namespace {

// ngtcp2 reads the SocketAddr's bytes as a sockaddr of the size `salen` gives.
const ngtcp2_sockaddr* sa(const SocketAddr& a) { return reinterpret_cast<const ngtcp2_sockaddr*>(a.data()); }
ngtcp2_socklen salen(const SocketAddr& a) { return static_cast<ngtcp2_socklen>(a.size()); }

}  // namespace

// A new secret for each gate means tokens issued by another gate never verify here.
RetryGate::RetryGate() { crypto::random_bytes(secret_); }

RetryGate::~RetryGate() { crypto::wipe(secret_); }

std::size_t RetryGate::write_retry(const ngtcp2_pkt_hd& hd, const SocketAddr& from, std::span<std::uint8_t> out,
                                   ngtcp2_tstamp now) const {
  // This id is where the client sends its next Initial, so `check` later finds it as that packet's
  // `hd.dcid`.
  std::array<std::uint8_t, kCidLen> raw;
  crypto::random_bytes(raw);
  ngtcp2_cid retry_scid;
  ngtcp2_cid_init(&retry_scid, raw.data(), raw.size());
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  auto tlen = ngtcp2_crypto_generate_retry_token(token.data(), secret_.data(), secret_.size(), hd.version, sa(from),
                                                 salen(from), &retry_scid, &hd.dcid, now);
  // No token means no Retry, and 0 tells the caller there is nothing to send.
  if (tlen < 0) return 0;
  auto n = ngtcp2_crypto_write_retry(out.data(), out.size(), hd.version, &hd.scid, &retry_scid, &hd.dcid,
                                     token.data(), static_cast<std::size_t>(tlen));
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::optional<RetryProof> RetryGate::check(const ngtcp2_pkt_hd& hd, const SocketAddr& from, ngtcp2_tstamp now) const {
  // An Initial without a token has not been retried, so there is no proof to check.
  if (hd.token.len == 0) return std::nullopt;
  RetryProof p{};
  // ngtcp2 counts time in nanoseconds, so the token's lifetime is converted to that unit.
  const auto life = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(kRetryTokenLife).count());
  if (ngtcp2_crypto_verify_retry_token(&p.original_dcid, hd.token.base, hd.token.len, secret_.data(), secret_.size(),
                                       hd.version, sa(from), salen(from), &hd.dcid, life, now) != 0) {
    return std::nullopt;
  }
  // The retried Initial is addressed to the id the Retry gave the client.
  p.retry_scid = hd.dcid;
  // The token still points into the received packet's bytes, so the proof is usable only while
  // that packet lives.
  p.token = hd.token;
  return p;
}

std::size_t RetryGate::write_refusal(const ngtcp2_pkt_hd& hd, std::span<std::uint8_t> out) {
  // The header's ids are swapped so that the close goes to the client's own source id.
  auto n = ngtcp2_crypto_write_connection_close(out.data(), out.size(), hd.version, &hd.scid, &hd.dcid,
                                                NGTCP2_INVALID_TOKEN, nullptr, 0);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace vyr::quic::detail
