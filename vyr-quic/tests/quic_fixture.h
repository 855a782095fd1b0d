// What the QUIC tests share: endpoints on loopback with their runtime, a
// connected pair, and the stream writers and readers the cases are made of.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "vyr/base/crypto.h"
#include "vyr/quic/quic.h"
#include "vyr/testing/relay.h"
#include "vyr/testing/runtime.h"

namespace vyr::quic {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::DelayRelay;
using testing::LinkShape;

inline EndpointConfig config(std::vector<std::string> alpns) {
  EndpointConfig c;
  c.secret_key = crypto::random_array<32>();
  c.alpns = std::move(alpns);
  c.bind_addrs = {SocketAddr(asio::ip::make_address("127.0.0.1"), 0),
                  SocketAddr(asio::ip::make_address("::1"), 0)};
  return c;
}

struct Pair {
  Endpoint server, client;
  Connection sconn, cconn;
};

inline asio::awaitable<Result<Connection>> accept_one(Endpoint ep) {
  auto in = co_await ep.accept();
  if (!in) co_return std::unexpected(Error{"endpoint closed"});
  co_return co_await in->accept();
}

// `client` dials `server` at `addrs` and `server` accepts the connection;
// nullopt, with the failure recorded, when either side failed.
inline std::optional<Pair> dial_pair(testing::TestRuntime& rt, Endpoint server, Endpoint client,
                                     std::vector<SocketAddr> addrs, const std::string& alpn = "test/1") {
  auto server_side = asio::co_spawn(rt.io(), accept_one(server), asio::use_future);
  auto c = rt.complete(client.connect(server.id(), std::move(addrs), alpn));
  EXPECT_TRUE(c.has_value()) << c.error().message;
  if (server_side.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the server accepted nothing within 10 s";
    return std::nullopt;
  }
  auto s = server_side.get();
  EXPECT_TRUE(s.has_value()) << s.error().message;
  if (!c || !s) return std::nullopt;
  return Pair{server, client, *s, *c};
}

class QuicTest : public ::testing::Test {
 protected:
  Endpoint bind(std::vector<std::string> alpns = {"test/1"},
                std::chrono::milliseconds idle_timeout = EndpointConfig{}.max_idle_timeout) {
    auto cfg = config(std::move(alpns));
    cfg.max_idle_timeout = idle_timeout;
    auto ep = Endpoint::bind(rt.io().get_executor(), std::move(cfg));
    EXPECT_TRUE(ep.has_value()) << ep.error().message;
    return *ep;
  }

  // A connected pair on loopback.
  Pair connect(std::string alpn = "test/1",
               std::chrono::milliseconds idle_timeout = EndpointConfig{}.max_idle_timeout) {
    auto server = bind({"test/1"}, idle_timeout);
    auto client = bind({"test/1"}, idle_timeout);
    return dial_pair(rt, server, client, server.local_addrs(), alpn).value_or(Pair{server, client, {}, {}});
  }

  testing::TestRuntime rt;  // two workers, like the net host's runtime
};

inline asio::awaitable<Result<Bytes>> echo_reversed(Connection conn) {
  auto bi = co_await conn.accept_bi();
  if (!bi) co_return std::unexpected(bi.error());
  auto data = co_await bi->recv.read_to_end(1 << 20);
  if (!data) co_return std::unexpected(data.error());
  Bytes rev(data->rbegin(), data->rend());
  if (auto w = co_await bi->send.write_all(rev); !w) co_return std::unexpected(w.error());
  if (auto f = co_await bi->send.finish(); !f) co_return std::unexpected(f.error());
  co_return *data;
}

inline asio::awaitable<Result<Bytes>> send_and_read(Connection conn, Bytes payload, std::size_t limit) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return std::unexpected(bi.error());
  if (auto w = co_await bi->send.write_all(payload); !w) co_return std::unexpected(w.error());
  if (auto f = co_await bi->send.finish(); !f) co_return std::unexpected(f.error());
  co_return co_await bi->recv.read_to_end(limit);
}

inline asio::awaitable<Result<void>> open_and_write(Connection conn, Bytes payload) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return std::unexpected(bi.error());
  co_return co_await bi->send.write_all(payload);
}

// Opens a stream, sends `payload` (nothing when empty) and finishes it.
inline asio::awaitable<Result<BiStream>> open_finished(Connection conn, Bytes payload) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return bi;
  if (!payload.empty()) {
    if (auto w = co_await bi->send.write_all(payload); !w) co_return std::unexpected(w.error());
  }
  if (auto f = co_await bi->send.finish(); !f) co_return std::unexpected(f.error());
  co_return bi;
}

