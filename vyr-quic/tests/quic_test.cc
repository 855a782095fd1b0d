#include "vyr/quic/quic.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "endpoint_impl.h"
#include "quic_fixture.h"
#include "transport.h"
#include "vyr/base/crypto.h"
#include "vyr/testing/relay.h"
#include "vyr/testing/runtime.h"

namespace vyr::quic {
namespace {

TEST_F(QuicTest, HandshakeAuthenticatesBothSidesAndStreamsRoundTrip) {
  auto p = connect();
  EXPECT_EQ(p.cconn.remote_id(), p.server.id());
  EXPECT_EQ(p.sconn.remote_id(), p.client.id());
  EXPECT_EQ(p.cconn.alpn(), "test/1");
  EXPECT_EQ(p.sconn.alpn(), "test/1");
  EXPECT_NE(p.cconn.stable_id(), p.sconn.stable_id());
  ASSERT_EQ(p.cconn.paths().size(), 1u);
  EXPECT_FALSE(p.cconn.paths()[0].closed);
  EXPECT_EQ(p.cconn.paths()[0].remote.address().to_string(), "127.0.0.1");

  auto echo = asio::co_spawn(rt.io(), echo_reversed(p.sconn), asio::use_future);
  Bytes payload = to_bytes("hello, quic");
  auto back = rt.complete(send_and_read(p.cconn, payload, 1024));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, Bytes(payload.rbegin(), payload.rend()));
  ASSERT_EQ(echo.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(*echo.get(), payload);
}

TEST_F(QuicTest, BulkTransferArrivesIntact) {
  auto p = connect();
  Bytes big = patterned(8 << 20);
  auto echo = asio::co_spawn(rt.io(), echo_reversed(p.sconn), asio::use_future);
  // A 1 MiB echo, then an 8 MiB one-way transfer: both exceed the initial
  // flow-control windows.
  Bytes mid(big.begin(), big.begin() + (1 << 20));
  auto back = rt.complete(send_and_read(p.cconn, mid, 2 << 20));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, Bytes(mid.rbegin(), mid.rend()));
  ASSERT_EQ(echo.wait_for(30s), std::future_status::ready);

  auto sink = asio::co_spawn(
      rt.io(),
      [](Connection c) -> asio::awaitable<Result<Bytes>> {
        auto bi = co_await c.accept_bi();
        if (!bi) co_return std::unexpected(bi.error());
        co_return co_await bi->recv.read_to_end(64 << 20);
      }(p.sconn),
      asio::use_future);
  auto sent = rt.complete(write_finished(p.cconn, big));
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  ASSERT_EQ(sink.wait_for(60s), std::future_status::ready);
  auto got = sink.get();
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_TRUE(*got == big);
}

// The peer writes `data` and finishes; the test then reads with each mode.
TEST_F(QuicTest, ReadModesHonourSizesAndTheEnd) {
  auto p = connect();
  auto writer = asio::co_spawn(
      rt.io(),
      [](Connection c) -> asio::awaitable<Result<void>> {
        for (int i = 0; i < 3; ++i) {
          auto bi = co_await c.open_bi();
          if (!bi) co_return std::unexpected(bi.error());
          if (auto w = co_await bi->send.write_all(to_bytes("0123456789")); !w) co_return w;
          if (auto f = co_await bi->send.finish(); !f) co_return f;
        }
        co_return Result<void>{};
      }(p.sconn),
      asio::use_future);

  // Stream 3 is kept until the writer is done: dropping it would stop the
  // stream, and the writer's finish could then fail.
  std::optional<BiStream> s3;
  auto results = rt.complete([](Connection c, std::optional<BiStream>& s3) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
    // Stream 1: exact reads, then one past the end.
    auto s1 = co_await c.accept_bi();
    auto a = co_await s1->recv.read_exact(4);
    out.push_back(a ? text(*a) : "error: " + a.error().message);
    auto b = co_await s1->recv.read_exact(7);
    out.push_back(b ? text(*b) : "error: " + b.error().message);
    // Stream 2: chunks of at most 3 bytes, then the end.
    auto s2 = co_await c.accept_bi();
    std::string all;
    for (;;) {
      auto ch = co_await s2->recv.read_chunk(3);
      if (!ch) {
        out.push_back("error: " + ch.error().message);
        break;
      }
      if (!*ch) break;
      if ((*ch)->size() > 3) out.push_back("chunk too large");
      all += text(**ch);
    }
    out.push_back(all);
    auto after = co_await s2->recv.read_chunk(3);
    out.push_back(after && !*after ? "end" : "not end");
    // Stream 3: a limit below the length refuses the stream.
    auto third = co_await c.accept_bi();
    if (!third) co_return out;
    s3 = std::move(*third);
    auto r = co_await s3->recv.read_to_end(9);
    out.push_back(r ? text(*r) : "error: " + r.error().message);
    co_return out;
  }(p.cconn, s3));
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  auto written = writer.get();
  EXPECT_TRUE(written.has_value()) << written.error().message;
  s3.reset();
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0], "0123");
  EXPECT_EQ(results[1], "error: stream finished early");
  EXPECT_EQ(results[2], "0123456789");
  EXPECT_EQ(results[3], "end");
  EXPECT_EQ(results[4], "error: stream longer than 9 bytes");
}

TEST_F(QuicTest, CloseCodeAndReasonReachThePeer) {
  auto p = connect();
  auto watcher = asio::co_spawn(rt.io(), p.sconn.closed(), asio::use_future);
  p.cconn.close(7, "bye now");
  ASSERT_EQ(watcher.wait_for(10s), std::future_status::ready);
  auto info = watcher.get();
  EXPECT_TRUE(info.application);
  EXPECT_EQ(info.code, 7u);
  EXPECT_EQ(info.reason, "bye now");
  EXPECT_FALSE(info.locally);
  EXPECT_TRUE(p.sconn.is_closed());
  EXPECT_TRUE(p.cconn.is_closed());
  auto local = rt.complete(p.cconn.closed());
  EXPECT_TRUE(local.locally);
  auto bi = rt.complete(p.sconn.open_bi());
  ASSERT_FALSE(bi.has_value());
  EXPECT_EQ(bi.error().kind, ErrorKind::ConnectionLost);
  EXPECT_EQ(bi.error().code, 7u);
}

