#include "vyr/daemon/nethost.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>

#include "vyr/base/runtime.h"
#include "vyr/base/timelimit.h"
#include "vyr/daemon/pairhost.h"
#include "vyr/net/pairing/ntp.h"

namespace vyr::nethost {

namespace {

constexpr const char* kWorkerName = "vyr-broker-net";

// ---- Admission --------------------------------------------------------

// The seed-proof exchange on a mesh connection of a host with a provider:
// the proven set to admit the connection with, or why it is refused.
asio::awaitable<seedproofx::ExchangeResult<SubnetSet>> run_exchange(const HostContext& ctx,
                                                                    const quic::Connection& connection,
                                                                    seedproof::SeedProofRole role,
                                                                    const ExchangeInputs& inputs) {
  const std::vector<SubnetSeed> subnets = ctx.provider();
  co_return co_await seedproofx::seed_proof_exchange(connection, ctx.own_key, role, subnets, inputs.hooks,
                                                     inputs.own_addr);
}

IoError shut_down() { return host_error(HostErrorKind::ShutDown, std::string(kShutDownText)); }

// A dial's task: the operation under the bound, answered to the dialing
// thread. The task holds the answer, which may outlive the dial.
asio::awaitable<void> answer_dial(asio::awaitable<IoResult<Admitted>> op, std::chrono::milliseconds bound,
                                  std::shared_ptr<FirstAnswer<IoResult<Admitted>>> answer) {
  try {
    auto limited = with_time_limit(std::move(op), bound);
    auto r = co_await std::move(limited);
    if (!r) {
      answer->finish(std::unexpected(host_error(HostErrorKind::Bound, bound_exceeded_text(bound))));
    } else {
      answer->finish(std::move(*r));
    }
  } catch (...) {
    answer->fail(std::current_exception());
  }
}

}  // namespace

// The dials under way. Each is counted from its start, also one that comes
// while the host is being dropped: the destructor waits until all have left.
struct NetHost::Dials {
  std::mutex mu;
  std::condition_variable changed;
  bool closing = false;  // no dial starts or registers any more
  bool ended = false;    // the runtime has stopped: no task of the host runs
  std::set<std::shared_ptr<DialWait>> waiting;