// The same, its handles going when this ends.
inline asio::awaitable<Result<void>> write_finished(Connection conn, Bytes payload) {
  auto bi = co_await open_finished(std::move(conn), std::move(payload));
  if (!bi) co_return std::unexpected(bi.error());
  co_return Result<void>{};
}

// Bytes whose every misplaced or missing stretch shows.
inline Bytes patterned(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
  return b;
}

// What a receiver got of a connection's first stream, and how the
// connection ended.
struct Received {
  Bytes data;
  std::string error;
  CloseInfo info;
};

// Accepts the connection's first stream, waits `pause`, then reads it in
// chunks, so that a failure still tells how much arrived; then waits for the
// connection's end unless told not to (a lost close is only learned at the
// idle timeout).
inline asio::awaitable<Received> receive_stream(Connection c, std::size_t limit,
                                         std::chrono::milliseconds pause = std::chrono::milliseconds(0),
                                         bool await_close = true) {
  Received r;
  auto bi = co_await c.accept_bi();
  if (!bi) r.error = "accept_bi: " + bi.error().message;
  if (pause.count() > 0) {
    asio::steady_timer t(co_await asio::this_coro::executor, pause);
    co_await t.async_wait(asio::use_awaitable);
  }
  while (bi && r.data.size() <= limit) {
    auto ch = co_await bi->recv.read_chunk(64 << 10);
    if (!ch) r.error = ch.error().message;
    if (!ch || !*ch) break;
    r.data.insert(r.data.end(), (*ch)->begin(), (*ch)->end());
  }
  if (await_close) r.info = co_await c.closed();
  co_return r;
}

// The same for the next connection `ep` accepts.
inline asio::awaitable<Received> accept_and_receive(Endpoint ep, std::size_t limit, bool await_close = true) {
  auto c = co_await accept_one(ep);
  if (!c) co_return Received{{}, "accept: " + c.error().message, {}};
  co_return co_await receive_stream(*c, limit, std::chrono::milliseconds(0), await_close);
}

// All of `sent` arrived and the stream ended cleanly, and (unless the close
// was not waited for) the connection closed with code 0, a released one's.
inline ::testing::AssertionResult arrived_whole(const Received& got, const Bytes& sent, bool closed = true) {
  if (!got.error.empty() || got.data != sent) {
    return ::testing::AssertionFailure() << got.data.size() << " of " << sent.size() << " bytes, then "
                                         << (got.error.empty() ? "the end" : got.error);
  }
  if (closed && (!got.info.application || got.info.code != 0)) {
    return ::testing::AssertionFailure() << "closed with " << (got.info.application ? "code " : "transport code ")
                                         << got.info.code << " (" << got.info.reason << ")";
  }
  return ::testing::AssertionSuccess();
}

// Links slower than loopback, through a DelayRelay, on QuicTest's runtime.
using SlowLink = QuicTest;

// The receiving side of released connections: the first `n` connections
// accepted, each held open (a released one would close at once, and its peer
// would rightly give up on it) and its first stream read without waiting for
// the close.
struct Sinks {
  std::vector<Connection> held;
  std::vector<std::future<Received>> received;
  std::string failed;  // why an accept failed
};

inline asio::awaitable<Sinks> accept_sinks(Endpoint ep, std::size_t limit, int n) {
  Sinks out;
  for (int i = 0; i < n; ++i) {
    auto c = co_await accept_one(ep);
    if (!c) {
      out.failed = "accept " + std::to_string(i) + ": " + c.error().message;
      break;
    }
    out.held.push_back(*c);
    out.received.push_back(asio::co_spawn(co_await asio::this_coro::executor,
                                          receive_stream(*c, limit, std::chrono::milliseconds(0), false),
                                          asio::use_future));
  }
  co_return out;
}

// The sinks' streams that did not arrive whole, each of which must have
// ended in an error, never in a short clean end.
inline std::vector<std::string> cut_streams(Sinks& sinks, const Bytes& sent) {
  std::vector<std::string> cut;
  for (std::size_t i = 0; i < sinks.received.size(); ++i) {
    if (sinks.received[i].wait_for(60s) != std::future_status::ready) {
      cut.push_back("stream " + std::to_string(i) + ": still reading");
      ADD_FAILURE() << cut.back();
      continue;
    }
    auto got = sinks.received[i].get();
    if (auto whole = arrived_whole(got, sent, false); !whole) {
      cut.push_back("stream " + std::to_string(i) + ": " + whole.message());
      EXPECT_FALSE(got.error.empty()) << cut.back() << ": ended cleanly, short";
    }
  }
  return cut;
}

}  // namespace vyr::quic
