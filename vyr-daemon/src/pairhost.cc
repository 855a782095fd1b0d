/*
 * Runs the pairing side of the daemon. A meet loop starts a rendezvous service for each attached
 * subnet at every TOTP step and drops the services of older steps. A pairing responder serves one
 * ceremony at a time: it seeds the roster with this node, runs the responder under a time limit,
 * then records the joiner, its address, rekey evictions and tombstone removal. Time comes from an
 * NTP-corrected clock, and each outcome is reported as a tagged log line.
 */
#include "vyr/daemon/pairhost.h"

#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "vyr/base/timelimit.h"
#include "vyr/daemon/machineid.h"
#include "vyr/base/oplog.h"
#include "vyr/daemon/registryhost.h"
#include "vyr/net/pairing/meet.h"
#include "vyr/net/pairing/ntp.h"
#include "vyr/net/pairing/responder.h"
#include "vyr/net/pairing/totp.h"
#include "vyr/store/attachment.h"
#include "vyr/store/peeraddrs.h"
#include "vyr/store/perch.h"

namespace vyr::pairhost {

namespace {

// The pause after a failed answer keeps a persistent error from turning into a busy loop.
constexpr std::chrono::milliseconds kServeRetryPause{200};

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<std::uint64_t> pair_clock_now() {
  co_return co_await ntp::corrected_unix_secs_async();
}

// ---- Meet loop --------------------------------------------------------------

endpoint::BindMode meet_bind_mode(endpoint::BindMode host) {
  // A host bound to a fixed port gets default sockets for its meet endpoints; any other bind mode
  // is reused as it is.
  if (host.kind == endpoint::BindMode::Kind::Port) return endpoint::BindMode::default_sockets();
  return host;
}

// Returns the seconds left until the next step boundary. For a 30-second step, now=95 is in step
// 3, the boundary is 120, and the wait is 25.
std::chrono::seconds wait_to_next_step(std::uint64_t now) {
  std::uint64_t boundary = (totp::step(now) + 1) * totp::kStepSecs;
  std::uint64_t wait = boundary > now ? boundary - now : 0;
  // The boundary always lies after now, so the one-second floor only guards against a zero wait.
  return std::chrono::seconds(std::max<std::uint64_t>(wait, 1));
}

MeetLoopDeps default_meet_loop_deps() {
  // The clock, sleep and serve function are injected, so run_meet_loop can also be given other
  // dependencies.
  return {pair_clock_now, [](std::chrono::seconds d) { return sleep_for(d); }, serve_meet_up};
}

void spawn_meet_loop(TaskGroup& host_tasks, endpoint::Endpoint endpoint, endpoint::RelayPolicy relay,
                     bool disable_local_discovery, endpoint::BindMode bind) {
  // The meet tasks run in a child group of the host's task group, not in the group itself.
  MeetLoopSettings settings{std::move(endpoint), std::move(relay), disable_local_discovery, meet_bind_mode(bind),
                            host_tasks.child()};
  host_tasks.spawn(run_meet_loop(std::move(settings)));
}

asio::awaitable<void> run_meet_loop(MeetLoopSettings settings, MeetLoopDeps deps) {
  // Holds the previous pass's group; replacing it at the end of a pass drops the pass before that.
  // Each step's services therefore stay up through the whole next step, overlapping with the new
  // ones.
  TaskGroup previous;
  for (;;) {
    std::uint64_t pass_start = co_await deps.now();
    std::uint64_t step = totp::step(pass_start);
    // Both stores are reloaded every pass, so added, removed or detached subnets take effect at
    // the next step.
    auto attachments = attachment::AttachmentStore::load();
    auto subnets = subnet::SubnetStore::load();
    TaskGroup current = settings.tasks.child();
    for (const auto& record : subnets.subnets) {
      // A detached subnet gets no rendezvous service for this step.
      if (attachments.is_detached(record.name)) continue;
      MeetUpInput input{record.name, step, settings.relay, settings.disable_local_discovery,
                        settings.meet_bind, endpoint::endpoint_addr(settings.endpoint)};
      current.spawn(deps.serve(std::move(input)));
    }
    // The wait is measured after loading and spawning, so time spent there does not push the loop
    // past the boundary.
    std::uint64_t pass_end = co_await deps.now();
    co_await deps.sleep(wait_to_next_step(pass_end));
    previous = std::move(current);  // aborts the tasks of the pass before
  }
}

asio::awaitable<void> serve_meet_up(MeetUpInput input) {
  // The step is rendered once for all the log lines below.
  const std::string step = std::to_string(input.step);
  auto meet = co_await meet::bind_rendezvous(input.subnet, input.step, input.relay,
                                             input.disable_local_discovery, input.bind);
  if (!meet) {
    // A task that has been aborted ends silently instead of logging a bind failure.
    if (co_await aborted()) co_return;
    oplog::line("PAIR_MEET_BIND_FAIL:" + input.subnet + ": " + meet.error().display());
    co_return;
  }
  oplog::line("PAIR_MEET_UP:" + input.subnet + " step=" + step +
              " id=" + endpoint::endpoint_id_hex(meet->endpoint()) +
              " addr=" + endpoint::to_json_text(endpoint::endpoint_addr(meet->endpoint())));
  for (;;) {
    // The task keeps answering until it is aborted; each failure is logged and followed by
    // kServeRetryPause.
    auto answered = co_await meet::answer_meet(*meet, input.own_addr);
    if (answered) {
      oplog::line("PAIR_MEET_ANSWERED:" + input.subnet + " step=" + step);
    } else {
      if (co_await aborted()) co_return;
      oplog::line("PAIR_MEET_SERVE_ERR:" + input.subnet + ": " + answered.error().display());
      co_await sleep_for(kServeRetryPause);
    }
  }
}

// ---- Pairing service --------------------------------------------------------

void seed_self_roster(roster::RosterStore& roster, const subnet::SubnetStore& subnets,
                      std::string_view own_hex, std::uint64_t now) {
  // A missing name or machine id is stored as an empty string; the member is still written.
  std::string label = perch::machine_name().value_or("");
  std::string machine = machineid::machine_id().value_or("");
  std::uint64_t epoch = perch::EpochFile::load().epoch();
  std::string last_seen = std::to_string(now);
  // The local node is put into every subnet's roster with the same label, machine id, epoch and
  // last-seen time.
  for (const auto& record : subnets.subnets)
    roster.put_member(record.name, own_hex, label, machine, std::nullopt, last_seen, epoch);
}

std::optional<json::Value> joiner_addr_value(const quic::Connection& connection) {
  endpoint::EndpointAddr addr = endpoint::remote_addr(connection);
  // A remote address with no entries yields nothing, so no address is recorded or seeded for that
  // joiner.
  if (addr.addrs().empty()) return std::nullopt;
  return endpoint::to_json(addr);
}

void record_joiner(roster::RosterStore& roster, std::string_view subnet, std::string_view joiner_hex,
                   const std::optional<wire::PairingIntro>& intro, const quic::Connection& connection,
                   std::uint64_t now) {
  record_joiner(roster, subnet, joiner_hex, intro, joiner_addr_value(connection), now);
}

void record_joiner(roster::RosterStore& roster, std::string_view subnet, std::string_view joiner_hex,
                   const std::optional<wire::PairingIntro>& intro,
                   std::optional<json::Value> joiner_addr, std::uint64_t now) {
  roster::RosterEntry entry;
  entry.pubkey_hex = joiner_hex;
  entry.subnet = subnet;
  // Label and machine id come only from an intro; without one they stay default.
  if (intro) {
    entry.label = intro->label;
    entry.machine_id = intro->machine_id;
  }
  entry.address = std::move(joiner_addr);
  entry.last_seen = std::to_string(now);
  entry.lease_epoch = 0;
  (void)roster.upsert_newer(std::move(entry));
}

void seed_peer_addrs(const quic::Connection& connection, std::string_view joiner_hex) {
  seed_peer_addrs(joiner_addr_value(connection), joiner_hex);
}

void seed_peer_addrs(std::optional<json::Value> joiner_addr, std::string_view joiner_hex) {
  // Without a known address there is nothing to seed.
  if (!joiner_addr) return;
  auto r = peeraddrs::record_peer_addr(perch::peer_addrs_path(), std::string(joiner_hex),
                                       std::move(*joiner_addr));
  // A failure to seed is only logged; the pairing still counts as done.
  if (!r) oplog::line("PEER_ADDR_SEED_FAIL:" + std::string(joiner_hex) + ": " + r.error().display());
}

asio::awaitable<void> serve_pairing(quic::Connection connection, identity::NodePublicKey own_key,
                                    PairingLock lock, PairingLimits limits, ClockNow clock) {
  // Only one ceremony runs at a time. A second connection is closed with code 1 and "pairing busy"
  // instead of waiting.
  auto guard = lock->try_lock();
  if (!guard) {
    connection.close(1, "pairing busy");
    co_return;
  }
  // The address is read before the ceremony so it can still be recorded once the ceremony ends.
  std::optional<json::Value> joiner_addr = joiner_addr_value(connection);
  {
    auto subnets = subnet::SubnetStore::load();
    // The loaded subnet list is filtered against the attachment store before anything is seeded or
    // offered.
    attachment::AttachmentStore::load().retain_attached(subnets.subnets);
    auto roster = roster::RosterStore::load();
    std::uint64_t seeded_at = co_await clock();
    // This self-seed lives only in the in-memory roster until the save below; on a timeout or a
    // failed ceremony it is never written.
    seed_self_roster(roster, subnets, own_key.to_hex(), seeded_at);

    // The clock is read again, since the await above may have taken time.
    std::uint64_t now = co_await clock();
    auto ceremony = wire::run_pairing_responder(connection, own_key, subnets, roster, **guard, now);
    // An empty result means the ceremony ran longer than limits.ceremony.
    auto ended = co_await with_time_limit(std::move(ceremony), limits.ceremony);

    if (!ended) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(limits.ceremony).count();
      oplog::line("PAIRING_TIMEOUT: ceremony exceeded " + std::to_string(secs) + "s");
    } else if (auto& result = *ended; !result) {
      oplog::line("PAIRING_ATTEMPT_FAIL: " + result.error().display());
    } else {
      const wire::PairingOutcome& outcome = *result;
      seed_peer_addrs(joiner_addr, outcome.joiner);
      // Rekey eviction needs the joiner's label and machine id, so it runs only when an intro
      // arrived.
      if (outcome.intro)
        (void)registryhost::evict_rekeyed_machines(roster, outcome.subnet, outcome.joiner,
                                                   outcome.intro->label, outcome.intro->machine_id,
                                                   perch::registry_dir());
      (void)roster.remove_tombstone(outcome.subnet, outcome.joiner);
      // The clock is read again so that last_seen reflects the end of the ceremony.
      std::uint64_t recorded_at = co_await clock();
      record_joiner(roster, outcome.subnet, outcome.joiner, outcome.intro, std::move(joiner_addr),
                    recorded_at);
      // Tombstones added by the eviction, the tombstone removal and the joiner record are all
      // persisted by this single save. When it fails they are lost, and the failure is only
      // logged.
      if (auto saved = roster.save(); saved)
        oplog::line("PAIRED: joiner " + outcome.joiner + " recorded in subnet '" + outcome.subnet +
                    "'");
      else
        oplog::line("PAIRING_ROSTER_SAVE_FAIL: " + saved.error().display());
    }
  }
  guard.reset();  // another pairing connection may run from here on

  // The connection is kept until the peer closes it or close_wait runs out; either outcome is
  // ignored.
  auto closed = connection.closed();
  (void)co_await with_time_limit(std::move(closed), limits.close_wait);
}

}  // namespace vyr::pairhost
