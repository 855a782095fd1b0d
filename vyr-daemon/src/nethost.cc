#include "vyr/daemon/nethost.h"

#include <pthread.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include "vyr/base/timelimit.h"
#include "vyr/daemon/pairhost.h"
#include "vyr/net/pairing/ntp.h"

namespace vyr::nethost {

namespace {

using DialResult = IoResult<std::pair<std::uint64_t, std::string>>;

constexpr const char* kWorkerName = "vyr-broker-net";

std::optional<NetHooks> copy_hooks(const HookCell& cell) {
  return cell->with([](const std::optional<NetHooks>& h) { return h; });
}

// Runs the task on the runtime and blocks the calling thread until it ends.
// (A future would complete through asio's system thread pool; the runtime
// must stay the only place the host's work runs.)
template <class T>
T block_on(asio::io_context& io, asio::awaitable<T> task) {
  std::promise<T> done;
  auto result = done.get_future();
  asio::co_spawn(io, std::move(task), [&done](std::exception_ptr e, T value) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value(std::move(value));
    }
  });
  return result.get();
}

bool has_provider(const std::optional<SubnetProvider>& p) { return p && *p && **p; }

// ---- Admission --------------------------------------------------------

// The seed-proof exchange on a mesh connection: the proven set to admit the
// connection with, or why it is refused.
asio::awaitable<seedproofx::ExchangeResult<SubnetSet>> run_exchange(
    const quic::Connection& connection, const identity::NodePublicKey& own_key, seedproof::SeedProofRole role,
    const SubnetProvider& provider, const std::optional<NetHooks>& hooks, const json::Value& own_addr) {
  const std::vector<SubnetSeed> subnets = (*provider)();
  co_return co_await seedproofx::seed_proof_exchange(connection, own_key, role, subnets, hooks, own_addr);
}

IoError shut_down() { return IoError::other(std::string(kShutDownText)); }

}  // namespace

// One dial's wait for its result on the dialing thread. The first answer
// counts: the operation's, or the host's shut-down error.
class NetHost::DialWait {
 public:
  void finish(IoResult<Admitted> r) {
    std::lock_guard lock(mu_);
    if (done_) return;
    result_ = std::move(r);
    done_ = true;
    cv_.notify_all();
  }
  void fail(std::exception_ptr e) {
    std::lock_guard lock(mu_);
    if (done_) return;
    error_ = std::move(e);
    done_ = true;
    cv_.notify_all();
  }
  IoResult<Admitted> take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    if (error_) std::rethrow_exception(error_);
    return std::move(*result_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::optional<IoResult<Admitted>> result_;
  std::exception_ptr error_;
};

struct NetHost::Dials {
  std::mutex mu;
  std::condition_variable idle;
  bool closing = false;
  std::set<std::shared_ptr<DialWait>> waiting;

