// The responder session and ceremony against the test joiner over in-memory
// streams: every outcome row, plus frame I/O failures.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "ceremony_cases.h"
#include "vyr/testing/mem_stream.h"

using namespace pairing_test;
using vyr::testing::MemRecv;
using vyr::testing::MemSend;
using vyr::testing::Pipe;

namespace {

// Wires the responder and the test joiner through two in-memory pipes, one per direction: the
// responder writes to_joiner and reads to_responder, and the joiner does the reverse. Both
// coroutines share one io_context, and each fills its half of the SessionRun only when it returns.
SessionRun run_mem(const test_joiner::Plan& p, const SubnetFacts& facts, ratelimit::RateLimiter& limiter) {
  asio::io_context io;
  Pipe to_responder(io.get_executor()), to_joiner(io.get_executor());
  MemSend r_send(to_joiner), j_send(to_responder);
  MemRecv r_recv(to_responder), j_recv(to_joiner);
  SessionRun run;
  // Only the name "home" finds the subnet; any other name gets nullopt, as an unknown subnet
  // would.
  auto lookup = [&](const std::string& name) -> std::optional<SubnetFacts> {
    if (name != "home") return std::nullopt;
    return facts;
  };
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    run.result = co_await serve_pairing_stream(r_send, r_recv, p.joiner, p.responder, lookup, limiter, kNow);
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    run.report = co_await test_joiner::run(j_send, j_recv, p);
  }, asio::detached);
  // The ten-second bound stops a ceremony in which one side waits forever; a field left empty then
  // fails the check below, and the run is still returned to the row's own checks.
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(run.result && run.report) << "ceremony did not end";
  return run;
}

}  // namespace

TEST(CeremonyMem, SuccessWithinTheWindow) { check_success_within_the_window(run_mem); }
TEST(CeremonyMem, EmptyRosterStillSendsTwoCounts) { check_empty_roster(run_mem); }
TEST(CeremonyMem, RefusalsBeforeTheCeremony) { check_refusals_before_the_ceremony(run_mem); }
TEST(CeremonyMem, FailuresAfterAdmission) { check_failures_after_admission(run_mem); }

// Drives the frame writer and reader directly against one pipe, and writes_left limits how many
// writes the pipe accepts. With 0, the frame fails at its length prefix, and the abort fails the
// same way without finishing the stream. With 1, the length goes through and the body fails.
TEST(FrameIo, WriteAndReadFailures) {
  asio::io_context io;
  Pipe pipe(io.get_executor());
  MemSend send(pipe);
  MemRecv recv(pipe);
  std::vector<std::string> seen;
  std::vector<std::optional<quic::ErrorKind>> causes;  // the stream error under each
  // A success, or an error with no cause, records nullopt in causes; the line pushed by hand has
  // no entry there, so causes holds five entries against six in seen.
  auto note = [&](const auto& r) {
    seen.push_back(r ? "ok" : r.error().display());
    causes.push_back(r || !r.error().cause ? std::nullopt : std::optional(r.error().cause->kind));
  };
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    pipe.writes_left = 0;
    auto w = co_await write_pairing_frame(send, encode_done(true));
    note(w);
    auto a = co_await send_pairing_abort(send, 1, 0);
    note(a);
    seen.push_back(pipe.data.empty() && !pipe.fin ? "nothing written, not finished" : "wrote");
    pipe.writes_left = 1;
    auto b = co_await write_pairing_frame(send, encode_done(true));
    note(b);
    // What arrived is a bare length, then the stream ends.
    pipe.fin = true;
    // The first read takes the length left by the half-written Done frame but finds no body; the
    // second finds no length at all.
    auto r1 = co_await read_pairing_frame(recv);
    note(r1);
    auto r2 = co_await read_pairing_frame(recv);
    note(r2);
  }, asio::detached);
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "pairing wire io: write len: stream stopped",
                      "pairing wire io: write len: stream stopped",
                      "nothing written, not finished",
                      "pairing wire io: write body: stream stopped",
                      "pairing wire io: read body: stream finished early",
                      "pairing wire io: read len: stream finished early",
                  }));
  using quic::ErrorKind;
  EXPECT_EQ(causes, (std::vector<std::optional<ErrorKind>>{ErrorKind::StreamStopped, ErrorKind::StreamStopped,
                                                           ErrorKind::StreamStopped, ErrorKind::StreamEnded,
                                                           ErrorKind::StreamEnded}));
}

// Queues three frames in one buffer, each a big-endian u32 length followed by its body. The
// 65,536-byte body starts with the Done kind byte, so it decodes as Done. Refusing 0 consumes only
// that length, because the next read sees 65,537.
TEST(FrameIo, LengthBounds) {
  asio::io_context io;
  Pipe pipe(io.get_executor());
  MemRecv recv(pipe);
  std::vector<std::string> seen;
  // 65,536 is read in full; 0 and 65,537 are refused before reading a body.
  Bytes max_body(65536, 0);
  max_body[0] = static_cast<std::uint8_t>(Kind::Done);
  put_u32_be(pipe.data, 65536);
  put_bytes(pipe.data, max_body);
  put_u32_be(pipe.data, 0);
  put_u32_be(pipe.data, 65537);
  pipe.fin = true;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto m = co_await read_pairing_frame(recv);
      seen.push_back(m ? std::string(message_kind_name(*m)) : m.error().display());
    }
  }, asio::detached);
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(seen, (std::vector<std::string>{"Done", "pairing wire protocol error: frame length 0 out of range",
                                            "pairing wire protocol error: frame length 65537 out of range"}));
}

// Feeds the responder a hand-framed Hello for "home" at the current step, with no joiner running.
// The pipe toward the joiner refuses every write, so the first reply fails at its length prefix.
TEST(CeremonyMem, WriteFailureAfterAdmissionCountsAsFailure) {
  asio::io_context io;
  Pipe to_responder(io.get_executor()), to_joiner(io.get_executor());
  to_joiner.writes_left = 0;
  MemSend r_send(to_joiner), j_send(to_responder);
  MemRecv r_recv(to_responder);
  ratelimit::RateLimiter limiter;
  std::optional<PairingResult<PairingOutcome>> result;
  Bytes hello = encode_hello(Hello{"home", kStep, std::nullopt});
  put_u32_be(to_responder.data, static_cast<std::uint32_t>(hello.size()));
  put_bytes(to_responder.data, hello);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto lookup = [](const std::string&) { return std::optional(home_facts()); };
    result = co_await serve_pairing_stream(r_send, r_recv, key_of(0x10), key_of(0x20), lookup, limiter, kNow);
  }, asio::detached);
  io.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().display(), "pairing wire io: write len: stream stopped");
  // The failed write counts as one failure on the limiter's "home" entry, and the responder leaves
  // the stream unfinished.
  EXPECT_EQ(limiter.find("home")->failures, 1u);
  EXPECT_FALSE(to_joiner.fin);
}
