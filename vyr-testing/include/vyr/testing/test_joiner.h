// A scripted joiner (SPAKE2 side A) that drives the pairing ceremony from
// the other end, with deviations for the failure paths. The system itself
// never joins; only the tests use it, and it needs nothing but its headers.
// Works on any stream halves that the wire templates accept whose receiving
// half also reads chunks (vyr/base/byte_stream.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "vyr/base/byte_stream.h"
#include "vyr/net/pairing/spake.h"
#include "vyr/net/pairing/transcript.h"
#include "vyr/net/pairing/wire.h"

namespace vyr::wire::test_joiner {

enum class Deviation {
  None,
  Spake1First,      // opens with Spake1 in place of Hello
  AbortForSpake1,   // Abort in place of Spake1
  DoneForSpake1,    // another kind in place of Spake1
  ShortSpake1,      // a 32-byte SPAKE2 message
  AbortForConfirm,  // Abort in place of Confirm
  DoneForConfirm,   // another kind in place of Confirm
  WrongTag,         // Confirm with the last tag byte flipped
};

struct Plan {
  std::string subnet;
  std::uint64_t step = 0;
  std::optional<PairingIntro> intro;
  totp::Seed seed{};                    // the password is pairing_code(seed, step) ...
  std::optional<std::string> password;  // ... unless this is given
  identity::NodePublicKey joiner;
  identity::NodePublicKey responder;
  Deviation deviation = Deviation::None;
};

struct Report {
  std::vector<PairingMessage> received;  // the responder's frames, in order
  bool responder_tag_ok = false;         // Spake2's tag checked out
  bool stream_ended = false;             // the responder finished after its last frame
  std::optional<PairingError> error;     // a read failure on this side
};

namespace detail {

// Reads one frame into the report; false when reading failed.
template <stream::ExactReader Recv>
asio::awaitable<bool> receive(Recv& recv, Report& report) {
  auto msg = co_await read_pairing_frame(recv);
  if (!msg) {
    report.error = std::move(msg.error());
    co_return false;
  }
  report.received.push_back(std::move(*msg));
  co_return true;
}

// After a frame the responder ends on: is the stream at its end now?
template <stream::ChunkSource Recv>
asio::awaitable<void> expect_end(Recv& recv, Report& report) {
  auto chunk = co_await recv.read_chunk(1);
  report.stream_ended = chunk.has_value() && !chunk->has_value();
}

template <stream::SendHalf Send>
asio::awaitable<void> send_and_finish(Send& send, const Bytes& body) {
  (void)co_await write_pairing_frame(send, body);
  (void)co_await send.finish();
}

}  // namespace detail

// GCC 12's wrong mismatched-new-delete warning fires for this coroutine
// (see "Coroutines and GCC 12" in vyr/base/tasks.h).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
template <stream::SendHalf Send, class Recv>
  requires stream::ExactReader<Recv> && stream::ChunkSource<Recv>
asio::awaitable<Report> run(Send& send, Recv& recv, Plan plan) {
  Report report;
  auto last_is = [&report]<class M>(M*) {
    return !report.received.empty() && std::holds_alternative<M>(report.received.back());
  };
  if (plan.deviation == Deviation::Spake1First) {
    Bytes spake1 = encode_spake1(Bytes(spake::kMessageLen, 0x41));
    co_await detail::send_and_finish(send, spake1);
    co_return report;
  }
  Hello hello{plan.subnet, plan.step, plan.intro};
  Bytes hello_body = encode_hello(hello);
  (void)co_await write_pairing_frame(send, hello_body);
  if (!co_await detail::receive(recv, report)) co_return report;
  if (!last_is(static_cast<Announce*>(nullptr))) {
    co_await detail::expect_end(recv, report);
    co_return report;
  }
  std::uint64_t epoch = std::get<Announce>(report.received.back()).epoch;
  transcript::PairingContext ctx{to_bytes(plan.subnet), epoch, plan.step, plan.joiner, plan.responder};
  std::string password = plan.password ? *plan.password : pairing_code(plan.seed, plan.step);
  Bytes id_a = transcript::transcript_id(ctx, transcript::PairingRole::Initiator);
  Bytes id_b = transcript::transcript_id(ctx, transcript::PairingRole::Responder);
  auto party = spake::Party::start(spake::Side::A, as_bytes(password), id_a, id_b);

  Bytes abort_body = encode_abort(5, 0);
  Bytes done_body = encode_done(true);
  switch (plan.deviation) {
    case Deviation::AbortForSpake1:
      co_await detail::send_and_finish(send, abort_body);
      co_return report;
    case Deviation::DoneForSpake1:
      co_await detail::send_and_finish(send, done_body);
      co_return report;
    case Deviation::ShortSpake1:
    {
      Bytes short_body = encode_spake1(Bytes(32, 0x41));
      (void)co_await write_pairing_frame(send, short_body);
      if (co_await detail::receive(recv, report)) co_await detail::expect_end(recv, report);
      co_return report;
    }
    default:
      break;
  }
  Bytes joiner_msg = party.message();
  Bytes spake1_body = encode_spake1(joiner_msg);
  (void)co_await write_pairing_frame(send, spake1_body);
  if (!co_await detail::receive(recv, report)) co_return report;
  if (!last_is(static_cast<Spake2*>(nullptr))) {
    co_await detail::expect_end(recv, report);
    co_return report;
  }
  const Spake2 reply = std::get<Spake2>(report.received.back());
  Bytes key = party.finish(reply.msg).value_or(Bytes(32, 0));
  report.responder_tag_ok = transcript::verify_confirmation(ctx, key, transcript::PairingRole::Responder,
                                                            joiner_msg, reply.msg, reply.tag);
  Tag tag = transcript::confirmation_tag(ctx, key, transcript::PairingRole::Initiator, joiner_msg, reply.msg);
  crypto::wipe(key);

  switch (plan.deviation) {
    case Deviation::AbortForConfirm:
      co_await detail::send_and_finish(send, abort_body);
      co_return report;
    case Deviation::DoneForConfirm:
      co_await detail::send_and_finish(send, done_body);
      co_return report;
    case Deviation::WrongTag:
      tag.back() ^= 0x01;
      break;
    default:
      break;
  }
  Bytes confirm_body = encode_confirm(tag);
  (void)co_await write_pairing_frame(send, confirm_body);
  if (!co_await detail::receive(recv, report)) co_return report;
  if (last_is(static_cast<Done*>(nullptr)) && std::get<Done>(report.received.back()).accepted) {
    if (!co_await detail::receive(recv, report)) co_return report;
  }
  co_await detail::expect_end(recv, report);
  (void)co_await send.finish();
  co_return report;
}
#pragma GCC diagnostic pop

}  // namespace vyr::wire::test_joiner
