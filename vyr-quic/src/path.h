// The path a connection's packets take, as ngtcp2 sees it. ngtcp2 names a
// path for every packet it writes: the connection's current one, or one it
// is validating. Its current path moves only when a packet from a new
// address decrypted and is the peer's newest (not a probe, a reordered or a
// repeated one), as when the peer's NAT rebinds; the new path is then
// validated, with at most three times what arrived on it sent there until
// it is, and the old one is taken back when it fails (path.cc says where
// ngtcp2 does what).
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>

#include "vyr/quic/quic.h"

namespace vyr::quic::detail {

// Where packets go: the peer's address, and the endpoint's socket they leave
// from.
struct Destination {
  SocketAddr to;
  std::size_t sock = 0;
  bool operator==(const Destination&) const = default;
};

// A view of the two addresses as ngtcp2 takes them; valid while they live.
ngtcp2_path make_path(const SocketAddr& local, const SocketAddr& remote);
SocketAddr socket_addr(const ngtcp2_addr& a);

}  // namespace vyr::quic::detail
