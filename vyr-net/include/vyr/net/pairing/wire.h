// The pairing wire protocol ("vyr-core/pair/0"): frames of a 4-byte
// big-endian length and a body of 1 to 65,536 bytes whose first byte is the
// message kind; the decoder of all eight kinds, the responder's encoders,
// the pairing code, and the responding side of the ceremony.
//
// The frame operations and the ceremony are templates over the two stream
// halves (the QUIC layer's SendStream and RecvStream, or a test double):
//   send.write_all(ByteView) / send.finish() -> awaitable<Result<void>>
//   recv.read_exact(n) -> awaitable<Result<Bytes>>
// where a failed Result carries .error().message.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "vyr/base/byte_stream.h"
#include "vyr/base/bytes.h"
#include "vyr/base/framing.h"
#include "vyr/net/pairing/ratelimit.h"
#include "vyr/store/roster.h"
#include "vyr/store/subnet.h"
#include "vyr/net/pairing/spake.h"
#include "vyr/net/pairing/totp.h"
#include "vyr/net/pairing/transcript.h"
#include "vyr/proto/identity.h"
#include "vyr/quic/quic.h"

// GCC 12 misreads asio's coroutine frame allocator as a new/delete mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vyr::wire {

inline constexpr std::size_t MAX_PAIRING_FRAME_LEN = 65536;
using totp::TOTP_SEED_LEN;
using transcript::TAG_LEN;
using transcript::Tag;

struct PairingIntro {
  std::string label;
  std::string machine_id;
  bool operator==(const PairingIntro&) const = default;
};

struct Hello {
  std::string subnet;
  std::uint64_t step = 0;
  std::optional<PairingIntro> intro;
  bool operator==(const Hello&) const = default;
};
struct Announce {
  std::uint64_t epoch = 0;
  bool operator==(const Announce&) const = default;
};
struct Spake1 {
  Bytes msg;
  bool operator==(const Spake1&) const = default;
};
struct Spake2 {
  Bytes msg;
  Tag tag{};
  bool operator==(const Spake2&) const = default;
};
struct Confirm {
  Tag tag{};
  bool operator==(const Confirm&) const = default;
};
struct Done {
  bool accepted = false;
  bool operator==(const Done&) const = default;
};
struct Seed {
  totp::Seed seed{};
  std::uint64_t epoch = 0;
  std::vector<roster::RosterEntry> members;
  std::vector<roster::Tombstone> tombstones;
  bool operator==(const Seed&) const = default;
};
struct Abort {
  std::uint8_t reason = 0;
  std::uint64_t value = 0;
  bool operator==(const Abort&) const = default;
};

using PairingMessage = std::variant<Hello, Announce, Spake1, Spake2, Confirm, Done, Seed, Abort>;

// The kind byte of each message (not its position in PairingMessage).
enum class Kind : std::uint8_t {
  Abort = 0, Hello = 1, Announce = 2, Spake1 = 3, Spake2 = 4, Confirm = 5, Done = 6, Seed = 7,
};

// Abort reasons the responder sends.
enum class AbortReason : std::uint8_t {
  AlreadyActive = 1, RateLimited = 2, TotpOutsideWindow = 3, UnknownSubnet = 4, Failed = 5,
};

struct PairingError {
  enum class Kind { Io, Protocol, Refused, TotpOutsideWindow, UnknownSubnet, Spake };
  Kind kind = Kind::Io;
  std::string text;                             // Io, Protocol, UnknownSubnet
  std::optional<ratelimit::RateLimitError> refused;  // Refused
  std::optional<spake::SpakeError> spake;            // Spake

  static PairingError io(std::string text) { return {Kind::Io, std::move(text), {}, {}}; }
  static PairingError protocol(std::string text) { return {Kind::Protocol, std::move(text), {}, {}}; }
  static PairingError refusal(ratelimit::RateLimitError e) { return {Kind::Refused, {}, e, {}}; }
  static PairingError totp_outside_window() { return {Kind::TotpOutsideWindow, {}, {}, {}}; }
  static PairingError unknown_subnet(std::string name) {
    return {Kind::UnknownSubnet, std::move(name), {}, {}};
  }
  static PairingError spake_error(spake::SpakeError e) { return {Kind::Spake, {}, {}, std::move(e)}; }

  std::string display() const;
  bool operator==(const PairingError&) const = default;
};

template <class T>
using PairingResult = std::expected<T, PairingError>;

