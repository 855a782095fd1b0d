// The pairing wire protocol ("vyr-core/pair/0"), its messages: frames of a
// 4-byte big-endian length and a body of 1 to 65,536 bytes whose first byte
// is the message kind; the decoder and the encoders of all eight kinds (the
// joiner's are used by tests only), the pairing code and PairingError, the error of the whole
// pairing layer. The responder that speaks it is responder.h.
//
// The frame operations take the QUIC layer's stream halves or any of the
// same shape (vyr/base/byte_stream.h) whose errors are quic::Error.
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
#include "vyr/net/pairing/spake.h"
#include "vyr/net/pairing/totp.h"
#include "vyr/net/pairing/transcript.h"
#include "vyr/quic/quic.h"
#include "vyr/store/roster.h"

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
  std::optional<quic::Error> cause;                  // Io: the stream's or connection's error

  static PairingError io(std::string text, std::optional<quic::Error> cause = std::nullopt) {
    return {Kind::Io, std::move(text), {}, {}, std::move(cause)};
  }
  static PairingError protocol(std::string text) { return {Kind::Protocol, std::move(text), {}, {}, {}}; }
  static PairingError refusal(ratelimit::RateLimitError e) { return {Kind::Refused, {}, e, {}, {}}; }
  static PairingError totp_outside_window() { return {Kind::TotpOutsideWindow, {}, {}, {}, {}}; }
  static PairingError unknown_subnet(std::string name) {
    return {Kind::UnknownSubnet, std::move(name), {}, {}, {}};
  }
  static PairingError spake_error(spake::SpakeError e) { return {Kind::Spake, {}, {}, std::move(e), {}}; }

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
  ByteView rest() const { return reader_.rest(); }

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

Bytes encode_hello(const Hello& hello);
Bytes encode_announce(std::uint64_t epoch);
Bytes encode_spake1(ByteView msg);
Bytes encode_spake2(ByteView msg, const Tag& tag);
Bytes encode_confirm(const Tag& tag);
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

}  // namespace vyr::wire