  std::shared_ptr<DialWait> enter() {
    std::lock_guard lock(mu);
    auto w = std::make_shared<DialWait>();
    waiting.insert(w);
    return w;
  }
  bool is_closing() {
    std::lock_guard lock(mu);
    return closing;
  }
  // The last thing a dial does with its host.
  void leave(const std::shared_ptr<DialWait>& w) {
    std::lock_guard lock(mu);
    waiting.erase(w);
    if (waiting.empty()) changed.notify_all();
  }
  void close() {
    std::lock_guard lock(mu);
    closing = true;
  }
  // Once the runtime has stopped: the dials still waiting return the
  // shut-down error, and all have left when this returns.
  void end_all() {
    std::unique_lock lock(mu);
    ended = true;
    for (const auto& w : waiting) w->finish(std::unexpected(shut_down()));
    changed.notify_all();
    changed.wait(lock, [&] { return waiting.empty(); });
  }
  // What a dial that found its host closing returns: the shut-down error,
  // once no task of the host runs any more, so that no hook runs after it.
  IoError shut_down_once_ended(std::unique_lock<std::mutex>& lock) {
    changed.wait(lock, [&] { return ended; });
    return shut_down();
  }
};

NetHost::NetHost() : dials_(std::make_unique<Dials>()) {}

std::string_view kind_name(HostErrorKind kind) {
  switch (kind) {
    case HostErrorKind::NotAMember: return "NotAMember";
    case HostErrorKind::Bound: return "Bound";
    case HostErrorKind::ShutDown: return "ShutDown";
  }
  return "Other";
}

IoError host_error(HostErrorKind kind, std::string message, std::string why, std::optional<std::uint64_t> code) {
  return IoError::other(std::move(message), ErrorCause{std::string(kind_name(kind)), std::move(why), code});
}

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

ExchangeInputs HostContext::exchange_inputs() const {
  ExchangeInputs in{hooks->with([](const std::optional<NetHooks>& h) { return h; }), json::Value()};
  // Only the snapshot hook reads the address, and listing it asks the kernel
  // for the interfaces: not for every connection of a host without one.
  if (provider && in.hooks) in.own_addr = own_addr_json(endpoint);
  return in;
}

IoResult<std::unique_ptr<NetHost>> NetHost::start(NetHostConfig config) {
  ntp::set_enabled(config.bind.kind != endpoint::BindMode::Kind::Loopback);

  std::unique_ptr<NetHost> host(new NetHost());
  try {
    host->runtime_ = std::make_unique<Runtime>(kWorkerName);
  } catch (const std::system_error& e) {
    return std::unexpected(IoError::from_os(e.code().value()));
  }

  std::vector<std::string> alpns{std::string(endpoint::kNetAlpn), std::string(endpoint::kPairAlpn)};
  auto bound = block_on(host->runtime_->io(), endpoint::bind(config.identity, config.relay, config.disable_local_discovery,
                                                    std::move(alpns), config.bind));
  if (!bound) {
    // The host's destructor stops the runtime and joins its workers.
    return std::unexpected(bound.error().to_io_error());
  }
  const auto ex = host->runtime_->executor();
  host->ctx_ = std::make_shared<HostContext>(HostContext{
      *bound, Shared::make(config.stream_limits), config.identity.public_key(), std::move(config.subnet_provider),
      std::make_shared<Locked<std::optional<NetHooks>>>(),
      std::make_shared<AsyncLock<ratelimit::RateLimiter>>(ex, ratelimit::RateLimiter()), TaskGroup(ex)});
  host->ctx_->tasks.spawn(accept_loop(host->ctx_));
  pairhost::spawn_meet_loop(host->ctx_->tasks, host->ctx_->endpoint, config.relay, config.disable_local_discovery,
                            config.bind);
  return host;
}

NetHost::~NetHost() {
  dials_->close();
  if (runtime_) runtime_->stop();
  // The dials answer only now: once a dial has returned, no hook runs.
  dials_->end_all();
  // With the workers gone no task runs again: their cancellations go off in
  // place, and closing the endpoint lets the rest of what waits on it go,
  // so that every task goes with the runtime below.
  if (ctx_) {
    ctx_->tasks.stop_in_place();
    ctx_->endpoint.close();
  }
  ctx_.reset();
  // The tasks go with the runtime, and with their sessions what these
  // registered: no handle outlives the runtime, whoever holds the shared
  // state.
  runtime_.reset();
}

IoResult<Registration> NetHost::dial(endpoint::EndpointAddr peer) {
  // Counted before anything else of the host is touched.
  auto wait = dials_->enter();
  struct Leave {
    Dials& dials;
    const std::shared_ptr<DialWait>& wait;
    ~Leave() { dials.leave(wait); }
  } leave{*dials_, wait};

  auto admitted = block_on_bounded(dial_and_admit(ctx_, std::move(peer), ctx_->exchange_inputs()), wait);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  // A host being dropped registers nothing more; the connection goes with
  // `admitted`, before this dial leaves.
  std::unique_lock lock(dials_->mu);
  if (dials_->closing) return std::unexpected(dials_->shut_down_once_ended(lock));
  return register_connection(ctx_, std::move(admitted->connection), std::move(admitted->proven));
}

IoResult<Admitted> NetHost::block_on_bounded(asio::awaitable<IoResult<Admitted>> op,
                                             std::shared_ptr<DialWait> wait) {
  // A host being dropped starts nothing more: its destructor answers.
  if (!dials_->is_closing()) ctx_->tasks.spawn(answer_dial(std::move(op), op_timeout(), wait));
  return wait->take();
}

endpoint::EndpointAddr NetHost::endpoint_addr() const { return endpoint::endpoint_addr(ctx_->endpoint); }

void NetHost::set_hooks(NetHooks hooks) {
  ctx_->hooks->with([&](std::optional<NetHooks>& h) { h = std::move(hooks); });
}

std::size_t NetHost::connection_count() const {
  return ctx_->shared->connections.with([](const ConnMap& m) { return m.size(); });
}

SubnetSet NetHost::proven_subnets(std::uint64_t conn_id) const {
  return ctx_->shared->connections.with([&](const ConnMap& m) {
    auto it = m.find(conn_id);
    return it == m.end() ? SubnetSet{} : it->second.proven;
  });
}

std::chrono::milliseconds NetHost::op_timeout() const {
  return std::chrono::milliseconds(op_timeout_ms_.load(std::memory_order_relaxed));
}

std::optional<StreamTake> NetHost::take_stream(std::uint64_t stream_id, std::size_t max_chunks) {
  return ctx_->shared->streams.take(stream_id, max_chunks);
}

asio::awaitable<IoResult<Admitted>> dial_and_admit(std::shared_ptr<HostContext> ctx, endpoint::EndpointAddr peer,
                                                   ExchangeInputs inputs) {
  auto conn = co_await endpoint::connect_net(ctx->endpoint, std::move(peer));
  if (!conn) co_return std::unexpected(conn.error().to_io_error());
  SubnetSet proven;
  if (ctx->provider) {
    auto result = co_await run_exchange(*ctx, *conn, seedproof::SeedProofRole::Dialer, inputs);
    if (!result) {
      const seedproofx::ExchangeError& why = result.error();
      co_return std::unexpected(host_error(HostErrorKind::NotAMember, "seed-proof failed: peer is not a subnet member",
                                           why.describe(), why.cause ? why.cause->code : std::nullopt));
    }
    proven = std::move(*result);
  }
  co_return Admitted{std::move(*conn), std::move(proven)};
}

asio::awaitable<void> accept_loop(std::shared_ptr<HostContext> ctx) {
  for (;;) {
    auto incoming = co_await endpoint::accept_incoming(ctx->endpoint);
    if (!incoming) co_return;
    ctx->tasks.spawn(handle_incoming(ctx, std::move(*incoming), ctx->exchange_inputs()));
  }
}

asio::awaitable<void> handle_incoming(std::shared_ptr<HostContext> ctx, quic::Incoming incoming,
                                      ExchangeInputs inputs) {
  auto conn = co_await incoming.accept();
  incoming = quic::Incoming();
  if (!conn) co_return;
  if (conn->alpn() == endpoint::kPairAlpn) {
    co_await pairhost::serve_pairing(std::move(*conn), ctx->own_key, ctx->pairing);
    co_return;
  }
  SubnetSet proven;
  if (ctx->provider) {
    auto result = co_await run_exchange(*ctx, *conn, seedproof::SeedProofRole::Acceptor, inputs);
    if (!result) co_return;
    proven = std::move(*result);
  }
  register_connection(ctx, std::move(*conn), std::move(proven));
}

Registration register_connection(const std::shared_ptr<HostContext>& ctx, quic::Connection connection,
                                 SubnetSet proven) {
  auto key = identity::NodePublicKey::from_bytes(connection.remote_id());
  if (!key) fatal("remote endpoint id of an established connection is not an Ed25519 key");
  std::string hex = key->to_hex();
  const std::uint64_t id = ctx->shared->next_conn_id.fetch_add(1, std::memory_order_relaxed);
  if (id == UINT64_MAX) fatal("connection id counter overflow");
  Session::make(ctx->shared, ctx->tasks, std::move(connection), id, hex)->start(std::move(proven));
  return {id, std::move(hex)};
}

}  // namespace vyr::nethost
