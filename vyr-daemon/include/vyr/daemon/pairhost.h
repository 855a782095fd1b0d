// The pair host: the meet loop, which keeps a meet endpoint up for every
// attached subnet in every 30-second step, and the pairing service, which
// serves one "vyr-core/pair/0" connection at a time and records the joiner.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "vyr/base/asynclock.h"
#include "vyr/base/json.h"
#include "vyr/base/tasks.h"
#include "vyr/net/endpoint.h"
#include "vyr/net/pairing/ratelimit.h"
#include "vyr/net/pairing/wire.h"
#include "vyr/proto/identity.h"
#include "vyr/store/roster.h"
#include "vyr/store/subnet.h"

namespace vyr::pairhost {

// The host's pairing lock around its rate limiter; only ever tried.
using PairingLock = std::shared_ptr<AsyncLock<ratelimit::RateLimiter>>;

// Corrected Unix seconds of the ceremony clock. A refresh that falls due
// runs off the runtime: the awaiting task waits, its thread does not.
asio::awaitable<std::uint64_t> pair_clock_now();
// Reads the ceremony clock: pair_clock_now, or a test's own.
using ClockNow = std::function<asio::awaitable<std::uint64_t>()>;

// ---- Meet loop --------------------------------------------------------------

// Meet endpoints never take the host's fixed port: Port becomes Default.
endpoint::BindMode meet_bind_mode(endpoint::BindMode host);
// From now to the next step boundary in whole seconds, at least 1.
std::chrono::seconds wait_to_next_step(std::uint64_t now);

struct MeetUpInput {
  std::string subnet;
  std::uint64_t step = 0;
  endpoint::RelayPolicy relay;
  bool disable_local_discovery = false;
  endpoint::BindMode bind;
  endpoint::EndpointAddr own_addr;
};

struct MeetLoopSettings {
  endpoint::Endpoint endpoint;  // the host's own
  endpoint::RelayPolicy relay;
  bool disable_local_discovery = false;
  endpoint::BindMode meet_bind;  // already derived with meet_bind_mode
  // Owns the meet-up tasks: each pass's in a group of its own below it.
  TaskGroup tasks;
};

// What the loop reads the time with, sleeps with and runs per subnet; tests
// put their own in place.
struct MeetLoopDeps {
  ClockNow now;
  std::function<asio::awaitable<void>(std::chrono::seconds)> sleep;
  std::function<asio::awaitable<void>(MeetUpInput)> serve;
};
MeetLoopDeps default_meet_loop_deps();

// Spawns run_meet_loop as a task of the host's, with its meet-ups below it.
void spawn_meet_loop(TaskGroup& host_tasks, endpoint::Endpoint endpoint, endpoint::RelayPolicy relay,
                     bool disable_local_discovery, endpoint::BindMode bind);
// One pass per step: a meet-up task per attached subnet, a sleep to the next
// boundary, then the previous pass's tasks are aborted. Ends only when
// cancelled (and then aborts every task it still holds).
asio::awaitable<void> run_meet_loop(MeetLoopSettings settings,
                                    MeetLoopDeps deps = default_meet_loop_deps());
// Binds the meet endpoint of (subnet, step) and answers probes until aborted;
// the abort itself ends it without a line.
asio::awaitable<void> serve_meet_up(MeetUpInput input);

// ---- Pairing service --------------------------------------------------------

struct PairingLimits {
  std::chrono::milliseconds ceremony{60000};
  std::chrono::milliseconds close_wait{10000};
};

// Serves one pairing connection; reports only through log lines and files.
// clock gives the ceremony's time and the roster's last-seen times.
asio::awaitable<void> serve_pairing(quic::Connection connection, identity::NodePublicKey own_key,
                                    PairingLock lock, PairingLimits limits = {},
                                    ClockNow clock = pair_clock_now);

// Refreshes this node's own entry in every subnet of the store, in memory;
// now is the corrected time for last_seen.
void seed_self_roster(roster::RosterStore& roster, const subnet::SubnetStore& subnets,
                      std::string_view own_hex, std::uint64_t now);
// The joiner's address as JSON; none when the connection shows no address.
std::optional<json::Value> joiner_addr_value(const quic::Connection& connection);

// Adds the joiner's entry (lease epoch 0) unless it has one in the subnet;
// now is the corrected time for last_seen.
void record_joiner(roster::RosterStore& roster, std::string_view subnet, std::string_view joiner_hex,
                   const std::optional<wire::PairingIntro>& intro, const quic::Connection& connection,
                   std::uint64_t now);
// Records the joiner's address in the peer-address store.
void seed_peer_addrs(const quic::Connection& connection, std::string_view joiner_hex);

// The same with the address taken beforehand: the service reads it when the
// connection arrives, since a joiner that closes as soon as it has its seed
// leaves no open path to read it from afterwards.
void record_joiner(roster::RosterStore& roster, std::string_view subnet, std::string_view joiner_hex,
                   const std::optional<wire::PairingIntro>& intro,
                   std::optional<json::Value> joiner_addr, std::uint64_t now);
void seed_peer_addrs(std::optional<json::Value> joiner_addr, std::string_view joiner_hex);

}  // namespace vyr::pairhost