// The close's first packet is lost while the peer keeps writing: the peer's
// next packets are answered with the same close, so the peer learns its code
// and reason within the closing period, long before its idle timeout.
TEST_F(QuicTest, ALostCloseIsSentAgainWhileThePeerKeepsSending) {
  using Clock = std::chrono::steady_clock;
  auto p = connect("test/1", 8s);
  struct Loss {
    std::atomic<Clock::rep> until{0};
    std::atomic<int> lost{0};
  };
  auto loss = std::make_shared<Loss>();  // shared with the socket, which may outlive this scope
  detail::Access::impl(p.client).socket(0).inject_faults_for_testing([loss](std::size_t) {
    if (Clock::now().time_since_epoch().count() >= loss->until) return detail::UdpSocket::Fault::None;
    ++loss->lost;
    return detail::UdpSocket::Fault::Lost;
  });
  // The peer writes without end; the closer reads what comes.
  auto writer = asio::co_spawn(
      rt.io(),
      [](Connection c) -> asio::awaitable<Result<void>> {
        auto bi = co_await c.open_bi();
        if (!bi) co_return std::unexpected(bi.error());
        const Bytes chunk = patterned(16 << 10);
        for (;;) {
          if (auto w = co_await bi->send.write_all(chunk); !w) co_return w;
        }
      }(p.sconn),
      asio::use_future);
  auto bi = rt.complete(p.cconn.accept_bi());
  ASSERT_TRUE(bi.has_value()) << bi.error().message;
  auto read = std::make_shared<std::atomic<std::size_t>>(0);
  auto reader = asio::co_spawn(
      rt.io(),
      [](RecvStream recv, std::shared_ptr<std::atomic<std::size_t>> read) -> asio::awaitable<void> {
        while (true) {
          auto ch = co_await recv.read_chunk(64 << 10);
          if (!ch || !*ch) co_return;
          *read += (*ch)->size();
        }
      }(std::move(bi->recv), read),
      asio::use_future);
  ASSERT_TRUE(testing::eventually("the transfer under way", [&] { return *read > (1u << 20); }));
  auto learned = asio::co_spawn(rt.io(), p.sconn.closed(), asio::use_future);
  loss->until = (Clock::now() + 100ms).time_since_epoch().count();
  p.cconn.close(7, "bye");
  ASSERT_EQ(learned.wait_for(6s), std::future_status::ready) << "not even at the idle timeout";
  auto info = learned.get();
  EXPECT_TRUE(info.application) << info.reason;
  EXPECT_EQ(info.code, 7u) << info.reason;
  EXPECT_EQ(info.reason, "bye");
  EXPECT_GE(loss->lost.load(), 1) << "the first close was not lost";
  ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(writer.get().error().kind, ErrorKind::ConnectionLost);
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
}

// A closed connection is kept only for its closing period: by the side that
// closed (it answers with its close) and by the side that learned of it (it
// drops what comes late); then nothing of it is left. The endpoint's own
// close forgets them at once.
TEST_F(QuicTest, TheClosingPeriodEndsAndLeavesNothingBehind) {
  auto p = connect();
  auto& closer = detail::Access::impl(p.client);
  auto& peer = detail::Access::impl(p.server);
  const std::weak_ptr<ConnectionImpl> gone = detail::Access::impl(p.cconn)->weak_from_this();
  // Each entry lives at least the floor from the close. A busy machine may
  // not run this thread for that long: an entry found gone must have had
  // its time, or else it went too early.
  const auto closed_at = std::chrono::steady_clock::now();
  auto kept = [&](const EndpointImpl& ep) -> ::testing::AssertionResult {
    const std::size_t n = ep.census().closing;
    if (n == 1 || (n == 0 && std::chrono::steady_clock::now() - closed_at >= detail::kClosingFloor)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << n << " entries within the closing period";
  };
  p.cconn.close(7, "bye");
  EXPECT_TRUE(kept(closer));
  (void)rt.complete(p.sconn.closed());
  EXPECT_TRUE(kept(peer));
  p.cconn = Connection();
  p.sconn = Connection();
  // Handlers still under way (a wake-up, a posted read) may hold it a moment.
  EXPECT_TRUE(testing::eventually("the connection's end", [&] { return gone.expired(); }))
      << "the closing entry holds the connection";
  EXPECT_TRUE(testing::eventually("the closing periods' end",
                                  [&] { return closer.census().closing == 0 && peer.census().closing == 0; },
                                  detail::kClosingFloor + 10s));

  auto q = connect();
  q.cconn.close(7, "bye");
  (void)rt.complete(q.sconn.closed());
  q.client.close();
  q.server.close();
  EXPECT_EQ(detail::Access::impl(q.client).census().closing, 0u);
  EXPECT_EQ(detail::Access::impl(q.server).census().closing, 0u);
}

TEST_F(QuicTest, DroppingTheLastHandleClosesWithCodeZero) {
  auto p = connect();
  auto watcher = asio::co_spawn(rt.io(), p.sconn.closed(), asio::use_future);
  p.cconn = Connection();
  ASSERT_EQ(watcher.wait_for(10s), std::future_status::ready);
  auto info = watcher.get();
  EXPECT_TRUE(info.application);
  EXPECT_EQ(info.code, 0u);
  EXPECT_EQ(info.reason, "");
}

TEST_F(QuicTest, TimerCancelsAPendingReadAndTheStreamStaysUsable) {
  auto p = connect();
  auto out = rt.complete([](Connection c, Connection s) -> asio::awaitable<std::string> {
    auto bi = co_await c.open_bi();
    co_await bi->send.write_all(to_bytes("x"));
    auto peer = co_await s.accept_bi();
    co_await peer->recv.read_exact(1);
    asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
    auto r = co_await (peer->recv.read_chunk(10) || t.async_wait(asio::use_awaitable));
    if (r.index() != 1) co_return "read finished first";
    co_await bi->send.write_all(to_bytes("yz"));
    auto more = co_await peer->recv.read_exact(2);
    co_return more ? std::string(more->begin(), more->end()) : more.error().message;
  }(p.cconn, p.sconn));
  EXPECT_EQ(out, "yz");
}

// The writer learns of the stop and ends its write, with and without packets
// of the writer's lost around it; the connection goes on serving.
TEST_F(QuicTest, AReaderThatGoesAwayStopsTheWriter) {
  enum Loss { None, Some, All };
  for (bool lossy : {false, true}) {
    auto p = connect();
    // Shared with the socket, which may outlive this scope.
    auto loss = std::make_shared<std::atomic<Loss>>(lossy ? Some : None);
    detail::Access::impl(p.client).socket(0).inject_faults_for_testing([loss, n = 0](std::size_t len) mutable {
      const bool lost = *loss == All || (*loss == Some && len >= 1000 && ++n % 5 == 0);
      return lost ? detail::UdpSocket::Fault::Lost : detail::UdpSocket::Fault::None;
    });
    auto reader = asio::co_spawn(
        rt.io(),
        [](Connection c) -> asio::awaitable<bool> {
          auto bi = co_await c.accept_bi();
          if (!bi) co_return false;
          // Well into the transfer, with packets in flight and some lost.
          auto first = co_await bi->recv.read_exact(1 << 20);
          bi->recv = RecvStream();  // the writer is asked to stop
          // The stream stays open meanwhile: ngtcp2 still has it on both sides.
          asio::steady_timer t(co_await asio::this_coro::executor, 1s);
          co_await t.async_wait(asio::use_awaitable);
          co_return first.has_value();
        }(p.sconn),
        asio::use_future);
    auto written = rt.complete(open_and_write(p.cconn, Bytes(32 << 20, 7)));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message.rfind("stream stopped by peer", 0), 0u) << written.error().message;
    EXPECT_EQ(written.error().kind, ErrorKind::StreamStopped);
    if (lossy) {
      *loss = All;
      std::this_thread::sleep_for(400ms);
      *loss = Some;
    }
    // The connection carries on, through whatever is sent again meanwhile.
    auto echo = asio::co_spawn(rt.io(), echo_reversed(p.sconn), asio::use_future);
    auto back = rt.complete(send_and_read(p.cconn, Bytes(256 << 10, 3), 1 << 20));
    ASSERT_TRUE(back.has_value()) << "lossy " << lossy << ": " << back.error().message;
    EXPECT_EQ(back->size(), 256u << 10);
    ASSERT_EQ(echo.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(reader.get());
    EXPECT_FALSE(p.cconn.is_closed());
  }
}

// A peer that refuses a stream stops it: the writer's finish and writes say
// so, whether the peer closed its own half too (the stream has closed since)
// or keeps it open (it never closes).
TEST_F(QuicTest, AFinishOrWriteAfterThePeerStoppedTheStreamSaysSo) {
  for (bool keep_send : {false, true}) {
    SCOPED_TRACE(keep_send ? "the peer keeps its send half" : "the peer drops both halves");
    auto p = connect();
    auto reader = asio::co_spawn(
        rt.io(),
        [](Connection c, bool keep_send) -> asio::awaitable<Result<Bytes>> {
          auto bi = co_await c.accept_bi();
          if (!bi) co_return std::unexpected(bi.error());
          if (!keep_send) co_return co_await bi->recv.read_to_end(9);  // both halves go with the coroutine
          auto first = co_await bi->recv.read_exact(5);
          bi->recv = RecvStream();  // the writer is asked to stop
          asio::steady_timer t(co_await asio::this_coro::executor, 1s);
          co_await t.async_wait(asio::use_awaitable);
          co_return first;
        }(p.sconn, keep_send),
        asio::use_future);
    // 300 ms after the first bytes, the stop has long been taken in.
    auto [first, second] = rt.complete(
        [](Connection c, bool write_first) -> asio::awaitable<std::pair<Result<void>, Result<void>>> {
          auto bi = co_await c.open_bi();
          if (!bi) co_return std::pair{Result<void>(std::unexpected(bi.error())), Result<void>{}};
          auto sent = co_await bi->send.write_all(to_bytes("0123456789"));
          if (!sent) co_return std::pair{sent, sent};
          asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
          co_await t.async_wait(asio::use_awaitable);
          const Bytes more = to_bytes("more");
          std::pair<Result<void>, Result<void>> out;
          if (write_first) {
            out.first = co_await bi->send.write_all(more);
            out.second = co_await bi->send.finish();
          } else {
            out.first = co_await bi->send.finish();
            out.second = co_await bi->send.write_all(more);
          }
          co_return out;
        }(p.cconn, keep_send));
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    auto read = reader.get();
    if (keep_send) {
      EXPECT_TRUE(read.has_value()) << read.error().message;
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message, "stream longer than 9 bytes");
    }
    for (const auto* r : {&first, &second}) {
      ASSERT_FALSE(r->has_value());
      EXPECT_EQ(r->error().kind, ErrorKind::StreamStopped) << r->error().message;
    }
  }
}

