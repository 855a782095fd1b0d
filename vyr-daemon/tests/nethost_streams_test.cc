// Peer-opened streams on admitted connections, over real loopback QUIC.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "host_fixture.h"
#include "vyr/daemon/nethost.h"

namespace vyr::nethost {
namespace {

using namespace std::chrono_literals;

using test_hosts::start_host;

// Bulk streams may take a while under sanitizers: allow 10 s.
template <class F>
bool eventually(F pred) {
  return test_hosts::eventually(pred, 2000);
}

// Drives the dialing side's stream operations from the test thread.
template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  // Completions arrive from the hosts' threads: an idle loop must keep waiting.
  auto work = asio::make_work_guard(io);
  auto f = asio::co_spawn(io, std::move(op), asio::use_future);
  for (int i = 0; i < 2000 && f.wait_for(0s) != std::future_status::ready; ++i) io.run_for(10ms);
  EXPECT_EQ(f.wait_for(0s), std::future_status::ready) << "stream operation did not finish";
  return f.get();
}

quic::Connection dialed(NetHost& from, NetHost& to) {
  auto r = from.dial(to.endpoint_addr());
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return from.shared()->connections.with([&](ConnMap& m) { return m.at(r->first).connection; });
}

// Opens a stream, sends data (nothing when empty) and finishes it.
asio::awaitable<bool> send_stream(quic::Connection conn, Bytes data) {
  auto s = co_await conn.open_bi();
  if (!s) co_return false;
  if (!data.empty() && !co_await s->send.write_all(data)) co_return false;
  co_return (co_await s->send.finish()).has_value();
}

std::shared_ptr<StreamEntry> entry(const NetHost& h, std::uint64_t id) {
  return h.shared()->streams.with([&](StreamMap& m) -> std::shared_ptr<StreamEntry> {
    auto it = m.find(id);
    return it == m.end() ? nullptr : it->second;
  });
}

std::size_t stream_count(const NetHost& h) {
  return h.shared()->streams.with([](StreamMap& m) { return m.size(); });
}

bool ended(const NetHost& h, std::uint64_t id) {
  return eventually([&] {
    auto e = entry(h, id);
    return e && e->buffer->with([](StreamBuffer& b) { return b.eof; });
  });
}

TEST(NetHostStreams, PeerStreamIsBufferedInOrderUpToItsEnd) {
  auto a = start_host();
  auto b = start_host();
  auto conn = dialed(*a, *b);
  Bytes data(3 * 1024 * 1024 + 17);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  ASSERT_TRUE(run(send_stream(conn, data)));
  ASSERT_TRUE(ended(*b, 1));
  auto e = entry(*b, 1);
  EXPECT_EQ(e->peer_hex, a->public_key().to_hex());
  EXPECT_EQ(e->conn_id, 1u);
  EXPECT_FALSE(e->locally_opened);
  e->buffer->with([&](StreamBuffer& buf) {
    Bytes got;
    std::uint64_t seq = 0;
    for (const auto& c : buf.chunks) {
      EXPECT_EQ(c.seq, seq++);
      EXPECT_LE(c.data.size(), kMaxStreamChunk);
      got.insert(got.end(), c.data.begin(), c.data.end());
    }
    EXPECT_EQ(buf.next_seq, seq);
    EXPECT_TRUE(got == data);
  });

  // A stream that ends at once.
  ASSERT_TRUE(run(send_stream(conn, {})));
  ASSERT_TRUE(ended(*b, 2));
  entry(*b, 2)->buffer->with([](StreamBuffer& buf) {
    EXPECT_EQ(buf.next_seq, 0u);
    EXPECT_TRUE(buf.chunks.empty());
  });
  // The opening side registers nothing.
  EXPECT_EQ(stream_count(*a), 0u);
}

TEST(NetHostStreams, ALostConnectionEndsItsStreamsLikeAnEnd) {
  auto a = start_host();
  auto b = start_host();
  auto conn = dialed(*a, *b);
  auto send = run([](quic::Connection c) -> asio::awaitable<std::optional<quic::SendStream>> {
    auto s = co_await c.open_bi();
    if (!s || !co_await s->send.write_all(to_bytes("abc"))) co_return std::nullopt;
    co_return std::move(s->send);
  }(conn));
  ASSERT_TRUE(send.has_value());
  ASSERT_TRUE(eventually([&] {
    auto e = entry(*b, 1);
    return e && e->buffer->with([](StreamBuffer& buf) { return buf.next_seq == 1; });
  }));
  conn.close(7, "gone");
  ASSERT_TRUE(ended(*b, 1));
  entry(*b, 1)->buffer->with([](StreamBuffer& buf) { EXPECT_EQ(buf.next_seq, 1u); });
}

TEST(NetHostStreams, IdsCountAcrossEveryConnectionOfAHost) {
  auto a = start_host();
  auto c = start_host();
  auto b = start_host();
  auto a1 = dialed(*a, *b);
  auto c1 = dialed(*c, *b);
  auto a2 = dialed(*a, *b);
  const quic::Connection order[] = {a1, c1, a2, a1};
  for (std::size_t i = 0; i < std::size(order); ++i) {
    ASSERT_TRUE(run(send_stream(order[i], to_bytes("x"))));
    ASSERT_TRUE(ended(*b, i + 1));
  }
  EXPECT_EQ(stream_count(*b), 4u);
  EXPECT_EQ(entry(*b, 1)->conn_id, entry(*b, 4)->conn_id);
  EXPECT_NE(entry(*b, 1)->conn_id, entry(*b, 3)->conn_id);
  EXPECT_EQ(entry(*b, 2)->peer_hex, c->public_key().to_hex());
  EXPECT_EQ(entry(*b, 3)->peer_hex, a->public_key().to_hex());
}

SubnetProvider provider_of(std::vector<SubnetSeed> seeds) {
  return std::make_shared<const std::function<std::vector<SubnetSeed>()>>([seeds] { return seeds; });
}

TEST(NetHostStreams, TheExchangeStreamIsNeverRegistered) {
  Bytes seed(20, 0x42);
  auto a = start_host(provider_of({SubnetSeed{"home", seed, std::nullopt, 2}}));
  auto b = start_host(provider_of({SubnetSeed{"home", seed, std::nullopt, 2}}));
  auto conn = dialed(*a, *b);
  ASSERT_TRUE(run(send_stream(conn, to_bytes("after the exchange"))));
  ASSERT_TRUE(ended(*b, 1));
  EXPECT_EQ(stream_count(*b), 1u);
  EXPECT_EQ(stream_count(*a), 0u);
  entry(*b, 1)->buffer->with([](StreamBuffer& buf) { EXPECT_EQ(buf.next_seq, 1u); });
}

}  // namespace
}  // namespace vyr::nethost
