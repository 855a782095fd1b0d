// The net host: one node's connection broker. It owns a runtime of two
// worker threads and a QUIC endpoint, accepts and dials mesh connections,
// admits them into its connection registry (after the seed-proof exchange
// when it has a subnet provider), logs presence events and routes pairing
// connections to the pair host.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vyr/base/asynclock.h"
#include "vyr/base/error.h"
#include "vyr/base/json.h"
#include "vyr/base/locked.h"
#include "vyr/base/runtime.h"
#include "vyr/base/tasks.h"
#include "vyr/daemon/eventlog.h"
#include "vyr/daemon/seedproofx.h"
#include "vyr/daemon/session.h"
#include "vyr/daemon/streams.h"
#include "vyr/net/endpoint.h"
#include "vyr/net/pairing/ratelimit.h"
#include "vyr/proto/identity.h"

namespace vyr::nethost {

using seedproofx::NetHooks;
using seedproofx::SubnetSeed;
using seedproofx::SubnetSet;

// The node's memberships at the moment of the call; may be called from any
// thread, also concurrently. Copies share one callable. An empty provider
// (the default, or one made from an empty function) is no provider: no
// exchange runs.
class SubnetProvider {
 public:
  using Fn = std::function<std::vector<SubnetSeed>()>;
  SubnetProvider() = default;
  explicit SubnetProvider(Fn fn) : fn_(fn ? std::make_shared<const Fn>(std::move(fn)) : nullptr) {}
  explicit operator bool() const { return fn_ != nullptr; }
  std::vector<SubnetSeed> operator()() const { return (*fn_)(); }

 private:
  std::shared_ptr<const Fn> fn_;
};

struct NetHostConfig {
  endpoint::RelayPolicy relay;
  identity::NodeIdentity identity;
  SubnetProvider subnet_provider;
  endpoint::BindMode bind;
  bool disable_local_discovery = false;
  // What the streams of peers may make the host hold (see StreamLimits).
  StreamLimits stream_limits{};
};

struct ConnEntry {
  quic::Connection connection;
  std::string peer_hex;
  SubnetSet proven;
};

using ConnMap = std::map<std::uint64_t, ConnEntry>;

// A mesh connection that may enter the registry, with its proven set.
struct Admitted {
  quic::Connection connection;
  SubnetSet proven;
};

// State shared by the host, its tasks, its sessions and its dials.
struct Shared {
  Locked<EventLog> event_log{kEventLogCap};
  std::atomic<std::uint64_t> next_conn_id{1};
  Locked<ConnMap> connections;
  StreamRegistry streams;  // stream ids, entries and their budget

  explicit Shared(StreamLimits limits = {}) : streams(limits) {}
  static std::shared_ptr<Shared> make(StreamLimits limits = {}) { return std::make_shared<Shared>(limits); }
};

using HookCell = std::shared_ptr<Locked<std::optional<NetHooks>>>;
using PairingLock = std::shared_ptr<AsyncLock<ratelimit::RateLimiter>>;

// An admitted connection as the registry knows it: (connection id, peer key
// hex).
using Registration = std::pair<std::uint64_t, std::string>;

// What the exchange of one connection is given, taken when the dial starts
// or the incoming attempt arrives: a hook table installed later does not
// reach it.
struct ExchangeInputs {
  std::optional<NetHooks> hooks;
  json::Value own_addr;  // null when the address has no JSON form, or no hook to read it
};

// What a host's tasks and dials reach it by. Fixed at start; only the hook
// cell's table is replaced (NetHost::set_hooks).
struct HostContext {
  quic::Endpoint endpoint;
  std::shared_ptr<Shared> shared;
  identity::NodePublicKey own_key;
  SubnetProvider provider;
  HookCell hooks;
  PairingLock pairing;
  // The host's tasks, and through their groups every task below them.
  TaskGroup tasks;