// The peer stops the stream and then acknowledges nothing for a while: the
// probes that go meanwhile carry again stream bytes ngtcp2 took before the
// stop, so they must still be there. A few rounds, as the stop may find
// nothing in flight.
TEST_F(QuicTest, ProbesAfterAStopResendBytesTakenBeforeIt) {
  using Clock = std::chrono::steady_clock;
  auto p = connect();
  // Armed by the reader once it stopped: the next packet (with the stop)
  // goes, then nothing for half a second. Shared with the socket, which may
  // outlive this scope; the socket serialises the calls.
  struct Silence {
    std::atomic<int> armed{0};
    int started = 0;
    Clock::time_point until;
  };
  auto silence = std::make_shared<Silence>();
  detail::Access::impl(p.server).socket(0).inject_faults_for_testing([silence](std::size_t) {
    if (silence->started != silence->armed) {
      silence->started = silence->armed;
      silence->until = Clock::now() + 500ms;
      return detail::UdpSocket::Fault::None;
    }
    return Clock::now() < silence->until ? detail::UdpSocket::Fault::Lost : detail::UdpSocket::Fault::None;
  });
  for (int round = 1; round <= 3; ++round) {
    auto reader = asio::co_spawn(
        rt.io(),
        [](Connection c, std::shared_ptr<Silence> silence, int round) -> asio::awaitable<bool> {
          auto bi = co_await c.accept_bi();
          if (!bi) co_return false;
          auto first = co_await bi->recv.read_exact(1 << 20);
          bi->recv = RecvStream();  // the stop is queued for the next packet
          silence->armed = round;
          // Our half keeps the stream open on both sides past the silence.
          asio::steady_timer t(co_await asio::this_coro::executor, 1s);
          co_await t.async_wait(asio::use_awaitable);
          co_return first.has_value();
        }(p.sconn, silence, round),
        asio::use_future);
    auto written = rt.complete(open_and_write(p.cconn, Bytes(32 << 20, 7)));
    ASSERT_FALSE(written.has_value()) << "round " << round;
    EXPECT_EQ(written.error().kind, ErrorKind::StreamStopped) << written.error().message;
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready) << "round " << round;
    EXPECT_TRUE(reader.get()) << "round " << round;
  }
  auto echo = asio::co_spawn(rt.io(), echo_reversed(p.sconn), asio::use_future);
  auto back = rt.complete(send_and_read(p.cconn, Bytes(4096, 3), 1 << 20));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  ASSERT_EQ(echo.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(p.cconn.is_closed());
}

