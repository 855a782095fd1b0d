// Stateless address validation. While many handshakes are in progress, a
// new attempt's first Initial is answered with a Retry and nothing is kept:
// its token seals the attempt's address, the destination id of that first
// Initial and the time, with a secret of the endpoint's. Only a dialer that
// receives at its source address can bring the token back, and the Initial
// that does is taken in as an attempt whose address is proven.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "vyr/quic/quic.h"

namespace vyr::quic::detail {

ngtcp2_tstamp now_ts();  // ngtcp2's clock (connection.cc)

// What a server connection set up from an Initial with a valid token is
// told of its Retry: its transport parameters name both ids, and ngtcp2
// checks that every later Initial of the attempt carries the same token.
struct RetryProof {
  ngtcp2_cid original_dcid;  // the destination id of the attempt's first Initial
  ngtcp2_cid retry_scid;     // the id the Retry gave, which this Initial is sent to
  ngtcp2_vec token;          // a view into the Initial's datagram
};

class RetryGate {
 public:
  RetryGate();
  ~RetryGate();
  RetryGate(const RetryGate&) = delete;
  RetryGate& operator=(const RetryGate&) = delete;

  // A Retry answering the Initial `hd` from `from`, written into `out`: its
  // size, or 0 when it could not be made.
  std::size_t write_retry(const ngtcp2_pkt_hd& hd, const SocketAddr& from, std::span<std::uint8_t> out,
                          ngtcp2_tstamp now) const;
  // The Initial's token checked: minted here for this address and the id
  // the Initial is sent to, within kRetryTokenLife.
  std::optional<RetryProof> check(const ngtcp2_pkt_hd& hd, const SocketAddr& from, ngtcp2_tstamp now) const;
  // The answer to an Initial whose token is not valid: a close with
  // INVALID_TOKEN, written into `out` (its size, or 0).
  static std::size_t write_refusal(const ngtcp2_pkt_hd& hd, std::span<std::uint8_t> out);

 private:
  std::array<std::uint8_t, 32> secret_{};
};

}  // namespace vyr::quic::detail
