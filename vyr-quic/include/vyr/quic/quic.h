// A small peer-to-peer QUIC endpoint library on ngtcp2 (QUIC v1), GnuTLS
// (TLS 1.3) and Asio. Endpoints are named by Ed25519 keys: each presents a
// self-signed certificate for its key, both sides authenticate, and the
// remote endpoint id of a connection is the key that the peer's handshake
// signature verified with.
//
// Every asynchronous operation is an asio::awaitable that honours the
// awaiting coroutine's cancellation slot, so a time limit can abandon it; a
// cancelled operation fails with "operation cancelled" (connect: "connect
// cancelled", accept: "handshake cancelled") and leaves the stream or
// connection usable. Handles may be used from any thread. Every handle must
// be released before the io_context that the endpoint was bound on is
// destroyed.
//
// Errors are values with a display text; a connection that ended makes every
// operation on it fail with "connection lost: " and how it ended ("closed by
// peer with code N (reason)", "closed locally with code N", "timed out", or
// the handshake's failure).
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

// The most stream data a connection can make this side hold before a reader
// takes it: the largest its receive window grows to while its reader keeps
// up. The window starts at 512 KiB.
inline constexpr std::uint64_t kMaxUnreadPerConnection = 8u << 20;

// What kind of failure an Error is, for a caller or a log that must tell
// them apart; the message says it for people.
enum class ErrorKind {
  Other,           // set-up failures and anything without a kind of its own
  Bind,            // a socket could not be bound
  Unreachable,     // no address to dial, or the endpoint is closed
  Handshake,       // the handshake failed (TLS, the peer's key, no protocol)
  ConnectionLost,  // the connection ended: closed by either side, or timed out
  StreamReset,     // the peer reset the stream (`code` holds its code)
  StreamStopped,   // the peer asked this side to stop sending
  StreamEnded,     // the stream ended before enough arrived, or was finished or closed already
  TooLong,         // more arrived than the read allows
  Cancelled,       // the waiting coroutine was cancelled
};

// The kind's name, as a cause carries it ("Handshake").
std::string_view kind_name(ErrorKind kind);

// A failure with the layer's own display text.
struct Error {
  Error() = default;
  Error(std::string text, ErrorKind k = ErrorKind::Other, std::optional<std::uint64_t> c = std::nullopt)
      : message(std::move(text)), kind(k), code(c) {}
  std::string message;
  ErrorKind kind = ErrorKind::Other;
  std::optional<std::uint64_t> code;  // the peer's application code, where one came
  bool operator==(const Error&) const = default;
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

// Send half of a bidirectional stream. Releasing it ends the stream
// cleanly after what was written, as finish() does.
class SendStream {
 public:
  SendStream() = default;
  // Takes all bytes (copied; `data` need only live until this returns).
  // Completes once every byte is in the stream's send buffer, waiting while
  // more than 1 MiB is unsent (the peer's credit and congestion control pace
  // it). Bytes once taken are sent whatever happens to the stream later, and
  // the write reports success. Fails with "stream stopped by peer" when the
  // peer's request to stop had arrived before all were taken (then the rest
  // is not taken), "stream already finished" after finish() (then nothing is
  // taken and the stream still delivers what it owed), "stream closed", or
  // "connection lost: ...".
  asio::awaitable<Result<void>> write_all(ByteView data);
  // Ends the send side: the FIN goes after the bytes written. Completes at
  // once; finishing again does nothing. Fails with "stream stopped by peer"
  // when the peer's request to stop had arrived before (also once the stream
  // has closed since), or "connection lost: ..." when the connection was
  // lost before.
  asio::awaitable<Result<void>> finish();
  std::uint64_t id() const;
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  friend struct detail::Access;
  std::shared_ptr<StreamImpl> impl_;
};

// Receive half of a bidirectional stream. Bytes that arrived stay readable
// after the connection ended. Releasing it before the end asks the peer to
// stop sending (STOP_SENDING) and lets further bytes go.
class RecvStream {
 public:
  RecvStream() = default;
  // Exactly n bytes; "stream finished early" when the stream ends first,
  // "stream reset by peer with code N" when reset, or "connection lost: ...".
  asio::awaitable<Result<Bytes>> read_exact(std::size_t n);
  // The next chunk of at most max bytes, as it arrived; none at the end of
  // the stream; the same errors as read_exact otherwise.
  asio::awaitable<Result<std::optional<Bytes>>> read_chunk(std::size_t max);
  // Everything up to the end; "stream longer than N bytes" once more than
  // limit bytes arrived; the same errors as read_exact otherwise.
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

// A connection handle; copies share one connection, and stream handles keep
// it too. When the last handle goes, what was written and finished is still
// delivered, until the peer acknowledged it, as long as the peer is alive
// and within the idle timeout; then the connection closes with application
// code 0 and no reason. Meanwhile a PING goes whenever nothing was sent or
// received for a probe timeout, so that a peer whose reader pauses answers
// too; the peer counts as gone once nothing of it arrived for three probe
// timeouts and at least a second while four probes, a probe timeout apart,
// went unanswered. A peer may have
// 128 bidirectional streams open at once; a stream it opened counts until it
// was accepted here and has ended.
class Connection {
 public:
  Connection() = default;
  const Key32& remote_id() const;  // the key the peer proved in the handshake
  std::string alpn() const;        // the negotiated protocol identifier
  // The path in use; flagged closed once the connection ended.
  std::vector<PathInfo> paths() const;
  std::uint64_t stable_id() const;  // unique per connection within the process

