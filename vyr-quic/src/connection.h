// One QUIC connection on ngtcp2. Its state is private and guarded by one
// mutex; the packet runs handed to other threads go through its strand, so
// its packets keep their order while different connections proceed in
// parallel.
// The awaitable operations behind the public handles are members too
// (stream_io.cc); packet output is packet_writer.cc.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "blackhole.h"
#include "cid.h"
#include "retry.h"
#include "path.h"
#include "stream_state.h"
#include "tls.h"
#include "udp.h"
#include "vyr/quic/quic.h"
#include "wait.h"

namespace vyr::quic {

class EndpointImpl;

namespace detail {

// A datagram as read: a view into the read arena.
struct Datagram {
  const std::uint8_t* data;
  std::size_t len;
  SocketAddr from;
};

// Checks a peer's certificate during the handshake (connection.cc).
gnutls_certificate_verify_function* verify_function();

// Told of every change of a connection's handshake state (established or
// closed); used by a dial that races several attempts. Called with the
// connection's mutex held.
class HandshakeWatcher {
 public:
  virtual ~HandshakeWatcher() = default;
  virtual void changed() = 0;
};

}  // namespace detail

class ConnectionImpl : public std::enable_shared_from_this<ConnectionImpl> {
 public:
  enum class Side { Client, Server };
  ConnectionImpl(std::shared_ptr<EndpointImpl> ep, Side side, std::size_t sock_index, SocketAddr remote);
  ~ConnectionImpl();
  ConnectionImpl(const ConnectionImpl&) = delete;
  ConnectionImpl& operator=(const ConnectionImpl&) = delete;

  // Set-up. A client sends its first flight at once. A server is set up
  // from the peer's first datagram, which it reads at once, before anything
  // routes to it: false when ngtcp2 did not take it in, and then the
  // connection is closed and its endpoint holds nothing of it (false too
  // when it was closed before). `proof`: the first datagram brought a valid
  // Retry token.
  Result<void> start_client(const Key32& expected_id, std::string alpn, std::weak_ptr<detail::HandshakeWatcher> watcher);
  bool start_server(const ngtcp2_pkt_hd& hd, const detail::Datagram& first, const detail::RetryProof* proof);

  // A run of datagrams from one socket, answered once (on the strand).
  void receive(std::size_t sock_index, const detail::Datagram* dgrams, std::size_t count);
  // The same, handed to the strand; the arena holds the bytes until then.
  // `inline_ok`: the strand may run it at once on the calling thread.
  void post_receive(std::size_t sock_index, std::shared_ptr<detail::Arena> arena, std::vector<detail::Datagram> dgrams,
                    bool inline_ok);
  // Runs `fn` on the strand, after what was handed to it before.
  void post(std::function<void()> fn) { asio::post(strand_, std::move(fn)); }

  // ---- queries, from any thread
  // The key the peer proved; read once the handshake completed, after which
  // it never changes.
  const Key32& remote_id() const { return remote_id_; }
  std::string alpn() const;
  std::vector<PathInfo> paths() const;
  std::uint64_t stable_id() const { return stable_; }
  bool is_closed() const;
  std::size_t unread_bytes() const;
  bool is_established() const;
  // Why the handshake failed, once closed without being established.
  std::string handshake_error() const;
  const SocketAddr& first_remote() const { return first_remote_; }

  // ---- operations behind the handles
  asio::awaitable<Result<void>> handshake();
  asio::awaitable<Result<std::shared_ptr<detail::StreamState>>> open_bi();
  asio::awaitable<Result<std::shared_ptr<detail::StreamState>>> accept_bi();
  asio::awaitable<CloseInfo> closed();
  // Closes at once; what is unsent is dropped.
  void close(std::uint64_t code, std::string_view reason);
  // The last handle is gone: what was written and finished is delivered
  // first (while the peer is alive, within the idle timeout), then the
  // connection closes with application code 0.
  void release();

  // Each operation holds the stream state it works on.
  asio::awaitable<Result<void>> write(std::shared_ptr<detail::StreamState> st, ByteView data);
  Result<void> finish(detail::StreamState& st);
  asio::awaitable<Result<Bytes>> read_exact(std::shared_ptr<detail::StreamState> st, std::size_t n);
  asio::awaitable<Result<std::optional<Bytes>>> read_chunk(std::shared_ptr<detail::StreamState> st, std::size_t max);
  asio::awaitable<Result<Bytes>> read_to_end(std::shared_ptr<detail::StreamState> st, std::size_t limit);
  // A released send half ends the stream cleanly after what was written.
  void drop_send(detail::StreamState& st);
  // A released receive half that did not reach the end asks the peer to stop.
  void drop_recv(detail::StreamState& st);

 private:
  friend struct ConnCallbacks;

  // Wake-ups that take mu_ themselves.
  void on_timer(std::uint64_t gen);
  void resume_blocked();
  // Once the endpoint has read the input queued when the linger's silence
  // seemed to be over: closes if it still is.
  void judge_linger();

