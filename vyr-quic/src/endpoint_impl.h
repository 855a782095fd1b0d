// The endpoint: its sockets, the routing of datagrams to connections by
// connection id, version negotiation and new incoming connections.
#pragma once

#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "closing.h"
#include "connection.h"
#include "retry.h"
#include "tls.h"
#include "udp.h"
#include "vyr/quic/quic.h"
#include "wait.h"

namespace vyr::quic {

class EndpointImpl : public std::enable_shared_from_this<EndpointImpl> {
 public:
  EndpointImpl(asio::any_io_executor ex, EndpointConfig cfg);
  ~EndpointImpl();

  Result<void> open_sockets();
  void start();

  const asio::any_io_executor& executor() const { return ex_; }
  const EndpointConfig& config() const { return cfg_; }
  const Key32& id() const { return id_; }
  const detail::TlsIdentity& tls() const { return *tls_; }
  Result<void> make_tls();
  const std::array<std::uint8_t, 32>& reset_secret() const { return reset_secret_; }
  detail::UdpSocket& socket(std::size_t index) const { return *socks_[index]; }
  std::size_t socket_count() const { return socks_.size(); }
  std::optional<std::size_t> socket_for(const SocketAddr& remote) const;
  std::vector<SocketAddr> local_addrs() const;

  // A client connection to one address; its first flight is on its way.
  Result<std::shared_ptr<ConnectionImpl>> dial(const Key32& remote_id, const SocketAddr& addr, std::string alpn,
                                               std::weak_ptr<detail::HandshakeWatcher> watcher);
  asio::awaitable<std::optional<std::shared_ptr<ConnectionImpl>>> accept();

  void register_cid(const detail::CidKey& k, const std::shared_ptr<ConnectionImpl>& c);
  void unregister_cids(const std::vector<detail::CidKey>& ks);
  // A closed connection's ids leave the routing; with `remember` they are
  // kept for its closing period, with the close it sent (empty when it sent
  // none: the peer had closed).
  void retire_cids(const std::vector<detail::CidKey>& ks, bool remember, Bytes close_packet, const SocketAddr& remote,
                   std::size_t sock_index, std::chrono::nanoseconds pto);
  // What the endpoint holds for connections, for tests: ids routed, closing
  // entries, attempts waiting to be accepted and handshakes in progress.
  struct Census {
    std::size_t routed = 0, closing = 0, incoming = 0;
    int handshaking = 0;
  };
  Census census() const;
  // Tests only: every new attempt is answered with a Retry first.
  void force_retry_for_testing(bool on) { force_retry_.store(on, std::memory_order_relaxed); }
  void handshake_started() { handshaking_.fetch_add(1, std::memory_order_relaxed); }
  void handshake_ended() { handshaking_.fetch_sub(1, std::memory_order_relaxed); }
  // Reads what the sockets hold now and hands it to the connections, then
  // calls `then` once the attempts it started have read their first
  // datagram; datagrams for a connection reach its strand before whatever
  // `then` posts there.
  void after_queued_input(std::function<void()> then);

  void close();
  bool is_closed() const { return closed_flag_.load(std::memory_order_acquire); }

 private:
  struct Batch {
    std::shared_ptr<ConnectionImpl> conn;
    std::shared_ptr<detail::Arena> arena;
    std::vector<detail::Datagram> dgrams;
  };
  asio::awaitable<void> recv_loop(std::size_t index);
  void read_queued(std::size_t index);  // on the strand
  void route(std::size_t index, const std::uint8_t* data, std::size_t len, const SocketAddr& from,
             const std::shared_ptr<detail::Arena>& arena, std::vector<Batch>& batches);
  // A datagram for no connection: a new attempt when its Initial is taken in.
  void accept_new(std::size_t index, const std::uint8_t* data, std::size_t len, const SocketAddr& from);
  void deliver(std::size_t index, std::vector<Batch>& batches);
  // Sends the first `len` bytes of answer_buf_ (none when 0); on the strand.
  void answer(std::size_t index, const SocketAddr& to, std::size_t len);
  void arm_closing();  // mu_ held
  void expire_closing();

  const asio::any_io_executor ex_;
  asio::strand<asio::any_io_executor> strand_;  // the sockets' reads and waits
  EndpointConfig cfg_;
  Key32 id_{};
  std::unique_ptr<detail::TlsIdentity> tls_;
  std::array<std::uint8_t, 32> reset_secret_{};
  std::vector<std::shared_ptr<detail::UdpSocket>> socks_;  // fixed once bound
  // Per socket, used on the strand only: the read arenas and the batches of
  // one wake-up.
  std::vector<std::shared_ptr<detail::ArenaPool>> pools_;
  std::vector<std::vector<Batch>> batches_;
  detail::RetryGate retry_;
  std::array<std::uint8_t, 256> answer_buf_{};  // a Retry or a refusal, written on the strand
  std::atomic<bool> force_retry_{false};

  mutable std::mutex mu_;  // guards everything below; never taken before a connection's mutex
  std::unordered_map<detail::CidKey, std::shared_ptr<ConnectionImpl>, detail::CidHash> by_cid_;
  std::deque<std::shared_ptr<ConnectionImpl>> incoming_;
  detail::WaitList accept_wait_;
  detail::ClosingTable closing_;
  asio::steady_timer closing_timer_;
  std::optional<std::chrono::steady_clock::time_point> closing_armed_;  // what closing_timer_ waits for
  bool closed_ = false;
  std::atomic<bool> closed_flag_{false};
  std::atomic<int> handshaking_{0};
  // Attempts whose first datagram waits to be read: added to on the strand,
  // taken from with mu_ held.
  std::atomic<int> starting_{0};
  std::vector<std::function<void()>> settle_waiters_;  // after_queued_input's, until starting_ is 0
};

namespace detail {
// Builds handles; the only place that sees their insides.
struct Access {
  static Connection make_connection(std::shared_ptr<ConnectionImpl> c);
  static const std::shared_ptr<ConnectionImpl>& impl(const Connection& c) { return c.impl_; }
  static EndpointImpl& impl(const Endpoint& e) { return *e.impl_; }
  static BiStream make_bi(const Connection& c, std::shared_ptr<StreamState> st);
  static Incoming make_incoming(Connection c, SocketAddr remote);
  static Endpoint make_endpoint(std::shared_ptr<EndpointImpl> e);
};
}  // namespace detail

}  // namespace vyr::quic
