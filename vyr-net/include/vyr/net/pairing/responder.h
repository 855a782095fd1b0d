// The responding side of a pairing connection: the session that accepts
// the joiner's stream, reads Hello, checks the subnet and the rate limiter,
// and the ceremony that follows (the TOTP window, Announce, the SPAKE2
// exchange with key confirmation, Done and Seed). The messages are wire.h's.
//
// The session and the ceremony are templates over the two stream halves:
// the QUIC layer's SendStream and RecvStream, or a test's in-memory double.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>

#include "vyr/base/byte_stream.h"
#include "vyr/base/crypto.h"
#include "vyr/net/pairing/ratelimit.h"
#include "vyr/net/pairing/spake.h"
#include "vyr/net/pairing/totp.h"
#include "vyr/net/pairing/transcript.h"
#include "vyr/net/pairing/wire.h"
#include "vyr/proto/identity.h"
#include "vyr/quic/quic.h"
#include "vyr/store/roster.h"
#include "vyr/store/subnet.h"

namespace vyr::wire {

struct PairingOutcome {
  std::string joiner;  // hex text of the joiner's key
  std::string subnet;
  std::optional<PairingIntro> intro;
};

struct CeremonyInput {
  std::string subnet;
  std::vector<roster::RosterEntry> members;
  std::vector<roster::Tombstone> tombstones;
  std::uint64_t step = 0;  // the joiner's, from Hello
  std::uint64_t epoch = 0;
  identity::NodePublicKey joiner;
  identity::NodePublicKey responder;
  std::uint64_t now = 0;
  std::optional<totp::Seed> seed;
};

// The subnet facts the session needs, found by name.
struct SubnetFacts {
  std::uint64_t epoch = 0;
  std::optional<totp::Seed> seed;
  std::vector<roster::RosterEntry> members;
  std::vector<roster::Tombstone> tombstones;
};

// The coroutines below keep every value that lives across a co_await in a
// named local (see "Coroutines and GCC 12" in vyr/base/tasks.h).
namespace detail {
// The error an abort was sent with, or the abort's own write error.
inline PairingError after_abort(PairingResult<void>& sent, PairingError error) {
  return sent ? std::move(error) : std::move(sent.error());
}
}  // namespace detail

// GCC 12's wrong mismatched-new-delete warning fires for this coroutine
// (see "Coroutines and GCC 12" in vyr/base/tasks.h).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
template <stream::SendHalf Send, stream::ExactReader Recv>
asio::awaitable<PairingResult<void>> run_responder_ceremony(Send& send, Recv& recv, const CeremonyInput& in) {
  using std::unexpected;
  if (!totp::step_within_window(totp::step(in.now), in.step)) {
    auto sent = co_await send_pairing_abort(send, static_cast<std::uint8_t>(AbortReason::TotpOutsideWindow), 0);
    co_return unexpected(detail::after_abort(sent, PairingError::totp_outside_window()));
  }
  if (!in.seed) {
    auto sent = co_await send_pairing_abort(send, static_cast<std::uint8_t>(AbortReason::Failed), 0);
    co_return unexpected(detail::after_abort(sent, PairingError::protocol("stored seed is malformed")));
  }
  std::string password = pairing_code(*in.seed, in.step);
  struct WipeOnExit {
    std::string& s;
    ~WipeOnExit() { crypto::wipe({reinterpret_cast<std::uint8_t*>(s.data()), s.size()}); }
  } wipe_password{password};

  Bytes announce = encode_announce(in.epoch);
  if (auto w = co_await write_pairing_frame(send, announce); !w) co_return w;

  auto first = co_await read_pairing_frame(recv);
  if (!first) co_return unexpected(std::move(first.error()));
  if (std::holds_alternative<Abort>(*first)) {
    co_return unexpected(PairingError::spake_error(spake::SpakeError::confirmation_failed()));
  }
  if (!std::holds_alternative<Spake1>(*first)) co_return unexpected(unexpected_message("Spake1", std::move(*first)));

  transcript::PairingContext ctx{to_bytes(in.subnet), in.epoch, in.step, in.joiner, in.responder};
  auto state = spake::spake_respond(std::move(ctx), password, std::get<Spake1>(*first).msg);
  if (!state) {
    auto sent = co_await send_pairing_abort(send, static_cast<std::uint8_t>(AbortReason::Failed), 0);
    co_return unexpected(detail::after_abort(sent, PairingError::spake_error(std::move(state.error()))));
  }
  Bytes spake2 = encode_spake2(state->responder_msg, state->tag);
  if (auto w = co_await write_pairing_frame(send, spake2); !w) co_return w;

  auto second = co_await read_pairing_frame(recv);
  if (!second) co_return unexpected(std::move(second.error()));
  if (std::holds_alternative<Abort>(*second)) {
    co_return unexpected(PairingError::spake_error(spake::SpakeError::confirmation_failed()));
  }
  if (!std::holds_alternative<Confirm>(*second)) {
    co_return unexpected(unexpected_message("Confirm", std::move(*second)));
  }
  auto confirmed = spake::verify_initiator_tag(std::move(*state), std::get<Confirm>(*second).tag);
  if (!confirmed) {
    Bytes rejected = encode_done(false);
    if (auto w = co_await write_pairing_frame(send, rejected); !w) co_return w;
    (void)co_await send.finish();
    co_return unexpected(PairingError::spake_error(std::move(confirmed.error())));
  }
  Bytes accepted = encode_done(true);
  if (auto w = co_await write_pairing_frame(send, accepted); !w) co_return w;
  Bytes seed = encode_seed(*in.seed, in.epoch, in.members, in.tombstones);
  if (auto w = co_await write_pairing_frame(send, seed); !w) co_return w;
  (void)co_await send.finish();
  co_return PairingResult<void>{};
}
#pragma GCC diagnostic pop

// A session once the joiner's stream is accepted and its key known: reads
// Hello, looks the subnet up (refused with Abort 4 when unknown), asks the
// limiter (Abort 1 or 2 when it refuses), runs the ceremony and reports its
// outcome to the limiter. A session cancelled from outside (the caller's
// time limit) reports nothing: the limiter counts its ceremony as running
// until that is stale. lookup maps a subnet name to
// std::optional<SubnetFacts>.
template <stream::SendHalf Send, stream::ExactReader Recv, class Lookup>
asio::awaitable<PairingResult<PairingOutcome>> serve_pairing_stream(Send& send, Recv& recv,
                                                                    identity::NodePublicKey joiner,
                                                                    identity::NodePublicKey own, Lookup& lookup,
                                                                    ratelimit::RateLimiter& limiter, std::uint64_t now) {
  using std::unexpected;
  asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  auto first = co_await read_pairing_frame(recv);
  if (!first) co_return unexpected(std::move(first.error()));
  if (!std::holds_alternative<Hello>(*first)) co_return unexpected(unexpected_message("Hello", std::move(*first)));
  Hello hello = std::move(std::get<Hello>(*first));

  std::optional<SubnetFacts> facts = lookup(hello.subnet);
  if (!facts) {
    auto sent = co_await send_pairing_abort(send, static_cast<std::uint8_t>(AbortReason::UnknownSubnet), 0);
    co_return unexpected(detail::after_abort(sent, PairingError::unknown_subnet(hello.subnet)));
  }
  auto admitted = limiter.try_begin(hello.subnet, now);
  if (!admitted) {
    ratelimit::RateLimitError refusal = admitted.error();
    bool active = refusal.kind == ratelimit::RateLimitError::Kind::AlreadyActive;
    auto reason = active ? AbortReason::AlreadyActive : AbortReason::RateLimited;
    auto sent = co_await send_pairing_abort(send, static_cast<std::uint8_t>(reason), active ? 0 : refusal.retry_secs);
    co_return unexpected(detail::after_abort(sent, PairingError::refusal(refusal)));
  }
  CeremonyInput input{hello.subnet, std::move(facts->members), std::move(facts->tombstones), hello.step,
                      facts->epoch, joiner, own, now, facts->seed};
  auto done = co_await run_responder_ceremony(send, recv, input);
  // The wait a cancellation cuts off fails like any other read: only the
  // cancellation itself tells that the ceremony did not fail.
  bool cancelled = cancel.cancelled() != asio::cancellation_type::none;
  if (!done) {
    if (!cancelled) limiter.on_failure(hello.subnet, now);
    co_return unexpected(std::move(done.error()));
  }
  if (!cancelled) limiter.on_success(hello.subnet);
  co_return PairingOutcome{joiner.to_hex(), std::move(hello.subnet), std::move(hello.intro)};
}

// The remote endpoint's key, or "invalid remote id: {}".
PairingResult<identity::NodePublicKey> remote_node_key(const quic::Connection& conn);

// The responding side of one pairing connection: accepts the joiner's
// stream and serves it (see serve_pairing_stream). The stores are read only;
// the limiter is used exclusively for the whole session.
asio::awaitable<PairingResult<PairingOutcome>> run_pairing_responder(quic::Connection& conn,
                                                                     identity::NodePublicKey own,
                                                                     const subnet::SubnetStore& subnets,
                                                                     const roster::RosterStore& roster,
                                                                     ratelimit::RateLimiter& limiter,
                                                                     std::uint64_t now);

}  // namespace vyr::wire