TEST_F(QuicTest, DialerRefusesAPeerWithAnotherId) {
  auto server = bind();
  auto client = bind();
  auto other = crypto::random_array<32>();
  auto r = rt.complete(client.connect(other, server.local_addrs(), "test/1"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("peer proved endpoint id"), std::string::npos) << r.error().message;
  EXPECT_EQ(r.error().kind, ErrorKind::Handshake);
}

// The dialer is told at once; the acceptor, whose TLS refused the first
// flight, offers no attempt for it.
TEST_F(QuicTest, NoCommonProtocolFailsTheHandshake) {
  auto server = bind({"a/1", "b/1"});
  auto client = bind();
  auto accepted = asio::co_spawn(rt.io(), accept_one(server), asio::use_future);
  auto r = rt.complete(client.connect(server.id(), server.local_addrs(), "c/1"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Handshake) << r.error().message;
  EXPECT_EQ(detail::Access::impl(server).census().closing, 0u);
  // The acceptor picks from its own list what the dialer offers.
  auto c = rt.complete(client.connect(server.id(), server.local_addrs(), "b/1"));
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->alpn(), "b/1");
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
  auto s = accepted.get();
  ASSERT_TRUE(s.has_value()) << "the first attempt offered: " << s.error().message;
  EXPECT_EQ(s->alpn(), "b/1");
}

TEST_F(QuicTest, DialWithoutAnIpAddressFails) {
  auto client = bind();
  auto r = rt.complete(client.connect(client.id(), {}, "test/1"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "no IP address to dial (relays are not supported)");
  EXPECT_EQ(r.error().kind, ErrorKind::Unreachable);
}

TEST_F(QuicTest, ClosedEndpointYieldsNoIncoming) {
  auto server = bind();
  // Whether the accept is already waiting when the close comes or starts
  // after it, it yields none.
  auto pending = asio::co_spawn(rt.io(), server.accept(), asio::use_future);
  server.close();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(pending.get().has_value());
  EXPECT_TRUE(server.is_closed());
  EXPECT_FALSE(rt.complete(server.accept()).has_value());
}

TEST_F(QuicTest, GarbageDatagramsAreIgnored) {
  auto p = connect();
  asio::ip::udp::socket junk(rt.io(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto target = p.server.local_addrs()[0];
  for (std::size_t len : {0, 1, 5, 40, 1200, 1500}) {
    for (int i = 0; i < 20; ++i) {
      Bytes b(len);
      crypto::random_bytes(b);
      if (len >= 1200 && i % 2) b[0] = 0xc0, b[1] = 0x1a, b[2] = 0x2a, b[3] = 0x3a, b[4] = 0x4a;  // unknown version
      if (len >= 40 && i % 3 == 0) b[0] = 0x40;  // short header
      junk.send_to(asio::buffer(b), target);
    }
  }
  auto echo = asio::co_spawn(rt.io(), echo_reversed(p.sconn), asio::use_future);
  auto back = rt.complete(send_and_read(p.cconn, to_bytes("ok"), 16));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, to_bytes("ko"));
  ASSERT_EQ(echo.wait_for(30s), std::future_status::ready);
}

// Right after connect, before the acceptor may even have finished its side
// of the handshake, a stream finished without a byte reaches the peer as an
// empty stream.
TEST_F(QuicTest, AnEmptyStreamFinishedRightAfterConnectArrives) {
  for (int i = 0; i < 20; ++i) {
    auto server = bind();
    auto client = bind();
    auto read = asio::co_spawn(
        rt.io(),
        [](Endpoint ep) -> asio::awaitable<Result<Bytes>> {
          auto c = co_await accept_one(ep);
          if (!c) co_return std::unexpected(c.error());
          auto bi = co_await c->accept_bi();
          if (!bi) co_return std::unexpected(bi.error());
          co_return co_await bi->recv.read_to_end(16);
        }(server),
        asio::use_future);
    auto finished = rt.complete([](Endpoint ep, Key32 id, std::vector<SocketAddr> addrs) -> asio::awaitable<Result<void>> {
      auto c = co_await ep.connect(id, addrs, "test/1");
      if (!c) co_return std::unexpected(c.error());
      auto bi = co_await c->open_bi();
      if (!bi) co_return std::unexpected(bi.error());
      auto f = co_await bi->send.finish();
      if (!f) co_return f;
      // Keep the stream open until the peer has it all.
      auto rest = co_await bi->recv.read_to_end(0);
      if (!rest) co_return std::unexpected(rest.error());
      co_return Result<void>{};
    }(client, server.id(), server.local_addrs()));
    ASSERT_TRUE(finished.has_value()) << finished.error().message;
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
    auto got = read.get();
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_TRUE(got->empty());
  }
}

// What the peer does with its own half after a write has been taken cannot
// turn that write into a failure; and dropping one's own receive half does
// not stop one's sending.
TEST_F(QuicTest, AWriteThatWasTakenStaysASuccess) {
  auto p = connect();
  for (int i = 0; i < 20; ++i) {
    // The peer reads the message, then drops both halves at once.
    auto reader = asio::co_spawn(
        rt.io(),
        [](Connection c) -> asio::awaitable<Result<Bytes>> {
          auto bi = co_await c.accept_bi();
          if (!bi) co_return std::unexpected(bi.error());
          co_return co_await bi->recv.read_exact(5);
        }(p.sconn),
        asio::use_future);
    auto wrote = rt.complete([](Connection c) -> asio::awaitable<Result<void>> {
      auto bi = co_await c.open_bi();
      if (!bi) co_return std::unexpected(bi.error());
      bi->recv = RecvStream();  // nobody reads the answer: a STOP_SENDING goes out
      co_return co_await bi->send.write_all(to_bytes("hello"));
    }(p.cconn));
    EXPECT_TRUE(wrote.has_value()) << wrote.error().message;
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    auto got = reader.get();
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, to_bytes("hello"));
  }
}

// A receive half released with bytes unread gives them up, whatever became
// of the stream: they count as unread no more, and the peer gets their
// credit back, also when the stream's end had arrived with them. Eight such
// streams are twice the first connection window.
TEST_F(QuicTest, AReleasedReceiveHalfGivesUpItsBytesAndTheirCredit) {
  auto p = connect();
  const Bytes data = patterned(128 << 10);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE("stream " + std::to_string(i));
    auto wrote = rt.complete(write_finished(p.cconn, data));
    ASSERT_TRUE(wrote.has_value()) << wrote.error().message;
    auto bi = rt.complete(p.sconn.accept_bi());
    ASSERT_TRUE(bi.has_value()) << bi.error().message;
    ASSERT_TRUE(testing::eventually("the stream's bytes", [&] { return p.sconn.unread_bytes() == data.size(); }));
    bi = std::unexpected(Error{});  // both halves go unread
    EXPECT_EQ(p.sconn.unread_bytes(), 0u);
  }
}

// A connection whose last handle goes first delivers what was written and
// finished, then closes with code 0; also when packets are lost meanwhile.
// The receiver reads it after the close, from a stream it accepted before the
// close or only after it; once the queued stream is taken, accepting fails.
TEST_F(QuicTest, AReleasedConnectionDeliversWhatWasFinished) {
  for (auto [lossy, accept_first] : {std::pair{false, true}, {true, true}, {false, false}, {true, false}}) {
    SCOPED_TRACE(std::string(lossy ? "lossy" : "lossless") +
                 (accept_first ? ", accepted before the close" : ", accepted after it"));
    auto p = connect();
    Bytes data = patterned(512 << 10);
    auto sink = asio::co_spawn(
        rt.io(),
        [](Connection c, bool accept_first) -> asio::awaitable<std::pair<Result<Bytes>, CloseInfo>> {
          std::optional<Result<BiStream>> bi;
          if (accept_first) bi = co_await c.accept_bi();
          // The end of the connection comes first; what arrived is read after.
          auto info = co_await c.closed();
          if (!accept_first) bi = co_await c.accept_bi();
          if (!*bi) co_return std::pair{Result<Bytes>(std::unexpected(bi->error())), info};
          auto more = co_await c.accept_bi();
          if (more || more.error().kind != ErrorKind::ConnectionLost) {
            co_return std::pair{Result<Bytes>(std::unexpected(Error{"a second stream was accepted"})), info};
          }
          co_return std::pair{co_await (*bi)->recv.read_to_end(8 << 20), info};
        }(p.sconn, accept_first),
        asio::use_future);
    if (lossy) {
      // Data packets are lost, not the closing one: without it the peer
      // would only see the idle timeout.
      detail::Access::impl(p.client).socket(0).inject_faults_for_testing([n = 0](std::size_t len) mutable {
        return len >= 1000 && ++n % 5 == 0 ? detail::UdpSocket::Fault::Lost : detail::UdpSocket::Fault::None;
      });
    }
    auto wrote = rt.complete(write_finished(p.cconn, data));
    ASSERT_TRUE(wrote.has_value()) << wrote.error().message;
    p.cconn = Connection();  // the last handle: the stream's went with the coroutine
    ASSERT_EQ(sink.wait_for(20s), std::future_status::ready);
    auto [got, info] = sink.get();
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_TRUE(*got == data);
    EXPECT_TRUE(info.application);
    EXPECT_EQ(info.code, 0u);
  }
}

// The reader waits before it reads. The writer, held back by flow control
// after the first window, has nothing in flight that the reader must answer
// meanwhile; the reader is alive all the same, and the released connection
// must wait for it.
TEST_F(QuicTest, AReleasedConnectionWaitsForAReaderThatPauses) {
  auto p = connect();
  const Bytes data = patterned(2 << 20);
  auto sink = asio::co_spawn(rt.io(), receive_stream(p.sconn, data.size(), 1500ms), asio::use_future);
  auto wrote = rt.complete(write_finished(p.cconn, data));
  ASSERT_TRUE(wrote.has_value()) << wrote.error().message;
  p.cconn = Connection();  // the last handle: the stream's went with the coroutine
  ASSERT_EQ(sink.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(arrived_whole(sink.get(), data));
}

// A peer that answers nothing any more is given up after a few unanswered
// probes, long before the idle timeout (60 s).
TEST_F(QuicTest, AReleasedConnectionGivesUpOnAPeerThatFellSilent) {
  auto p = connect();
  detail::Access::impl(p.server).socket(0).inject_faults_for_testing(
      [](std::size_t) { return detail::UdpSocket::Fault::Lost; });
  // The connection itself, not the owner behind its handles.
  const std::weak_ptr<ConnectionImpl> released = detail::Access::impl(p.cconn)->weak_from_this();
  auto wrote = rt.complete(write_finished(p.cconn, patterned(256 << 10)));
  ASSERT_TRUE(wrote.has_value()) << wrote.error().message;
  p.cconn = Connection();
  EXPECT_TRUE(testing::eventually("the released connection's end", [&] { return released.expired(); }, 20s));
}

// A write after finish() is the caller's mistake: it says so and takes
// nothing, and the stream still owes the peer what it owed before, also
// after the release. The late write comes while every packet of the
// writer's is lost (the bytes and the FIN went, nothing is acknowledged
// yet), or once all of it was acknowledged.
TEST_F(QuicTest, AWriteAfterFinishSaysSoAndLosesNothing) {
  for (bool unacked : {true, false}) {
    SCOPED_TRACE(unacked ? "the FIN unacknowledged" : "the FIN acknowledged");
    auto p = connect();
    auto lose = std::make_shared<std::atomic<bool>>(unacked);
    detail::Access::impl(p.client).socket(0).inject_faults_for_testing(
        [lose](std::size_t) { return *lose ? detail::UdpSocket::Fault::Lost : detail::UdpSocket::Fault::None; });
    const Bytes data = patterned(8 << 10);
    auto sink = asio::co_spawn(rt.io(), receive_stream(p.sconn, data.size()), asio::use_future);
    auto late = rt.complete([](Connection c, Bytes data) -> asio::awaitable<Result<void>> {
      auto bi = co_await open_finished(std::move(c), std::move(data));
      if (!bi) co_return std::unexpected(bi.error());
      asio::steady_timer t(co_await asio::this_coro::executor, 30ms);
      co_await t.async_wait(asio::use_awaitable);
      co_return co_await bi->send.write_all(to_bytes("x"));
    }(p.cconn, data));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().message, "stream already finished");
    EXPECT_EQ(late.error().kind, ErrorKind::StreamEnded);
    p.cconn = Connection();  // the last handle: the stream's went with the coroutine
    std::this_thread::sleep_for(200ms);
    *lose = false;
    ASSERT_EQ(sink.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(arrived_whole(sink.get(), data));
  }
}

// A dialer whose Initials all go lost sends each probe twice: the datagrams
// after the first come in identical pairs. (How soon they come is the
// benchmark's: bench-nethost_bench --handshake-loss.)
TEST_F(SlowLink, ADialerSendsEachHandshakeProbeTwice) {
  auto server = bind();
  auto client = bind();
  DelayRelay relay(server.local_addrs().at(0), 0ms);
  relay.drop_for(testing::Toward::Server, 60s);
  struct Seen {
    std::mutex mu;
    std::vector<std::vector<std::uint8_t>> dgrams;
  };
  auto seen = std::make_shared<Seen>();
  relay.set_tamper([seen](std::vector<std::uint8_t>& d, std::size_t) {
    std::lock_guard lock(seen->mu);
    seen->dgrams.push_back(d);
  });
  auto dial = asio::co_spawn(rt.io(), client.connect(server.id(), {relay.address()}, "test/1"), asio::use_future);
  ASSERT_TRUE(testing::eventually("two probes", [&] {
    std::lock_guard lock(seen->mu);
    return seen->dgrams.size() >= 5;
  }));
  {
    std::lock_guard lock(seen->mu);
    const auto& d = seen->dgrams;
    EXPECT_NE(d[0], d[1]) << "a probe is a packet of its own";
    EXPECT_EQ(d[1], d[2]);
    EXPECT_EQ(d[3], d[4]);
  }
  client.close();
  ASSERT_EQ(dial.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(dial.get().has_value());
}


// Over a 300 ms round trip, 256 KiB are acknowledged many round trips after
// the release: the linger must go on while acknowledgements keep coming, not
// end at a fixed bound with bytes that write_all and finish reported taken.
TEST_F(SlowLink, AReleasedConnectionDeliversWhatWasFinishedWhileThePeerAcknowledges) {
  auto server = bind();
  auto client = bind();
  DelayRelay relay(server.local_addrs().at(0), 150ms);
  const Bytes data = patterned(256 << 10);
  auto sink = asio::co_spawn(rt.io(), accept_and_receive(server, data.size()), asio::use_future);
  auto conn = rt.complete(client.connect(server.id(), {relay.address()}, "test/1"));
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  auto wrote = rt.complete(write_finished(*conn, data));
  ASSERT_TRUE(wrote.has_value()) << wrote.error().message;
  *conn = Connection();  // the last handle: the stream's went with the coroutine
  ASSERT_EQ(sink.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(arrived_whole(sink.get(), data));
}

// Released connections over links that lose or reorder datagrams: each
// writes and finishes its stream and is released at once. The peer answers
// throughout, so every stream must arrive whole (over the lossy links one of
// the 32 may be cut by a rare run of losses); a cut one ends in an error,
// never in a short clean end. The handshakes finish before the links start
// losing: this is about the release, and a handshake slowed past the idle
// timeout on a busy machine would say nothing of it. The close is not waited
// for: the reader's connection is held open.
TEST_F(SlowLink, ReleasedConnectionsDeliverWhatWasFinishedOverLossyAndQueuedLinks) {
  struct Case {
    const char* name;
    LinkShape shape;  // each link gets a seed of its own
    int links, per_link;
    std::size_t most_cut;
  } cases[] = {
      {"10 % lost each way, 100 ms each way", {{100ms, 0.10}, {100ms, 0.10}}, 8, 4, 1},
      {"a slow queued uplink that small datagrams overtake", {{30ms, 0, 300'000}, {30ms}}, 1, 4, 0},
  };
  const Bytes data = patterned(128 << 10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The idle timeout bounds the linger as a whole: at 10 % lost each way
    // a stream of 128 KiB takes a few seconds, and under a sanitizer on a
    // busy machine some took over 15 s. It also bounds how long a reader
    // whose stream was cut, and whose close was lost for good, waits.
    auto server = bind({"test/1"}, 30s);
    auto client = bind({"test/1"}, 30s);
    std::vector<std::unique_ptr<DelayRelay>> links;
    for (int i = 0; i < c.links; ++i) {
      auto shape = c.shape;
      shape.seed = static_cast<std::uint64_t>(i + 1);
      links.push_back(std::make_unique<DelayRelay>(server.local_addrs().at(0), shape));
      links.back()->set_losing(false);
    }
    const int n = c.links * c.per_link;
    auto sinks = asio::co_spawn(rt.io(), accept_sinks(server, data.size(), n), asio::use_future);
    std::vector<std::future<Result<Connection>>> dials;
    for (const auto& link : links) {
      for (int i = 0; i < c.per_link; ++i) {
        dials.push_back(asio::co_spawn(rt.io(), client.connect(server.id(), {link->address()}, "test/1"),
                                       asio::use_future));
      }
    }
    std::vector<Connection> conns;
    for (auto& d : dials) {
      ASSERT_EQ(d.wait_for(60s), std::future_status::ready);
      auto r = d.get();
      ASSERT_TRUE(r.has_value()) << "dial: " << r.error().message;
      conns.push_back(std::move(*r));
    }
    ASSERT_EQ(sinks.wait_for(60s), std::future_status::ready);
    auto got_sinks = sinks.get();
    ASSERT_EQ(got_sinks.failed, "");
    ASSERT_EQ(got_sinks.received.size(), static_cast<std::size_t>(n));
    for (auto& link : links) link->set_losing(true);
    std::vector<std::future<Result<void>>> writers;
    for (auto& conn : conns) {
      writers.push_back(asio::co_spawn(rt.io(), write_finished(std::move(conn), data), asio::use_future));  // then released
    }
    conns.clear();
    for (auto& w : writers) {
      ASSERT_EQ(w.wait_for(60s), std::future_status::ready);
      auto r = w.get();
      ASSERT_TRUE(r.has_value()) << r.error().message;
    }
    auto cut = cut_streams(got_sinks, data);
    std::string cuts;
    for (const auto& line : cut) cuts += "\n  " + line;
    EXPECT_LE(cut.size(), c.most_cut) << cut.size() << " of " << n << " streams cut:" << cuts;
  }
}

// Path MTU discovery: datagrams grow past 1,200 bytes once a larger probe got
// through, in both roles, and only then: over a path that loses whatever
// exceeds 1,280 bytes the probes are lost and the stream, in datagrams that
// fit, still arrives whole.
TEST_F(SlowLink, DatagramsGrowToWhatThePathCarries) {
  // The bound is on the UDP payload: a 1,500-byte link less IPv4's headers,
  // and a path that carries 1,280 bytes of payload. ngtcp2 probes 1,406,
  // 1,342, 1,232 and 1,444 bytes.
  struct Case {
    const char* name;
    std::size_t mtu;
    std::size_t grows_to;
    std::size_t probes_lost;  // three tries of each probe size above the bound
  } cases[] = {
      {"a path that carries 1,500 bytes", 1472, detail::kLargestProbe, 0},
      {"a path that carries 1,280 bytes", 1280, 1232, 6},
  };
  const Bytes data = patterned(4 << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = bind();
    auto client = bind();
    testing::LinkWay way{1ms};
    way.mtu = c.mtu;
    DelayRelay relay(server.local_addrs().at(0), LinkShape{way, way});
    // Both ends stay open after the stream: the probes go on.
    auto sink = asio::co_spawn(rt.io(), accept_sinks(server, data.size(), 1), asio::use_future);
    auto conn = rt.complete(client.connect(server.id(), {relay.address()}, "test/1"));
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    auto wrote = rt.complete(open_finished(*conn, data));
    ASSERT_TRUE(wrote.has_value()) << wrote.error().message;
    ASSERT_EQ(sink.wait_for(60s), std::future_status::ready);
    auto sinks = sink.get();
    ASSERT_EQ(sinks.received.size(), 1u) << sinks.failed;
    ASSERT_EQ(sinks.received[0].wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(arrived_whole(sinks.received[0].get(), data, false));
    for (auto way : {testing::Toward::Server, testing::Toward::Dialer}) {
      SCOPED_TRACE(way == testing::Toward::Server ? "the dialer's datagrams" : "the acceptor's datagrams");
      EXPECT_TRUE(testing::eventually("the largest probe that fits", [&] {
        return relay.count(way).largest_passed >= c.grows_to;
      }));
      const auto n = relay.count(way);
      EXPECT_LE(n.largest, detail::kLargestProbe);
      EXPECT_EQ(n.largest_passed, c.grows_to) << n.datagrams << " datagrams";
      EXPECT_LE(relay.over_mtu(way), c.probes_lost);
    }
  }
}

// A datagram whose Initial does not decrypt starts nothing: no attempt is
// offered, no handshake slot is held and nothing stays routed under its ids.
// The dialer's first datagram damaged on the way leaves the dialer's resend
// as the one attempt, and a burst of such Initials with fresh ids leaves the
// endpoint serving a clean dial at once.
TEST_F(SlowLink, AnInitialThatDoesNotDecryptStartsNothing) {
  auto server = bind();
  auto client = bind();
  auto& ep = detail::Access::impl(server);
  auto settled = [&] {
    std::promise<EndpointImpl::Census> done;
    ep.after_queued_input([&] { done.set_value(ep.census()); });
    return done.get_future().get();
  };
  asio::ip::udp::socket junk(rt.io(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  for (int i = 0; i < 64; ++i) {
    // A long-header Initial of version 1 with fresh ids, its payload noise.
    Bytes b(1200);
    crypto::random_bytes(b);
    b[0] = 0xc3;
    b[1] = 0, b[2] = 0, b[3] = 0, b[4] = 1;
    b[5] = 16;   // destination id length; the id follows
    b[22] = 8;   // source id length
    b[31] = 0;   // no token
    const std::size_t rest = b.size() - 34;
    b[32] = static_cast<std::uint8_t>(0x40 | (rest >> 8)), b[33] = static_cast<std::uint8_t>(rest);
    junk.send_to(asio::buffer(b), server.local_addrs()[0]);
  }
  auto after_burst = settled();
  EXPECT_EQ(after_burst.incoming, 0u);
  EXPECT_EQ(after_burst.handshaking, 0);
  EXPECT_EQ(after_burst.routed, 0u);
  EXPECT_EQ(after_burst.closing, 0u);

  DelayRelay relay(server.local_addrs().at(0), 1ms);
  relay.set_tamper([](std::vector<std::uint8_t>& d, std::size_t index) {
    if (index == 0 && d.size() > 400) d[400] ^= 0x10;
  });
  auto first = asio::co_spawn(rt.io(), accept_one(server), asio::use_future);
  auto conn = rt.complete(client.connect(server.id(), {relay.address()}, "test/1"));
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  auto accepted = first.get();
  ASSERT_TRUE(accepted.has_value()) << "the first attempt offered: " << accepted.error().message;
  EXPECT_EQ(accepted->remote_id(), client.id());
  EXPECT_GE(relay.count(testing::Toward::Server).datagrams, 2u) << "the damaged datagram was not resent";
  EXPECT_EQ(settled().incoming, 0u);
}

// A close whose datagrams are all lost for 100 ms, on a young lossy link
// (50 ms each way, 30 % lost) whose writer's probe timer has backed off: the
// closer's closing period outlasts the writer's next probes, which it answers
// with the close, so the writer learns the code and reason instead of timing
// out. The losses are drawn at random, so a run may lose every answer: all
// but one must learn. The handshakes finish before the links start losing: a
// slow handshake is not what this is about.
TEST_F(SlowLink, ALostCloseReachesAPeerWhoseProbesBackedOff) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // What is counted is how the peers' probe timers meet the closing period on
  // links of these figures; a sanitizer's slowdown on a busy machine stretches
  // the timers past what the figures mean (3 of 16 missed under TSan at a load
  // of 16). The close's paths run under the sanitizers in the tests above.
  GTEST_SKIP() << "timer figures do not hold under a sanitizer";
#endif
  constexpr int kRuns = 16;
  constexpr auto kIdle = 30s;
  struct Run {
    Endpoint server;
    std::unique_ptr<DelayRelay> link;
    std::future<Result<Connection>> accepted;
    Connection sconn, cconn;
    std::shared_ptr<std::atomic<std::size_t>> read = std::make_shared<std::atomic<std::size_t>>(0);
  };
  auto client = bind({"test/1"}, kIdle);
  std::vector<Run> runs(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    auto& r = runs[i];
    r.server = bind({"test/1"}, kIdle);
    r.link = std::make_unique<DelayRelay>(r.server.local_addrs().at(0),
                                          LinkShape{{50ms, 0.30}, {50ms, 0.30}, static_cast<std::uint64_t>(i + 1)});
    r.link->set_losing(false);
    r.accepted = asio::co_spawn(rt.io(), accept_one(r.server), asio::use_future);
  }
  std::vector<std::future<Result<Connection>>> dials;
  for (auto& r : runs) {
    dials.push_back(asio::co_spawn(rt.io(), client.connect(r.server.id(), {r.link->address()}, "test/1"),
                                   asio::use_future));
  }
  for (int i = 0; i < kRuns; ++i) {
    auto& r = runs[i];
    ASSERT_EQ(dials[i].wait_for(60s), std::future_status::ready);
    auto c = dials[i].get();
    ASSERT_TRUE(c.has_value()) << "dial " << i << ": " << c.error().message;
    r.cconn = *c;
    ASSERT_EQ(r.accepted.wait_for(60s), std::future_status::ready);
    auto s = r.accepted.get();
    ASSERT_TRUE(s.has_value()) << "accept " << i << ": " << s.error().message;
    r.sconn = *s;
    r.link->set_losing(true);
    // The dialer writes without end; the acceptor reads what comes.
    asio::co_spawn(
        rt.io(),
        [](Connection c) -> asio::awaitable<void> {
          auto bi = co_await c.open_bi();
          if (!bi) co_return;
          const Bytes chunk = patterned(16 << 10);
          while (co_await bi->send.write_all(chunk)) {
          }
        }(r.cconn),
        asio::detached);
    asio::co_spawn(
        rt.io(),
        [](Connection c, std::shared_ptr<std::atomic<std::size_t>> read) -> asio::awaitable<void> {
          auto bi = co_await c.accept_bi();
          if (!bi) co_return;
          for (;;) {
            auto ch = co_await bi->recv.read_chunk(64 << 10);
            if (!ch || !*ch) co_return;
            *read += (*ch)->size();
          }
        }(r.sconn, r.read),
        asio::detached);
  }
  // A run of losses may silence a link past the idle timeout (each lost
  // probe doubles the wait for the next), or hold its transfer back: such a
  // link, ended or not under way before the close, is left out.
  auto ended = [](const Run& r) { return r.sconn.is_closed() || r.cconn.is_closed(); };
  auto under_way = [](const Run& r) { return *r.read >= (32u << 10); };
  (void)testing::eventually("every transfer under way", [&] {
    return std::all_of(runs.begin(), runs.end(), [&](const Run& r) { return under_way(r) || ended(r); });
  }, 60s);
  std::string reads;
  for (auto& r : runs) reads += " " + std::to_string(*r.read);
  std::vector<std::optional<std::future<CloseInfo>>> learned;
  std::string left_out;
  for (int i = 0; i < kRuns; ++i) {
    auto& r = runs[i];
    if (ended(r) || !under_way(r)) {
      learned.emplace_back();
      left_out += " " + std::to_string(i);
      continue;
    }
    learned.push_back(asio::co_spawn(rt.io(), r.cconn.closed(), asio::use_future));
    r.link->drop_for(testing::Toward::Dialer, 100ms);
    r.sconn.close(7, "bye");
  }
  int told = 0, closed = 0;
  std::string missed;
  for (int i = 0; i < kRuns; ++i) {
    if (!learned[i]) continue;
    ++closed;
    ASSERT_EQ(learned[i]->wait_for(kIdle + 10s), std::future_status::ready);
    auto info = learned[i]->get();
    if (info.application && info.code == 7 && info.reason == "bye") {
      ++told;
    } else {
      missed += "\n  run " + std::to_string(i) + ": " + info.reason;
    }
  }
  EXPECT_GE(closed, kRuns - 2) << "ended or not under way before the close:" << left_out << "; read:" << reads;
  EXPECT_GE(told, closed - 1) << told << " of " << closed << " learned the close:" << missed;
}

// Many dials at once through one lossy link, each writing its stream and
// released at once: every handshake completes on both sides. A client's
// Finished may be lost while its stream bytes go out, which the server cannot
// acknowledge before it has that Finished; the client must still be able to
// send it again (it could not once those bytes filled the congestion window,
// and the server's accept then failed at the idle timeout). A rare run of
// losses may still cut one stream.
TEST_F(SlowLink, EveryHandshakeOfManyDialsAtOnceCompletesOnBothSides) {
  constexpr int n = 200;
  // The idle timeout bounds each linger, which under a sanitizer on a busy
  // machine must outlast 200 handshakes and transfers on two workers.
  auto server = bind({"test/1"}, 30s);
  auto client = bind({"test/1"}, 30s);
  DelayRelay relay(server.local_addrs().at(0), LinkShape{{100ms, 0.02}, {100ms, 0.02}, 33});
  const Bytes data = patterned(32 << 10);
  auto sinks = asio::co_spawn(rt.io(), accept_sinks(server, data.size(), n), asio::use_future);
  std::vector<std::future<Result<Connection>>> dials;
  for (int i = 0; i < n; ++i) {
    dials.push_back(
        asio::co_spawn(rt.io(), client.connect(server.id(), {relay.address()}, "test/1"), asio::use_future));
  }
  std::vector<std::future<Result<void>>> writers;
  for (auto& d : dials) {
    ASSERT_EQ(d.wait_for(60s), std::future_status::ready);
    auto r = d.get();
    ASSERT_TRUE(r.has_value()) << "dial: " << r.error().message;
    writers.push_back(asio::co_spawn(rt.io(), write_finished(std::move(*r), data), asio::use_future));  // then released
  }
  for (auto& w : writers) {
    ASSERT_EQ(w.wait_for(60s), std::future_status::ready);
    auto r = w.get();
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
  ASSERT_EQ(sinks.wait_for(120s), std::future_status::ready);
  auto got_sinks = sinks.get();
  ASSERT_EQ(got_sinks.failed, "");
  EXPECT_LE(cut_streams(got_sinks, data).size(), 1u);
}

// A dial tries the next address when the first one swallows its packets.
TEST_F(QuicTest, ADialGetsPastAnAddressThatNeverAnswers) {
  auto server = bind();
  auto client = bind();
  asio::ip::udp::socket silent(rt.io(), SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
  auto accepted = asio::co_spawn(rt.io(), accept_one(server), asio::use_future);
  std::vector<SocketAddr> addrs{silent.local_endpoint()};
  for (auto& a : server.local_addrs()) addrs.push_back(a);
  auto c = rt.complete(client.connect(server.id(), addrs, "test/1"));
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_NE(c->paths().at(0).remote, silent.local_endpoint());
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(accepted.get().has_value());
}

// Packets the socket cannot take wait for it without loss or reordering of
// the stream, and nothing blocks a thread meanwhile.
TEST_F(QuicTest, SendsThatFindTheSocketFullGoOutLater) {
  auto p = connect();
  std::atomic<int> refused{0};
  auto& sock = detail::Access::impl(p.client).socket(0);
  sock.inject_faults_for_testing([&, n = 0](std::size_t) mutable {
    if (++n % 3 != 0) return detail::UdpSocket::Fault::None;
    ++refused;
    return detail::UdpSocket::Fault::Full;
  });
  Bytes big = patterned(4 << 20);
  auto sink = asio::co_spawn(
      rt.io(),
      [](Connection c) -> asio::awaitable<Result<Bytes>> {
        auto bi = co_await c.accept_bi();
        if (!bi) co_return std::unexpected(bi.error());
        co_return co_await bi->recv.read_to_end(8 << 20);
      }(p.sconn),
      asio::use_future);
  auto sent = rt.complete(send_and_read(p.cconn, big, 16));
  ASSERT_EQ(sink.wait_for(30s), std::future_status::ready);
  sock.inject_faults_for_testing(nullptr);
  auto got = sink.get();
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_TRUE(*got == big);
  EXPECT_GT(refused.load(), 0);
  (void)sent;
}

// A peer's streams are accepted in the order of their ids, also when a later
// one's bytes arrive first: the earlier ones come as opened, their bytes (or
// only their end) to follow, and what is written to them before goes once
// they have arrived.
TEST_F(QuicTest, StreamsAreAcceptedInTheOrderOfTheirIds) {
  auto p = connect();
  auto lose = std::make_shared<std::atomic<bool>>(false);
  detail::Access::impl(p.client).socket(0).inject_faults_for_testing(
      [lose](std::size_t) { return *lose ? detail::UdpSocket::Fault::Lost : detail::UdpSocket::Fault::None; });
  auto acceptor = asio::co_spawn(
      rt.io(),
      [](Connection c) -> asio::awaitable<std::vector<std::string>> {
        std::vector<BiStream> taken;
        for (int i = 0; i < 3; ++i) {
          auto bi = co_await c.accept_bi();
          if (!bi) break;
          // Answered at once: the stream's own bytes may not be here yet.
          (void)co_await bi->send.write_all(to_bytes(std::to_string(i)));
          (void)co_await bi->send.finish();
          taken.push_back(std::move(*bi));
        }
        std::vector<std::string> got;
        for (auto& bi : taken) {
          auto r = co_await bi.recv.read_to_end(64);
          got.push_back(r ? std::string(r->begin(), r->end()) : "error: " + r.error().message);
        }
        co_return got;
      }(p.sconn),
      asio::use_future);
  auto answers = rt.complete([](Connection c, std::shared_ptr<std::atomic<bool>> lose)
                                 -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    // The first two streams' packets are lost, until the third one is sent.
    *lose = true;
    auto first = co_await open_finished(c, to_bytes("first"));
    auto second = co_await open_finished(c, to_bytes(""));
    asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
    co_await t.async_wait(asio::use_awaitable);
    *lose = false;
    auto third = co_await open_finished(c, to_bytes("third"));
    for (auto* s : {&first, &second, &third}) {
      if (!*s) {
        out.push_back("error: " + s->error().message);
        continue;
      }
      auto r = co_await (*s)->recv.read_to_end(16);
      out.push_back(r ? std::string(r->begin(), r->end()) : "error: " + r.error().message);
    }
    co_return out;
  }(p.cconn, lose));
  EXPECT_EQ(answers, (std::vector<std::string>{"0", "1", "2"}));
  ASSERT_EQ(acceptor.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(acceptor.get(), (std::vector<std::string>{"first", "", "third"}));
}

// Once the connection has closed, no stream can arrive any more: a stream
// queued past a lower id the peer opened but never sent on comes next, with
// its bytes, and no empty stream for that id comes before it.
TEST_F(QuicTest, AfterTheCloseAQueuedStreamIsAcceptedPastAGap) {
  auto p = connect();
  auto opened = rt.complete([](Connection c) -> asio::awaitable<Result<std::pair<BiStream, BiStream>>> {
    auto unsent = co_await c.open_bi();  // nothing of it ever goes out
    if (!unsent) co_return std::unexpected(unsent.error());
    auto sent = co_await open_finished(c, to_bytes("queued"));
    if (!sent) co_return std::unexpected(sent.error());
    co_return std::pair{std::move(*unsent), std::move(*sent)};
  }(p.cconn));
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  ASSERT_TRUE(testing::eventually("the second stream's bytes", [&] { return p.sconn.unread_bytes() == 6; }));
  p.cconn.close(7, "done");
  (void)rt.complete(p.sconn.closed());
  EXPECT_EQ(p.sconn.unread_bytes(), 6u) << "a queued stream's bytes count until they are read";
  auto got = rt.complete([](Connection c) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int i = 0; i < 2; ++i) {
      auto bi = co_await c.accept_bi();
      if (!bi) {
        out.push_back("error: " + bi.error().message);
        break;
      }
      auto r = co_await bi->recv.read_to_end(64);
      out.push_back(std::to_string(bi->recv.id()) + ": " + (r ? std::string(r->begin(), r->end()) : r.error().message));
    }
    co_return out;
  }(p.sconn));
  EXPECT_EQ(got, (std::vector<std::string>{"4: queued", "error: connection lost: closed by peer with code 7 (done)"}));
  EXPECT_EQ(p.sconn.unread_bytes(), 0u);
}

// Streams a peer opens and abandons at once still count until they are
// accepted: the peer cannot make the layer queue an unbounded number.
TEST_F(QuicTest, StreamsNobodyAcceptsHoldThePeerAtTheStreamLimit) {
  auto p = connect();
  auto opened = rt.complete([](Connection c) -> asio::awaitable<int> {
    int n = 0;
    for (; n < 128; ++n) {
      auto bi = co_await c.open_bi();
      if (!bi) co_return n;
      if (!co_await bi->send.write_all(to_bytes("x"))) co_return n;
      (void)co_await bi->send.finish();
    }  // both halves dropped: the peer is asked to stop, and its side closes
    co_return n;
  }(p.cconn));
  ASSERT_EQ(opened, 128);
  // One more waits for credit...
  auto more = rt.complete([](Connection c) -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
    auto r = co_await (c.open_bi() || t.async_wait(asio::use_awaitable));
    co_return r.index() == 0;
  }(p.cconn));
  EXPECT_FALSE(more) << "a 129th stream opened while none was accepted";
  // ...which the acceptor gives by taking one.
  auto taken = rt.complete(p.sconn.accept_bi());
  ASSERT_TRUE(taken.has_value()) << taken.error().message;
  auto next = rt.complete(p.cconn.open_bi());
  EXPECT_TRUE(next.has_value());
}

TEST_F(QuicTest, BindFailureNamesTheAddress) {
  auto first = bind();
  auto taken = first.local_addrs()[0];
  auto cfg = config({"test/1"});
  cfg.bind_addrs = {taken};
  auto r = Endpoint::bind(rt.io().get_executor(), cfg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message.rfind("failed to bind 127.0.0.1:" + std::to_string(taken.port()) + ": ", 0), 0u)
      << r.error().message;
  EXPECT_EQ(r.error().kind, ErrorKind::Bind);
}

}  // namespace
}  // namespace vyr::quic
