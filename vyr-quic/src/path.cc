// Following the peer's address. ngtcp2 0.12 (as a server; a client ignores
// packets from any path but its own) does the protocol's part itself:
// - Only a packet that decrypted, carries more than probing frames and has
//   the highest packet number so far moves the current path to its source;
//   noise under a real connection id fails to decrypt, and a copy of a real
//   packet that arrived is a duplicate, so neither moves anything. (A copy
//   that overtakes its original moves the path until the validation fails
//   or the peer's next packet arrives from the old path.)
// - The new path is validated at once (PATH_CHALLENGE); until it is, the
//   server's amplification limit applies to it as to an unvalidated client
//   address: at most three times the bytes received on it, which bounds the
//   packets, challenges and the close that ngtcp2 writes for it. A port that
//   changed keeps the congestion state; a new address starts afresh.
// - A validation that fails, or the peer's packets arriving again from the
//   old path, takes the old path back.
// - A first challenge that the limit kept under 1,200 bytes (the packet that
//   moved the path was small: an ACK) is followed by a full-size one, and
//   when that goes unanswered ngtcp2 ends the connection (no viable path);
//   on a short link one lost datagram is enough. Nothing here can undo it.
// What is left to this side: each packet goes where ngtcp2 wrote it for, and
// the connection's address (its close, its closing period, paths()) is
// ngtcp2's current path. No packet this side adds (the client's copy of a
// handshake probe) goes to a path that is not validated.
// The peer is not told disable_active_migration: ngtcp2 would then drop
// packets from any new address but a new port, and a rebinding NAT may
// also change the address.
#include "path.h"

#include <cstring>

#include "connection.h"
#include "endpoint_impl.h"

namespace vyr::quic {

namespace detail {

ngtcp2_path make_path(const SocketAddr& local, const SocketAddr& remote) {
  ngtcp2_path p{};
  p.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(local.data()));
  p.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
  p.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()));
  p.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
  return p;
}

SocketAddr socket_addr(const ngtcp2_addr& a) {
  SocketAddr out;
  if (a.addrlen > out.capacity()) return out;
  std::memcpy(out.data(), a.addr, a.addrlen);
  out.resize(a.addrlen);
  return out;
}

}  // namespace detail

namespace {

// ngtcp2 keeps copies of the addresses it was given: the bytes of the same
// address are the same.
bool same(const ngtcp2_addr& a, const SocketAddr& b) {
  return a.addrlen == b.size() && std::memcmp(a.addr, b.data(), a.addrlen) == 0;
}

}  // namespace

detail::Destination ConnectionImpl::destination(const ngtcp2_path& path) const {
  // Mostly the path followed last: a comparison per packet.
  const bool home = same(path.local, ep_->socket(sock_index_).local());
  if (home && same(path.remote, remote_)) return {remote_, sock_index_};
  detail::Destination d{detail::socket_addr(path.remote), sock_index_};
  // Every path's local address is one of the endpoint's sockets': the one
  // its packets arrived on.
  for (std::size_t i = 0; !home && i < ep_->socket_count(); ++i) {
    if (same(path.local, ep_->socket(i).local())) d.sock = i;
  }
  return d;
}

void ConnectionImpl::follow_path() {
  if (!conn_) return;
  const auto d = destination(*ngtcp2_conn_get_path(conn_));
  remote_ = d.to;
  sock_index_ = d.sock;
}

}  // namespace vyr::quic
