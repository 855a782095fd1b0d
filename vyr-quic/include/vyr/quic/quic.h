// A small peer-to-peer QUIC endpoint library on ngtcp2 (QUIC v1), GnuTLS
// (TLS 1.3) and Asio. Endpoints are named by Ed25519 keys: each presents a
// self-signed certificate for its key, both sides authenticate, and the
// remote endpoint id of a connection is the key that the peer's handshake
// signature verified with.
//
// Every asynchronous operation is an asio::awaitable that honours the
// awaiting coroutine's cancellation slot, so a time limit can abandon it.
// Handles may be used from any thread; each connection is serialised on a
// strand of its own. Every handle must be released before the io_context
// that the endpoint was bound on is destroyed.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "vyr/base/bytes.h"

namespace vyr::quic {

using Key32 = std::array<std::uint8_t, 32>;
using SocketAddr = asio::ip::udp::endpoint;

// A failure with the layer's own display text.
struct Error {
  std::string message;
};
template <class T>
using Result = std::expected<T, Error>;

struct EndpointConfig {
  Key32 secret_key{};               // Ed25519 secret; the endpoint id is its public key
  std::vector<std::string> alpns;   // accepted protocol identifiers, in preference order
  std::vector<SocketAddr> bind_addrs;  // bound in this order; a failure names the address
  std::chrono::milliseconds keep_alive_interval{15000};
  std::chrono::milliseconds max_idle_timeout{60000};
};

struct PathInfo {
  SocketAddr remote;
  bool closed = false;
};

struct CloseInfo {
  bool application = false;   // closed with an application error code
  std::uint64_t code = 0;
  std::string reason;
  bool locally = false;       // this side closed it (or dropped the last handle)
};

class ConnectionImpl;
class StreamImpl;
class EndpointImpl;
class IncomingImpl;
namespace detail {
struct Access;
}

// Send half of a bidirectional stream.
class SendStream {
 public:
  SendStream() = default;
  // Queues all bytes and waits until flow control took them.
  asio::awaitable<Result<void>> write_all(ByteView data);
  // Ends the send side (FIN after the queued bytes).
  asio::awaitable<Result<void>> finish();
  std::uint64_t id() const;
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  friend struct detail::Access;
  std::shared_ptr<StreamImpl> impl_;
};

// Receive half of a bidirectional stream.
class RecvStream {
 public:
  RecvStream() = default;
  // Exactly n bytes; an error when the stream ends or is reset first
  // (the error text says "finished early" for a clean end).
  asio::awaitable<Result<Bytes>> read_exact(std::size_t n);
  // The next chunk of at most max bytes; none at the end of the stream.
  asio::awaitable<Result<std::optional<Bytes>>> read_chunk(std::size_t max);
  // Everything up to the end; an error once more than limit bytes arrived.
  asio::awaitable<Result<Bytes>> read_to_end(std::size_t limit);
  std::uint64_t id() const;
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  friend struct detail::Access;
  std::shared_ptr<StreamImpl> impl_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

// A connection handle; copies share one connection. Dropping the last
// handle closes the connection with application code 0 and no reason.
class Connection {
 public:
  Connection() = default;
  const Key32& remote_id() const;
  std::string alpn() const;
  std::vector<PathInfo> paths() const;
  std::uint64_t stable_id() const;  // unique per connection within the process

  asio::awaitable<Result<BiStream>> open_bi();
  // The next stream the peer opened; an error once the connection is closed.
  asio::awaitable<Result<BiStream>> accept_bi();
  void close(std::uint64_t code, std::string_view reason);
  // Completes when the connection is closed, for whatever reason.
  asio::awaitable<CloseInfo> closed();
  bool is_closed() const;
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  friend struct detail::Access;
  // Shares ownership with a guard that closes the connection when the last
  // handle (connection or stream) goes.
  std::shared_ptr<ConnectionImpl> impl_;
};

// A connection attempt that still has to be accepted.
class Incoming {
 public:
  Incoming() = default;
  // Completes the handshake; the connection's remote id is then the key the
  // peer proved.
  asio::awaitable<Result<Connection>> accept();
  SocketAddr remote_address() const;

 private:
  friend struct detail::Access;
  std::shared_ptr<IncomingImpl> impl_;
};

class Endpoint {
 public:
  // Binds the sockets and starts serving; usable at once.
  static Result<Endpoint> bind(asio::any_io_executor executor, EndpointConfig config);

  const Key32& id() const;  // the Ed25519 public key
  std::vector<SocketAddr> local_addrs() const;  // bound sockets; wildcards expanded to interface addresses
  // Connects to the endpoint with this id at one of the addresses, offering
  // one protocol identifier; fails when the peer proves another key.
  asio::awaitable<Result<Connection>> connect(const Key32& remote_id, std::vector<SocketAddr> addrs,
                                              std::string alpn);
  // The next incoming attempt; none once the endpoint is closed.
  asio::awaitable<std::optional<Incoming>> accept();
  void close();
  bool is_closed() const;
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  friend struct detail::Access;
  // Shares ownership with a guard that closes the endpoint when the last
  // handle goes.
  std::shared_ptr<EndpointImpl> impl_;
};

}  // namespace vyr::quic
