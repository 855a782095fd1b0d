// Peer-opened streams on admitted connections, over real loopback QUIC.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "vyr/daemon/nethost.h"
#include "vyr/testing/hosts.h"
#include "vyr/testing/runtime.h"

namespace vyr::nethost {
namespace {

using namespace std::chrono_literals;

using vyr::testing::start_host;
using Access = nethost::HostAccess;
using vyr::testing::TestRuntime;

using vyr::testing::eventually;

// Drives the dialing side's stream operations. Declared after the hosts, so
// that its tasks (and the handles they hold) go before the hosts do.
struct Client {
  TestRuntime rt;

  template <class T>
  T run(asio::awaitable<T> op) {
    auto r = rt.run(std::move(op), 60s);
    EXPECT_TRUE(r.has_value()) << "stream operation did not finish";
    return r ? std::move(*r) : T{};
  }
  template <class T>
  std::future<T> spawn(asio::awaitable<T> op) {
    return asio::co_spawn(rt.executor(), std::move(op), asio::use_future);
  }
  // What a spawned operation gave, waited for as long as run() waits.
  template <class T>
  T result(std::future<T>& f) {
    const bool ready = f.wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(ready) << "stream operation did not finish";
    return ready ? f.get() : T{};
  }
};

quic::Connection dialed(NetHost& from, NetHost& to) {
  auto r = from.dial(to.endpoint_addr());
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return Access::connection(from, r->first);
}

// Opens a stream, sends data (nothing when empty) and finishes it.
asio::awaitable<bool> send_stream(quic::Connection conn, Bytes data) {
  auto s = co_await conn.open_bi();
  if (!s) co_return false;
  if (!data.empty() && !co_await s->send.write_all(data)) co_return false;
  co_return (co_await s->send.finish()).has_value();
}

// Sends each stream's data and its end, one stream after the other, and
// hands the streams back, so that their receive halves stay open until the
// test lets them go. Whether each end arrived is for the host's side to say.
asio::awaitable<std::vector<quic::BiStream>> send_and_hold(quic::Connection conn, std::vector<Bytes> streams) {
  std::vector<quic::BiStream> held;
  for (const auto& data : streams) {
    auto s = co_await conn.open_bi();
    if (!s || !co_await s->send.write_all(data)) break;
    (void)co_await s->send.finish();
    held.push_back(std::move(*s));
  }
  co_return held;
}

Bytes pattern(std::size_t n, std::uint8_t salt) {
  Bytes data(n);
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 251 + salt);
  return data;
}

std::shared_ptr<StreamEntry> entry(const NetHost& h, std::uint64_t id) { return Access::shared(h)->streams.find(id); }

std::size_t stream_count(const NetHost& h) { return Access::shared(h)->streams.size(); }

bool has_ended(const NetHost& h, std::uint64_t id) {
  auto e = entry(h, id);
  return e && e->buffer->with([](StreamBuffer& b) { return b.eof; });
}

::testing::AssertionResult ended(const NetHost& h, std::uint64_t id) {
  return eventually("the end of stream " + std::to_string(id), [&] { return has_ended(h, id); });
}

std::size_t buffered_bytes(const NetHost& h) { return Access::shared(h)->streams.budget().bytes(); }
std::size_t parked_readers(const NetHost& h) { return Access::shared(h)->streams.budget().parked().first; }
std::size_t parked_acceptors(const NetHost& h) { return Access::shared(h)->streams.budget().parked().second; }

// What the host's buffers hold, counted from the chunks themselves.
std::size_t held_in_buffers(const NetHost& h) {
  return Access::shared(h)->streams.with([](StreamMap& m) {
    std::size_t n = 0;
    for (auto& [id, e] : m)
      n += e->buffer->with([](StreamBuffer& b) {
        std::size_t bytes = 0;
        for (const auto& c : b.chunks) bytes += c.data.size();
        return bytes;
      });
    return n;
  });
}

std::unique_ptr<NetHost> start_limited(StreamLimits limits) {
  return start_host({}, identity::NodeIdentity::generate(), limits);
}

constexpr std::size_t kMostPastTheBudget = kChunkWorth;

TEST(NetHostStreams, PeerStreamIsBufferedInOrderUpToItsEnd) {
  auto a = start_host();
  auto b = start_host();
  Client client;
  auto conn = dialed(*a, *b);
  const Bytes data = pattern(3 * 1024 * 1024 + 17, 0);
  ASSERT_TRUE(client.run(send_stream(conn, data)));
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
  ASSERT_TRUE(client.run(send_stream(conn, {})));
  ASSERT_TRUE(ended(*b, 2));
  entry(*b, 2)->buffer->with([](StreamBuffer& buf) {
    EXPECT_EQ(buf.next_seq, 0u);
    EXPECT_TRUE(buf.chunks.empty());
  });
  // The opening side registers nothing.
  EXPECT_EQ(stream_count(*a), 0u);
}

TEST(NetHostStreams, ALostConnectionEndsItsStreamsLikeAnEndAndTheyLeave) {
  auto a = start_host();
  auto b = start_limited(StreamLimits{256 * 1024, 1 << 20, 8});
  Client client;
  auto conn = dialed(*a, *b);
  auto send = client.run([](quic::Connection c) -> asio::awaitable<std::optional<quic::SendStream>> {
    auto s = co_await c.open_bi();
    if (!s || !co_await s->send.write_all(to_bytes("abc"))) co_return std::nullopt;
    co_return std::move(s->send);
  }(conn));
  ASSERT_TRUE(send.has_value());
  // An ended stream nobody took anything from, and one the budget stopped.
  ASSERT_TRUE(client.run(send_stream(conn, to_bytes("done"))));
  auto bulk = client.spawn(send_stream(conn, pattern(4 << 20, 1)));
  ASSERT_TRUE(eventually([&] {
    auto e = entry(*b, 1);
    return e && e->buffer->with([](StreamBuffer& buf) { return buf.next_seq == 1; }) && has_ended(*b, 2) &&
           parked_readers(*b) == 1;
  }));
  auto open = entry(*b, 1);
  EXPECT_GE(buffered_bytes(*b), 256u * 1024);

  conn.close(7, "gone");
  ASSERT_TRUE(eventually([&] { return open->buffer->with([](StreamBuffer& buf) { return buf.eof; }); }));
  open->buffer->with([](StreamBuffer& buf) { EXPECT_EQ(buf.next_seq, 1u); });
  // The peer is gone: so is everything its streams held.
  ASSERT_TRUE(eventually([&] { return stream_count(*b) == 0 && buffered_bytes(*b) == 0; }));
  EXPECT_FALSE(client.result(bulk));
}

// What a consumer gets by taking every stream of the host to its end, in
// the order of the streams' ids.
std::vector<Bytes> take_to_the_end(NetHost& h, std::size_t streams, std::size_t bound_bytes,
                                   std::size_t bound_streams) {
  std::vector<Bytes> got(streams);
  std::size_t done = 0;
  std::vector<bool> ended(streams);
  EXPECT_TRUE(eventually([&] {
    EXPECT_LE(buffered_bytes(h), bound_bytes);
    EXPECT_LE(stream_count(h), bound_streams);
    for (std::uint64_t id = 1; id <= streams; ++id) {
      if (ended[id - 1]) continue;
      auto t = h.take_stream(id);
      if (!t) continue;
      for (auto& c : t->chunks) got[id - 1].insert(got[id - 1].end(), c.data.begin(), c.data.end());
      if (t->ended) {
        ended[id - 1] = true;
        ++done;
      }
    }
    return done == streams;
  }));
  return got;
}

// One peer, several streams far larger than the host may hold for it, and
// nothing taking chunks until the host has stopped reading. The streams fit
// the QUIC flow-control windows, so each reaches the host and each reader
// finds data to read until the budget stops it.
TEST(NetHostStreams, TheBudgetsHoldAPeerBackUntilItsChunksAreTaken) {
  constexpr std::size_t kStreams = 6;
  const StreamLimits limits{64 * 1024, 128 * 1024, 8};
  auto a = start_host();
  auto b = start_limited(limits);
  Client client;
  auto conn = dialed(*a, *b);
  std::vector<Bytes> sent;
  std::vector<std::future<std::vector<quic::BiStream>>> sends;
  for (std::size_t i = 0; i < kStreams; ++i) {
    sent.push_back(pattern(80 * 1024, static_cast<std::uint8_t>(i)));
    sends.push_back(client.spawn(send_and_hold(conn, {sent.back()})));
  }
  // Every reader waits for room: the host reads nothing more from the peer.
  ASSERT_TRUE(eventually([&] { return stream_count(*b) == kStreams && parked_readers(*b) == kStreams; }));
  const std::size_t bound = limits.connection_bytes + kStreams * kMostPastTheBudget;
  const std::size_t held = buffered_bytes(*b);
  EXPECT_GE(held, limits.connection_bytes);
  EXPECT_LE(held, bound);
  EXPECT_LE(held_in_buffers(*b), held);

  // Taking the chunks lets the rest flow, all of it and whole.
  auto got = take_to_the_end(*b, kStreams, bound, kStreams);
  std::ranges::sort(got);
  std::ranges::sort(sent);
  EXPECT_TRUE(got == sent);
  EXPECT_EQ(stream_count(*b), 0u);
  EXPECT_EQ(buffered_bytes(*b), 0u);
  for (auto& s : sends) EXPECT_EQ(client.result(s).size(), 1u);
}

TEST(NetHostStreams, AConnectionKeepsABoundedNumberOfLiveStreams) {
  constexpr std::size_t kBound = 4;
  constexpr std::size_t kStreams = 20;
  auto a = start_host();
  auto b = start_limited(StreamLimits{1 << 20, 1 << 20, kBound});
  Client client;
  auto conn = dialed(*a, *b);
  std::vector<Bytes> sent;
  for (std::size_t i = 0; i < kStreams; ++i) sent.push_back(Bytes(1, static_cast<std::uint8_t>(i)));
  auto opens = client.spawn(send_and_hold(conn, sent));
  ASSERT_TRUE(eventually([&] { return stream_count(*b) == kBound && parked_acceptors(*b) == 1; }));

  // Each stream taken to its end leaves and makes room for the next one.
  EXPECT_EQ(take_to_the_end(*b, kStreams, 1 << 20, kBound), sent);
  EXPECT_EQ(client.result(opens).size(), kStreams);
  EXPECT_EQ(stream_count(*b), 0u);
}

TEST(NetHostStreams, DroppingAHostEndsItsPausedReaders) {
  auto a = start_host();
  auto b = start_limited(StreamLimits{64 * 1024, 1 << 20, 8});
  Client client;
  auto conn = dialed(*a, *b);
  // More than the flow-control window and the sender's own buffer hold:
  // the writer is still waiting when the host goes.
  auto bulk = client.spawn(send_stream(conn, pattern(8 << 20, 2)));
  ASSERT_TRUE(eventually([&] { return parked_readers(*b) == 1; }));
  auto shared = Access::shared(*b);
  b.reset();
  // The readers went with the host's tasks, and with them their charge.
  EXPECT_EQ(shared->streams.budget().bytes(), 0u);
  EXPECT_EQ(shared->streams.budget().parked(), std::make_pair(std::size_t{0}, std::size_t{0}));
  EXPECT_FALSE(client.result(bulk));
}

TEST(NetHostStreams, IdsCountAcrossEveryConnectionOfAHost) {
  auto a = start_host();
  auto c = start_host();
  auto b = start_host();
  Client client;
  auto a1 = dialed(*a, *b);
  auto c1 = dialed(*c, *b);
  auto a2 = dialed(*a, *b);
  const quic::Connection order[] = {a1, c1, a2, a1};
  for (std::size_t i = 0; i < std::size(order); ++i) {
    ASSERT_TRUE(client.run(send_stream(order[i], to_bytes("x"))));
    ASSERT_TRUE(ended(*b, i + 1));
  }
  EXPECT_EQ(stream_count(*b), 4u);
  EXPECT_EQ(entry(*b, 1)->conn_id, entry(*b, 4)->conn_id);
  EXPECT_NE(entry(*b, 1)->conn_id, entry(*b, 3)->conn_id);
  EXPECT_EQ(entry(*b, 2)->peer_hex, c->public_key().to_hex());
  EXPECT_EQ(entry(*b, 3)->peer_hex, a->public_key().to_hex());
}

SubnetProvider provider_of(std::vector<SubnetSeed> seeds) {
  return SubnetProvider([seeds] { return seeds; });
}

TEST(NetHostStreams, TheExchangeStreamIsNeverRegistered) {
  Bytes seed(20, 0x42);
  auto a = start_host(provider_of({SubnetSeed{"home", seed, std::nullopt, 2}}));
  auto b = start_host(provider_of({SubnetSeed{"home", seed, std::nullopt, 2}}));
  Client client;
  auto conn = dialed(*a, *b);
  ASSERT_TRUE(client.run(send_stream(conn, to_bytes("after the exchange"))));
  ASSERT_TRUE(ended(*b, 1));
  EXPECT_EQ(stream_count(*b), 1u);
  EXPECT_EQ(stream_count(*a), 0u);
  entry(*b, 1)->buffer->with([](StreamBuffer& buf) { EXPECT_EQ(buf.next_seq, 1u); });
}


// A peer's connections, each with streams of `bytes` that nobody takes.
struct Flood {
  std::vector<quic::Connection> conns;
  std::vector<std::future<std::vector<quic::BiStream>>> sends;
  Flood(Client& client, NetHost& from, NetHost& to, std::size_t conns_n, std::size_t streams_each,
        std::size_t bytes) {
    for (std::size_t i = 0; i < conns_n; ++i) {
      auto conn = conns.emplace_back(dialed(from, to));
      for (std::size_t j = 0; j < streams_each; ++j)
        sends.push_back(client.spawn(send_and_hold(conn, {pattern(bytes, static_cast<std::uint8_t>(j))})));
    }
  }
  // Closing the connections ends the sends, before their runtime goes.
  void stop() {
    for (auto& c : conns) c.close(0, "");
    for (auto& s : sends) s.wait();
  }
};

// The ids of the peer's registered streams, lowest first.
std::vector<std::uint64_t> streams_of(const NetHost& h, const std::string& peer_hex) {
  return Access::shared(h)->streams.with([&](StreamMap& m) {
    std::vector<std::uint64_t> ids;
    for (const auto& [id, e] : m)
      if (e->peer_hex == peer_hex) ids.push_back(id);
    return ids;
  });
}

// Sends one stream from `from` and takes it on the host to its end.
void stream_arrives_whole(Client& client, const quic::Connection& conn, NetHost& h, const std::string& from_hex,
                          const Bytes& data) {
  auto held = client.spawn(send_and_hold(conn, {data}));
  std::optional<std::uint64_t> id;
  Bytes got;
  bool ended = false;
  EXPECT_TRUE(eventually([&] {
    if (!id) {
      auto ids = streams_of(h, from_hex);
      if (ids.empty()) return false;
      id = ids.front();
    }
    auto t = h.take_stream(*id);
    if (!t) return false;
    for (auto& c : t->chunks) got.insert(got.end(), c.data.begin(), c.data.end());
    ended = t->ended;
    return ended;
  })) << got.size() << " of " << data.size() << " bytes taken";
  EXPECT_TRUE(got == data);
  if (ended) {
    EXPECT_EQ(held.get().size(), 1u);
  }
}

// One peer fills the host's budget over many connections and nobody takes
// its chunks; another peer's streams still arrive whole, also right after
// room was freed, which the first peer's parked readers are waiting for.
TEST(NetHostStreams, APeerFillingTheHostLeavesAnotherPeersStreamsReadable) {
  constexpr std::size_t kConns = 16, kStreamsEach = 2;
  StreamLimits limits{256 * 1024, 1024 * 1024, 8};
  limits.connection_reserve = 128 * 1024;
  auto hostile = start_host();
  auto benign = start_host();
  auto b = start_limited(limits);
  Client client;
  Flood flood(client, *hostile, *b, kConns, kStreamsEach, 512 * 1024);
  // Every connection has a reader waiting for room (a connection's other
  // streams may wait for data that its window holds back).
  ASSERT_TRUE(eventually(
      [&] { return buffered_bytes(*b) >= limits.host_bytes && parked_readers(*b) >= kConns; }));

  auto conn = dialed(*benign, *b);
  const std::string benign_hex = benign->public_key().to_hex();
  stream_arrives_whole(client, conn, *b, benign_hex, pattern(64 * 1024, 1));

  // Room freed from one of the flooding connections.
  for (std::uint64_t id : streams_of(*b, hostile->public_key().to_hex())) {
    if (entry(*b, id)->conn_id != 1) continue;
    ASSERT_TRUE(b->take_stream(id).has_value());
  }
  stream_arrives_whole(client, conn, *b, benign_hex, pattern(64 * 1024, 2));
  EXPECT_LE(buffered_bytes(*b), limits.host_bytes + (kConns + 1) * limits.connection_reserve +
                                    (kConns * kStreamsEach + 1) * kMostPastTheBudget);
  flood.stop();
}

// One peer opens many connections and sends far more on each than the host
// may hold, and nobody takes anything. What each connection makes the host
// hold, in its buffers and in the QUIC layer below them, stays within the
// stated bounds, and so does the host's total.
TEST(NetHostStreams, EachConnectionOfAPeerMakesTheHostHoldABoundedAmount) {
  constexpr std::size_t kConns = 8, kStreamsEach = 4;
  StreamLimits limits{2 << 20, 4 << 20, 8};
  limits.connection_reserve = 512 * 1024;
  auto hostile = start_host();
  auto b = start_limited(limits);
  Client client;
  Flood flood(client, *hostile, *b, kConns, kStreamsEach, 3 << 20);
  auto unread = [&](std::uint64_t conn_id) { return Access::connection(*b, conn_id).unread_bytes(); };
  auto total_unread = [&] {
    std::size_t n = 0;
    for (std::uint64_t id = 1; id <= kConns; ++id) n += unread(id);
    return n;
  };
  ASSERT_TRUE(eventually([&] { return parked_readers(*b) >= kConns; }));
  // The peer is held back: what the QUIC layer holds stops growing.
  std::size_t last = total_unread();
  ASSERT_TRUE(eventually([&] {
    std::this_thread::sleep_for(100ms);
    const std::size_t now = std::exchange(last, total_unread());
    return now == last;
  }));

  const std::size_t in_buffers = limits.connection_bytes + kStreamsEach * kMostPastTheBudget;
  for (std::uint64_t id = 1; id <= kConns; ++id) {
    const std::size_t buffered = Access::shared(*b)->streams.with([&](StreamMap& m) {
      std::size_t n = 0;
      for (auto& [sid, e] : m)
        if (e->conn_id == id) n += e->buffer->with([](StreamBuffer& buf) { return buf.charged; });
      return n;
    });
    EXPECT_LE(buffered, in_buffers) << "connection " << id;
    EXPECT_LE(unread(id), quic::kMaxUnreadPerConnection) << "connection " << id;
  }
  EXPECT_LE(buffered_bytes(*b), limits.host_bytes + kConns * (limits.connection_reserve +
                                                              kStreamsEach * kMostPastTheBudget));
  EXPECT_GT(total_unread(), 0u);
  std::printf("held per connection: %zu KiB buffered, %zu KiB in the QUIC layer\n",
              buffered_bytes(*b) / kConns / 1024, total_unread() / kConns / 1024);
  flood.stop();
}
}  // namespace
}  // namespace vyr::nethost
