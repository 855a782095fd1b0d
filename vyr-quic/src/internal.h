// Internal state of the QUIC layer. One mutex per connection serialises
// every ngtcp2 call on it; incoming datagrams and timers of a connection run
// on its strand, so its packets keep their order while different
// connections proceed in parallel.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "tls.h"
#include "vyr/quic/quic.h"
#include "wait.h"

namespace vyr::quic {

class EndpointImpl;

namespace detail {

constexpr std::size_t kCidLen = 16;

struct CidKey {
  std::uint8_t len = 0;
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> data{};
  static CidKey of(const std::uint8_t* p, std::size_t n);
  bool operator==(const CidKey&) const = default;
};
struct CidHash {
  std::size_t operator()(const CidKey& k) const noexcept;
};

struct StreamState {
  std::int64_t id = 0;
  // Receive side: chunks in stream order, the front one read from rpos.
  std::deque<Bytes> rbuf;
  std::size_t rpos = 0;
  std::size_t rbytes = 0;
  bool fin_received = false;
  std::optional<std::uint64_t> reset_code;
  bool recv_dropped = false;
  WaitList rwait;
  // Send side: chunks covering stream offsets [acked_base, queued).
  std::deque<Bytes> sbuf;
  std::uint64_t sbuf_base = 0;  // offset of sbuf.front()
  std::uint64_t sent = 0;       // handed to ngtcp2
  std::uint64_t queued = 0;
  bool fin_queued = false;
  bool fin_sent = false;
  bool blocked = false;
  std::optional<std::uint64_t> stop_code;
  WaitList swait;
  bool closed = false;

  bool has_pending_send() const { return sent < queued || (fin_queued && !fin_sent); }
};

}  // namespace detail

class ConnectionImpl : public std::enable_shared_from_this<ConnectionImpl> {
 public:
  ConnectionImpl(std::shared_ptr<EndpointImpl> ep, bool server);
  ~ConnectionImpl();

  std::mutex mu;
  const std::shared_ptr<EndpointImpl> ep;
  const bool server;
  const std::uint64_t stable;
  asio::strand<asio::any_io_executor> strand;
  std::unique_ptr<asio::steady_timer> timer;  // released once closed

  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  std::size_t sock_index = 0;
  SocketAddr remote;
  Key32 expected_id{};  // dialer: the id it dialed
  Key32 remote_id{};
  std::string alpn;
  std::vector<std::string> offered_alpns;  // storage behind the TLS ALPN list

  bool established = false;
  bool closed = false;
  bool counted_handshake = false;
  std::optional<std::string> hs_error;  // why the handshake failed, when known
  CloseInfo close_info;
  std::vector<detail::CidKey> cids;

  std::unordered_map<std::int64_t, std::shared_ptr<detail::StreamState>> streams;
  std::deque<std::shared_ptr<detail::StreamState>> incoming_streams;
  detail::WaitList hs_wait, closed_wait, accept_wait, open_wait;

  // Timer bookkeeping: the expiry it is armed for, and a generation that
  // tells a stale wake-up from the current one.
  ngtcp2_tstamp armed = 0;
  std::uint64_t timer_gen = 0;
  bool flush_posted = false;

  // All below: called with mu held.
  Result<void> init(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_path& path,
                    std::uint32_t version, const ngtcp2_cid* odcid);
  void on_datagram(const std::uint8_t* data, std::size_t len, const ngtcp2_path& path);
  // Reads one datagram without answering; false once the connection ended.
  bool read_datagram(const std::uint8_t* data, std::size_t len, const ngtcp2_path& path);
  void flush();
  void arm_timer();
  void post_flush();
  void close_local(std::uint64_t code, std::string_view reason);
  void send_close(const ngtcp2_connection_close_error& ccerr);
  void fail(int liberr);
  void enter_closed(CloseInfo info);
  std::string lost_text() const;
  std::shared_ptr<detail::StreamState> new_stream(std::int64_t id);
  void consumed(detail::StreamState& st, std::size_t n);

  void on_timer(std::uint64_t gen);
};

class EndpointImpl : public std::enable_shared_from_this<EndpointImpl> {
 public:
  EndpointImpl(asio::any_io_executor ex, EndpointConfig cfg);
  ~EndpointImpl();

  asio::any_io_executor ex;
  asio::strand<asio::any_io_executor> strand;
  EndpointConfig cfg;
  Key32 id{};
  std::unique_ptr<detail::TlsIdentity> tls;
  std::array<std::uint8_t, 32> reset_secret{};
  struct Sock {
    explicit Sock(asio::any_io_executor ex) : s(ex) {}
    asio::ip::udp::socket s;
    SocketAddr local;
    int fd = -1;
  };
  std::vector<std::unique_ptr<Sock>> socks;

  std::mutex mu;  // guards everything below; never taken before a connection's mu
  std::unordered_map<detail::CidKey, std::shared_ptr<ConnectionImpl>, detail::CidHash> by_cid;
  std::deque<std::shared_ptr<ConnectionImpl>> incoming;
  detail::WaitList accept_wait;
  bool closed = false;
  std::atomic<bool> closed_flag{false};
  std::atomic<int> handshaking{0};

  // Datagrams of one receive burst, grouped by connection, so that each
  // connection handles its run of packets in one go and answers once.
  struct Batch {
    std::shared_ptr<ConnectionImpl> conn;
    std::vector<std::pair<Bytes, SocketAddr>> datagrams;
  };
  void start();
  asio::awaitable<void> recv_loop(std::size_t index);
  void on_datagram(std::size_t index, const std::uint8_t* data, std::size_t len, const SocketAddr& from,
                   std::vector<Batch>& batches);
  void deliver(std::size_t index, std::vector<Batch>& batches);
  void accept_new(std::size_t index, const std::uint8_t* data, std::size_t len, const SocketAddr& from,
                  const ngtcp2_pkt_hd& hd);
  void send(std::size_t index, const SocketAddr& to, const std::uint8_t* data, std::size_t len);
  // Packets of `seg` bytes back to back (the last may be shorter).
  void send_train(std::size_t index, const SocketAddr& to, const std::uint8_t* data, std::size_t len,
                  std::size_t seg);
  std::atomic<bool> gso_ok{true};
  std::optional<std::size_t> socket_for(const SocketAddr& remote) const;
  void register_cid(const detail::CidKey& k, const std::shared_ptr<ConnectionImpl>& c);
  void unregister_cids(const std::vector<detail::CidKey>& ks);
  Result<std::shared_ptr<ConnectionImpl>> dial(const Key32& remote_id, const SocketAddr& addr,
                                               std::string alpn);
  void close();
  std::vector<SocketAddr> local_addrs() const;
};

class StreamImpl {
 public:
  StreamImpl(Connection conn, std::shared_ptr<detail::StreamState> st, bool send_half)
      : conn(std::move(conn)), st(std::move(st)), send_half(send_half) {}
  ~StreamImpl();
  Connection conn;
  std::shared_ptr<detail::StreamState> st;
  bool send_half;
};

class IncomingImpl {
 public:
  Connection conn;
  SocketAddr remote;
};

namespace detail {
gnutls_certificate_verify_function* verify_function();
struct Access {
  static Connection make_connection(std::shared_ptr<ConnectionImpl> c);
  static ConnectionImpl& impl(const Connection& c) { return *c.impl_; }
  static BiStream make_bi(const Connection& c, std::shared_ptr<StreamState> st);
  static Incoming make_incoming(std::shared_ptr<ConnectionImpl> c);
  static Endpoint make_endpoint(std::shared_ptr<EndpointImpl> e);
};
}  // namespace detail

}  // namespace vyr::quic