  // A new stream; waits while the peer's stream limit is reached. Fails
  // with "connection lost: ..." once the connection ended.
  asio::awaitable<Result<BiStream>> open_bi();
  // The next stream the peer opened, in the order of their ids: one whose
  // bytes have not arrived yet while a later one's have comes first (what is
  // written to it goes once its first bytes are here). The streams that
  // arrived before the connection closed are still handed out after it, with
  // what arrived of them; then "connection lost: ...".
  asio::awaitable<Result<BiStream>> accept_bi();
  // Closes at once with an application code and reason; what is unsent is
  // dropped. Waiting operations fail; closing again does nothing. For 15
  // probe timeouts (at least five seconds) the endpoint answers the peer's
  // late packets with the same close, so a lost one still reaches the peer.
  void close(std::uint64_t code, std::string_view reason);
  // Completes when the connection is closed, for whatever reason. A wait
  // cancelled before that returns early with the reason "wait cancelled"
  // while the connection is still open: is_closed() tells the two apart.
  asio::awaitable<CloseInfo> closed();
  bool is_closed() const;
  // Stream bytes received on this connection that no reader has taken yet,
  // on streams accepted or still queued, also after the close (at most
  // kMaxUnreadPerConnection).
  std::size_t unread_bytes() const;
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  friend struct detail::Access;
  // Points at the connection through the one owner that every handle of it
  // (connection or stream) shares; the last to go releases it, which starts
  // the close described above.
  std::shared_ptr<ConnectionImpl> impl_;
};

// A connection attempt that still has to be accepted.
class Incoming {
 public:
  Incoming() = default;
  // Waits for the handshake; the connection's remote id is then the key the
  // peer proved. Fails with the handshake's failure (for example "TLS
  // handshake failed: ..." or "timed out").
  asio::awaitable<Result<Connection>> accept();
  SocketAddr remote_address() const;

 private:
  friend struct detail::Access;
  std::shared_ptr<IncomingImpl> impl_;
};

// An endpoint handle; copies share one endpoint, which closes when the last
// handle goes. Unaccepted attempts beyond 256, and handshakes in progress
// beyond 512, are dropped.
class Endpoint {
 public:
  // Binds the sockets and starts serving; usable at once. Fails with
  // "failed to bind ADDR: ..." naming the first address refused.
  static Result<Endpoint> bind(asio::any_io_executor executor, EndpointConfig config);

  const Key32& id() const;  // the Ed25519 public key
  std::vector<SocketAddr> local_addrs() const;  // bound sockets; wildcards expanded to interface addresses
  // Connects to the endpoint with this id, offering one protocol
  // identifier. Every address whose family has a socket is tried, the two
  // families interleaved (the first address's family first), a new attempt
  // 250 ms after the previous one or as soon as it failed; the first
  // completed handshake wins and the others are closed. There is no time
  // limit of its own: an address that never answers ends with the idle
  // timeout. Fails with "no IP address to dial (relays are not supported)"
  // for an empty list, "no usable IP address to dial" when no family has a
  // socket, "peer proved endpoint id X, not the dialed Y" when the peer
  // proves another key, or otherwise the first attempt's failure.
  asio::awaitable<Result<Connection>> connect(const Key32& remote_id, std::vector<SocketAddr> addrs,
                                              std::string alpn);
  // The next incoming attempt; none once the endpoint is closed.
  asio::awaitable<std::optional<Incoming>> accept();
  // Closes every connection at once (code 0) and stops reading the sockets.
  void close();
  bool is_closed() const;
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  friend struct detail::Access;
  // Points at the endpoint through the one owner that every handle of it
  // shares; the last to go closes it.
  std::shared_ptr<EndpointImpl> impl_;
};

}  // namespace vyr::quic