// A cursor over one frame body: the byte reader with this protocol's errors.
// A failed read leaves the position unchanged.
class WireReader {
 public:
  explicit WireReader(ByteView body) : reader_(body) {}
  PairingResult<ByteView> take(std::size_t n);
  PairingResult<std::uint8_t> read_u8();
  PairingResult<std::uint64_t> read_u64();
  PairingResult<std::uint32_t> read_u32();
  PairingResult<Tag> read_tag();
  // A u32 length (at most 65,536) and that many bytes.
  PairingResult<ByteView> read_len_prefixed();
  template <std::size_t N>
  PairingResult<std::array<std::uint8_t, N>> read_array() {
    return or_truncated(reader_.array<N>());
  }
  std::size_t remaining() const { return reader_.remaining(); }
  std::size_t position() const { return reader_.position(); }

 private:
  template <class T>
  static PairingResult<T> or_truncated(std::optional<T> v) {
    if (!v) return std::unexpected(PairingError::protocol("frame truncated"));
    return std::move(*v);
  }

  ByteReader reader_;
};

// Owned text, or "<label> not utf-8".
PairingResult<std::string> utf8_field(ByteView bytes, std::string_view label);

PairingResult<PairingMessage> decode_message(ByteView body);
PairingResult<std::pair<std::vector<roster::RosterEntry>, std::vector<roster::Tombstone>>> decode_roster(
    WireReader& reader);

Bytes encode_announce(std::uint64_t epoch);
Bytes encode_spake2(ByteView msg, const Tag& tag);
Bytes encode_done(bool accepted);
Bytes encode_seed(const totp::Seed& seed, std::uint64_t epoch, const std::vector<roster::RosterEntry>& members,
                  const std::vector<roster::Tombstone>& tombstones);
Bytes encode_abort(std::uint8_t reason, std::uint64_t value);

// The HOTP value of the seed and step as exactly 6 decimal digits.
std::string pairing_code(const totp::Seed& seed, std::uint64_t step);

std::string_view message_kind_name(const PairingMessage& msg);
PairingError unexpected_message(std::string_view expected, PairingMessage received);

// The texts of a frame that could not be read or written: "read len: {}",
// "frame length {} out of range", "read body: {}"; "write len: {}",
// "write body: {}".
PairingError frame_read_error(const framing::ReadError<quic::Error>& e);
PairingError frame_write_error(const framing::WriteError<quic::Error>& e);

template <stream::ExactReader Recv>
asio::awaitable<PairingResult<PairingMessage>> read_pairing_frame(Recv& recv) {
  auto body = co_await framing::read_frame(recv, MAX_PAIRING_FRAME_LEN);
  if (!body) co_return std::unexpected(frame_read_error(body.error()));
  co_return decode_message(*body);
}

template <stream::SendHalf Send>
asio::awaitable<PairingResult<void>> write_pairing_frame(Send& send, ByteView body) {
  auto wrote = co_await framing::write_frame(send, body);
  if (!wrote) co_return std::unexpected(frame_write_error(wrote.error()));
  co_return PairingResult<void>{};
}

// Writes an Abort and, once it is written, finishes the sending direction.
template <stream::SendHalf Send>
asio::awaitable<PairingResult<void>> send_pairing_abort(Send& send, std::uint8_t reason, std::uint64_t value) {
  Bytes body = encode_abort(reason, value);
  auto wrote = co_await write_pairing_frame(send, body);
  if (!wrote) co_return wrote;
  (void)co_await send.finish();
  co_return PairingResult<void>{};
}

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
// named local: GCC 12 mishandles temporaries inside co_await expressions.
namespace detail {
// The error an abort was sent with, or the abort's own write error.
inline PairingError after_abort(PairingResult<void>& sent, PairingError error) {
  return sent ? std::move(error) : std::move(sent.error());
}
}  // namespace detail

template <class Send, class Recv>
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

// Steps 3 to 10 of a session, on the accepted stream: Hello, the subnet
// lookup, the limiter, the ceremony and its report to the limiter. lookup
// maps a subnet name to std::optional<SubnetFacts>.
template <class Send, class Recv, class Lookup>
asio::awaitable<PairingResult<PairingOutcome>> serve_pairing_stream(Send& send, Recv& recv,
                                                                    identity::NodePublicKey joiner,
                                                                    identity::NodePublicKey own, Lookup& lookup,
                                                                    ratelimit::RateLimiter& limiter, std::uint64_t now) {
  using std::unexpected;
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
  if (!done) {
    limiter.on_failure(hello.subnet, now);
    co_return unexpected(std::move(done.error()));
  }
  limiter.on_success(hello.subnet);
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

#pragma GCC diagnostic pop