  // Everything below runs with mu_ held.
  Result<void> init(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_path& path, std::uint32_t version,
                    const ngtcp2_cid* odcid, const std::vector<std::string>& alpns,
                    const detail::RetryProof* proof = nullptr);
  bool read_datagram(std::size_t sock_index, const detail::Datagram& d);
  void after_input();
  void flush();                                  // packet_writer.cc
  // false: blocked
  bool send_packets(const detail::Destination& dest, const std::uint8_t* data, std::size_t len, std::size_t seg);
  // Where the packets of an ngtcp2 path go, and the connection's address
  // made ngtcp2's current path's (path.cc).
  detail::Destination destination(const ngtcp2_path& path) const;
  void follow_path();
  void arm_timer();
  void request_flush();
  void fail(int liberr);
  void close_now(std::uint64_t code, std::string_view reason, bool application);
  void send_close(const ngtcp2_connection_close_error& ccerr);
  // `draining`: the peer closed; its late packets are dropped for a while.
  void enter_closed(CloseInfo info, bool draining = false);
  void finish_handshake_cleanup();
  bool all_delivered() const;
  void check_linger();
  // After every flush: counts the probes sent since the peer was last heard.
  void count_probes(const ngtcp2_conn_stat& stat);
  // While lingering: a probe goes each probe timeout.
  void linger_keep_alive();
  ngtcp2_tstamp linger_quiet_end() const;  // the earliest end of the silence
  bool linger_silent(ngtcp2_tstamp now) const;
  ngtcp2_tstamp linger_deadline() const;  // when the silence is to be judged next
  // Whether ngtcp2 has taken in the peer's stop of the stream.
  bool stop_taken(detail::StreamState& st);
  void stopped_by_peer(detail::StreamState& st);
  std::string lost_text() const;
  Error lost() const;  // "connection lost: ...", with the close's code when it had one
  std::optional<Error> read_blocker(const detail::StreamState& st) const;
  std::shared_ptr<detail::StreamState> new_stream(std::int64_t id);
  std::shared_ptr<detail::StreamState> find_stream(std::int64_t id) const;
  void consumed(detail::StreamState& st, std::size_t n);
  void notify_handshake();

  mutable std::mutex mu_;
  const std::shared_ptr<EndpointImpl> ep_;
  const Side side_;
  const std::uint64_t stable_;
  asio::strand<asio::any_io_executor> strand_;  // keeps the order of the posted packet runs
  std::unique_ptr<asio::steady_timer> timer_;  // released once closed

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  // The path the connection is on: set up from the first datagram, then
  // ngtcp2's current one as of the last input and of the close (queries
  // read ngtcp2's while it is open).
  std::size_t sock_index_;
  SocketAddr remote_;
  const SocketAddr first_remote_;
  Key32 expected_id_{};  // client: the id it dialed
  Key32 remote_id_{};
  std::string alpn_;
  std::vector<gnutls_datum_t> alpn_list_;  // views into the strings below, for GnuTLS
  std::vector<std::string> alpn_storage_;

  bool established_ = false;
  bool confirmed_ = false;      // the peer has taken in this side's handshake
  std::uint64_t unconfirmed_stream_ = 0;  // stream bytes sent before the confirmation
  bool repeat_probe_ = false;  // the next flush's handshake probe goes twice
  bool tls_done_ = false;  // the TLS session is no longer needed
  bool closed_ = false;
  bool counted_handshake_ = false;
  std::optional<std::string> hs_error_;  // why the handshake failed, when known
  CloseInfo close_info_;
  Bytes close_packet_;  // the CONNECTION_CLOSE sent, for the endpoint to send again
  std::vector<detail::CidKey> cids_;
  std::weak_ptr<detail::HandshakeWatcher> watcher_;

  // By id: flushes serve older streams first, so streams opened in a row
  // reach the peer in that order.
  std::map<std::int64_t, std::shared_ptr<detail::StreamState>> streams_;
  // The peer's streams not yet accepted, by id: handed out in id order.
  std::map<std::int64_t, std::shared_ptr<detail::StreamState>> incoming_streams_;
  std::int64_t next_peer_bidi_ = 0;  // the next id of the peer's to hand out
  std::vector<std::int64_t> pending_stops_;  // streams to stop once ngtcp2 has returned
  detail::WaitList hs_wait_, closed_wait_, accept_wait_, open_wait_;

  // When a packet of the peer's last decrypted: the sign that it is alive.
  ngtcp2_tstamp heard_ = 0;
  // Stream bytes that arrived and no reader has taken yet, on every stream
  // (closed, queued or accepted).
  std::size_t unread_ = 0;

  // Released with code 0: delivering what was written while the peer is
  // alive (transport.h says when it ends).
  bool lingering_ = false;
  bool linger_done_ = false;
  bool linger_judging_ = false;   // the endpoint reads the queued input first
  ngtcp2_tstamp linger_end_ = 0;  // the bound of the whole linger
  // Probes since the peer was last heard: ack-eliciting packets at least a
  // probe timeout apart, the last one sent at linger_probe_ts_.
  std::size_t linger_probes_ = 0;
  ngtcp2_tstamp linger_probe_ts_ = 0;

  // Whether the path fell below the size ngtcp2 found for it.
  detail::BlackHole blackhole_;

  // Packets the socket could not take, sent before anything else.
  Bytes blocked_;
  std::size_t blocked_seg_ = 0;
  detail::Destination blocked_dest_;
  bool waiting_writable_ = false;

  int expire(ngtcp2_tstamp now);
  static constexpr int kInlineExpiries = 2;
  int expiry_depth_ = 0;         // expiries handled inline, nested
  ngtcp2_tstamp armed_ = 0;      // the expiry the timer is armed for
  std::uint64_t timer_gen_ = 0;  // tells a stale wake-up from the current one
  bool flush_requested_ = false;
  std::size_t unflushed_credit_ = 0;  // bytes read since a flush was last asked for
};

}  // namespace vyr::quic