  // The hook table and, where an exchange will hand it to the table's
  // snapshot hook, the own address, now.
  ExchangeInputs exchange_inputs() const;
};

// What a dial still under way returns when its host is dropped.
inline constexpr std::string_view kShutDownText = "net host shut down";

// The host's own failures, as the causes of the errors it returns; those
// that came from below keep their layer's cause (a connect's is the QUIC
// layer's kind: "Handshake", "Unreachable", ...).
enum class HostErrorKind {
  NotAMember,  // the exchange admitted nothing
  Bound,       // the operation bound passed first
  ShutDown,    // the host was dropped meanwhile
};
std::string_view kind_name(HostErrorKind kind);
// Kind Other with the text callers show, and the host's kind as its cause,
// with why the layer below failed where the text does not say it (the
// exchange's reason, and the peer's code where one came).
IoError host_error(HostErrorKind kind, std::string message, std::string why = {},
                   std::optional<std::uint64_t> code = std::nullopt);

// The display of a bound the way durations are shown to operators: "10s",
// "2.5s", "500ms".
std::string duration_text(std::chrono::milliseconds d);
// "broker QUIC op exceeded the {} bound (peer unresponsive) — failing as an ordinary per-peer error"
std::string bound_exceeded_text(std::chrono::milliseconds d);

class NetHost {
 public:
  // Binds the endpoint and starts serving; the host runs until dropped.
  static IoResult<std::unique_ptr<NetHost>> start(NetHostConfig config);
  // Stops the runtime (joining both workers), then ends the dials under way
  // (each returns kShutDownText, after which no hook runs) and waits until
  // they have left, ends every task where it stands, then releases the
  // endpoint and the shared state. Call from a plain thread.
  ~NetHost();
  NetHost(const NetHost&) = delete;
  NetHost& operator=(const NetHost&) = delete;

  // Blocks the calling thread (a plain thread, never a worker of any
  // runtime): connects and admits under the operation bound, then
  // registers. Gives (connection id, peer key hex).
  IoResult<Registration> dial(endpoint::EndpointAddr peer);
  endpoint::EndpointAddr endpoint_addr() const;
  // Replaces the hook table, from any thread, also while the host works. An
  // exchange uses the table it was given when its dial started or its
  // incoming attempt arrived (ExchangeInputs): this one reaches those that
  // start after the call returns, never one under way.
  void set_hooks(NetHooks hooks);
  std::size_t connection_count() const;
  SubnetSet proven_subnets(std::uint64_t conn_id) const;
  std::chrono::milliseconds op_timeout() const;
  // The consumer's way to a peer's stream: takes up to max_chunks of its
  // oldest buffered chunks, which frees their budget (and credit) so that a
  // paused reader goes on. Once the stream has ended and nothing of it is
  // left, `ended` is set and the stream leaves the registry. None when the
  // id is not (or no longer) registered.
  std::optional<StreamTake> take_stream(std::uint64_t stream_id, std::size_t max_chunks = SIZE_MAX);

  const identity::NodePublicKey& public_key() const { return ctx_->own_key; }

 private:
  // Defined only by the test toolkit: tests and benchmarks reach the shared
  // state and change the bound through it.
  friend class HostAccess;

  struct Dials;
  using DialWait = FirstAnswer<IoResult<Admitted>>;

  NetHost();
  // Runs the operation as a task of the host: its result, or the bound
  // error once the bound has passed (the operation has then been cancelled
  // and has ended), or the shut-down error once the host is being dropped.
  IoResult<Admitted> block_on_bounded(asio::awaitable<IoResult<Admitted>> op, std::shared_ptr<DialWait> wait);

  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<HostContext> ctx_;
  std::atomic<std::uint64_t> op_timeout_ms_{10000};
  // The dials under way, which the destructor wakes and waits for before
  // anything they use goes.
  std::unique_ptr<Dials> dials_;
};

// ---- Connection path (tasks on the host's runtime) -------------------------

// The own address as JSON, taken at the moment of the call.
json::Value own_addr_json(const quic::Endpoint& ep);

// Connects and runs the exchange (with a provider): the connection to
// register, or why it is not admitted. Registers nothing, so that a dial
// whose bound passed meanwhile leaves no trace.
asio::awaitable<IoResult<Admitted>> dial_and_admit(std::shared_ptr<HostContext> ctx, endpoint::EndpointAddr peer,
                                                   ExchangeInputs inputs);

// Hands every incoming attempt to a handle_incoming task of its own.
asio::awaitable<void> accept_loop(std::shared_ptr<HostContext> ctx);

// Accepts the attempt and routes it: pairing to the pair host, a mesh
// connection through the exchange (with a provider) into the registry.
asio::awaitable<void> handle_incoming(std::shared_ptr<HostContext> ctx, quic::Incoming incoming,
                                      ExchangeInputs inputs);

// Gives an admitted connection its id and its session, which registers it,
// logs "connected" and starts its tasks.
Registration register_connection(const std::shared_ptr<HostContext>& ctx, quic::Connection connection,
                                 SubnetSet proven);

}  // namespace vyr::nethost