  // None once the host is being dropped.
  std::shared_ptr<DialWait> enter() {
    std::lock_guard lock(mu);
    if (closing) return nullptr;
    auto w = std::make_shared<DialWait>();
    waiting.insert(w);
    return w;
  }
  // The last thing a dial does with its host.
  void leave(const std::shared_ptr<DialWait>& w) {
    std::lock_guard lock(mu);
    waiting.erase(w);
    if (waiting.empty()) idle.notify_all();
  }
  void close_all() {
    std::unique_lock lock(mu);
    closing = true;
    for (const auto& w : waiting) w->finish(std::unexpected(shut_down()));
    idle.wait(lock, [&] { return waiting.empty(); });
  }
};

NetHost::NetHost(identity::NodePublicKey key) : public_key_(key), dials_(std::make_unique<Dials>()) {}

std::string duration_text(std::chrono::milliseconds d) {
  auto ms = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  if (ms == 0) return "0ns";
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string s = std::to_string(ms / 1000);
  if (auto frac = ms % 1000) {
    std::string f = std::to_string(frac);
    f.insert(0, 3 - f.size(), '0');
    while (f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s + "s";
}

std::string bound_exceeded_text(std::chrono::milliseconds d) {
  return "broker QUIC op exceeded the " + duration_text(d) +
         " bound (peer unresponsive) \xe2\x80\x94 failing as an ordinary per-peer error";
}

json::Value own_addr_json(const quic::Endpoint& ep) { return endpoint::to_json(endpoint::endpoint_addr(ep)); }

IoResult<std::unique_ptr<NetHost>> NetHost::start(NetHostConfig config) {
  ntp::set_enabled(config.bind.kind != endpoint::BindMode::Kind::Loopback);

  std::unique_ptr<NetHost> host(new NetHost(config.identity.public_key()));
  host->io_ = std::make_unique<asio::io_context>(2);
  auto work = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(
      host->io_->get_executor());
  try {
    for (int i = 0; i < 2; ++i) {
      host->threads_.emplace_back([io = host->io_.get(), work] { io->run(); });
      // Named from here, so the name is set before start returns.
      pthread_setname_np(host->threads_.back().native_handle(), kWorkerName);
    }
  } catch (const std::system_error& e) {
    host->io_->stop();
    for (auto& t : host->threads_) t.join();
    host->threads_.clear();
    return std::unexpected(IoError::from_os(e.code().value()));
  }
  work.reset();  // the threads hold the guard until the runtime stops

  std::vector<std::string> alpns{std::string(endpoint::kNetAlpn), std::string(endpoint::kPairAlpn)};
  auto bound = block_on(*host->io_, endpoint::bind(config.identity, config.relay, config.disable_local_discovery,
                                                    std::move(alpns), config.bind));
  if (!bound) {
    // The host's destructor stops the runtime and joins its workers.
    return std::unexpected(IoError::other(bound.error().display()));
  }
  host->endpoint_ = *bound;
  host->shared_ = Shared::make(config.stream_limits);
  auto limiter = std::make_shared<AsyncLock<ratelimit::RateLimiter>>(host->io_->get_executor(),
                                                                     ratelimit::RateLimiter());
  host->hooks_ = std::make_shared<Locked<std::optional<NetHooks>>>();
  host->subnet_provider_ = std::move(config.subnet_provider);
  asio::co_spawn(*host->io_,
                 accept_loop(host->endpoint_, host->endpoint_, host->shared_, limiter, host->hooks_,
                             host->subnet_provider_, host->public_key_),
                 asio::detached);
  host->meet_endpoints_ = pairhost::spawn_meet_loop(host->io_->get_executor(), host->endpoint_, config.relay,
                                                     config.disable_local_discovery, config.bind);
  return host;
}

NetHost::~NetHost() {
  dials_->close_all();
  if (io_) io_->stop();
  for (auto& t : threads_) t.join();
  // With the workers gone no task runs again; closing now lets the pending
  // tasks and the endpoint go while the runtime they belong to still exists.
  if (endpoint_) endpoint_.close();
  endpoint_ = quic::Endpoint();
  if (meet_endpoints_) meet_endpoints_->close_all();
  // The registries' handles must not outlive the runtime, whoever else still
  // holds the shared state.
  if (shared_) {
    ConnMap conns = shared_->connections.with([](ConnMap& m) { return std::exchange(m, {}); });
    StreamMap streams = shared_->streams.clear();
  }
  shared_.reset();
  hooks_.reset();
  io_.reset();
}

DialResult NetHost::dial(endpoint::EndpointAddr peer) {
  // Counted before anything else of the host is touched.
  auto wait = dials_->enter();
  if (!wait) return std::unexpected(shut_down());
  struct Leave {
    Dials& dials;
    const std::shared_ptr<DialWait>& wait;
    ~Leave() { dials.leave(wait); }
  } leave{*dials_, wait};

  auto hooks = copy_hooks(hooks_);
  auto own = own_addr_json(endpoint_);
  auto admitted = block_on_bounded(
      dial_and_admit(endpoint_, std::move(peer), subnet_provider_, public_key_, std::move(hooks), std::move(own)),
      wait);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  // A host being dropped registers nothing more; the connection goes with
  // `admitted`, before this dial leaves.
  std::lock_guard lock(dials_->mu);
  if (dials_->closing) return std::unexpected(shut_down());
  return register_connection(shared_, io_->get_executor(), std::move(admitted->connection),
                             std::move(admitted->proven));
}

IoResult<Admitted> NetHost::block_on_bounded(asio::awaitable<IoResult<Admitted>> op,
                                             std::shared_ptr<DialWait> wait) {
  const auto bound = op_timeout();
  // The handler may run after the dial has gone (its host being dropped):
  // it holds the wait itself.
  asio::co_spawn(*io_, with_time_limit(std::move(op), bound),
                 [w = wait, bound](std::exception_ptr e, std::optional<IoResult<Admitted>> r) {
                   if (e) {
                     w->fail(std::move(e));
                   } else if (!r) {
                     w->finish(std::unexpected(IoError::other(bound_exceeded_text(bound))));
                   } else {
                     w->finish(std::move(*r));
                   }
                 });
  return wait->take();
}

endpoint::EndpointAddr NetHost::endpoint_addr() const { return endpoint::endpoint_addr(endpoint_); }

void NetHost::set_hooks(NetHooks hooks) {
  hooks_->with([&](std::optional<NetHooks>& h) { h = std::move(hooks); });
}

std::size_t NetHost::connection_count() const {
  return shared_->connections.with([](const ConnMap& m) { return m.size(); });
}

SubnetSet NetHost::proven_subnets(std::uint64_t conn_id) const {
  return shared_->connections.with([&](const ConnMap& m) {
    auto it = m.find(conn_id);
    return it == m.end() ? SubnetSet{} : it->second.proven;
  });
}

std::chrono::milliseconds NetHost::op_timeout() const {
  return std::chrono::milliseconds(op_timeout_ms_.load(std::memory_order_relaxed));
}

void NetHost::set_op_timeout(std::chrono::milliseconds bound) {
  op_timeout_ms_.store(static_cast<std::uint64_t>(bound.count()), std::memory_order_relaxed);
}

std::optional<StreamTake> NetHost::take_stream(std::uint64_t stream_id, std::size_t max_chunks) {
  return shared_->streams.take(stream_id, max_chunks);
}

asio::awaitable<IoResult<Admitted>> dial_and_admit(quic::Endpoint ep, endpoint::EndpointAddr peer,
                                                   std::optional<SubnetProvider> provider,
                                                   identity::NodePublicKey own_key, std::optional<NetHooks> hooks,
                                                   json::Value own_addr) {
  auto conn = co_await endpoint::connect_net(ep, std::move(peer));
  if (!conn) co_return std::unexpected(IoError::other(conn.error().display()));
  SubnetSet proven;
  if (has_provider(provider)) {
    auto result = co_await run_exchange(*conn, own_key, seedproof::SeedProofRole::Dialer, *provider, hooks, own_addr);
    if (!result) co_return std::unexpected(IoError::other("seed-proof failed: peer is not a subnet member"));
    proven = std::move(*result);
  }
  co_return Admitted{std::move(*conn), std::move(proven)};
}

asio::awaitable<void> accept_loop(quic::Endpoint ep, quic::Endpoint own_ep, std::shared_ptr<Shared> shared,
                                  PairingLock limiter, HookCell hooks, std::optional<SubnetProvider> provider,
                                  identity::NodePublicKey own_key) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto incoming = co_await endpoint::accept_incoming(ep);
    if (!incoming) co_return;
    auto table = copy_hooks(hooks);
    auto own = own_addr_json(own_ep);
    asio::co_spawn(ex, handle_incoming(std::move(*incoming), own_key, limiter, provider, std::move(table),
                                       std::move(own), shared),
                   asio::detached);
  }
}

asio::awaitable<void> handle_incoming(quic::Incoming incoming, identity::NodePublicKey own_key, PairingLock limiter,
                                      std::optional<SubnetProvider> provider, std::optional<NetHooks> hooks,
                                      json::Value own_addr, std::shared_ptr<Shared> shared) {
  auto conn = co_await incoming.accept();
  incoming = quic::Incoming();
  if (!conn) co_return;
  if (conn->alpn() == endpoint::kPairAlpn) {
    co_await pairhost::serve_pairing(std::move(*conn), own_key, std::move(limiter));
    co_return;
  }
  SubnetSet proven;
  if (has_provider(provider)) {
    auto result =
        co_await run_exchange(*conn, own_key, seedproof::SeedProofRole::Acceptor, *provider, hooks, own_addr);
    if (!result) co_return;
    proven = std::move(*result);
  }
  auto ex = co_await asio::this_coro::executor;
  register_connection(shared, ex, std::move(*conn), std::move(proven));
}

std::pair<std::uint64_t, std::string> register_connection(const std::shared_ptr<Shared>& shared,
                                                          const asio::any_io_executor& executor,
                                                          quic::Connection connection, SubnetSet proven) {
  auto key = identity::NodePublicKey::from_bytes(connection.remote_id());
  if (!key) fatal("remote endpoint id of an established connection is not an Ed25519 key");
  std::string hex = key->to_hex();
  const std::uint64_t id = shared->next_conn_id.fetch_add(1, std::memory_order_relaxed);
  if (id == UINT64_MAX) fatal("connection id counter overflow");
  shared->connections.with(
      [&](ConnMap& m) { m.insert_or_assign(id, ConnEntry{connection, hex, std::move(proven)}); });
  shared->event_log.with([&](EventLog& log) { push_presence_event(log, "connected", id, hex); });
  asio::co_spawn(executor, watch_connection_closed(shared, connection, id, hex), asio::detached);
  asio::co_spawn(executor,
                 stream_accept_loop(std::shared_ptr<StreamRegistry>(shared, &shared->streams), std::move(connection),
                                    id, hex),
                 asio::detached);
  return {id, hex};
}

asio::awaitable<void> watch_connection_closed(std::shared_ptr<Shared> shared, quic::Connection connection,
                                              std::uint64_t conn_id, std::string peer_hex) {
  co_await connection.closed();
  connection = quic::Connection();
  // The entry (and its handle) goes after the registry lock is released.
  std::optional<ConnEntry> removed = shared->connections.with([&](ConnMap& m) {
    std::optional<ConnEntry> out;
    if (auto it = m.find(conn_id); it != m.end()) {
      out = std::move(it->second);
      m.erase(it);
    }
    return out;
  });
  removed.reset();
  shared->event_log.with([&](EventLog& log) { push_presence_event(log, "disconnected", conn_id, peer_hex); });
}

}  // namespace vyr::nethost
