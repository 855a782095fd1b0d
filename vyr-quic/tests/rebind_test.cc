// A dialer whose NAT gives it a new mapping in the middle of a transfer: the
// acceptor follows it, once the new path is proven, and nothing but the
// peer's own packets moves the connection.
#include <array>
#include <chrono>
#include <deque>
#include <mutex>

#include "quic_fixture.h"
#include "transport.h"
#include "vyr/testing/eventually.h"

namespace vyr::quic {
namespace {

using testing::eventually;
using testing::Toward;

asio::awaitable<Result<void>> send_finished(SendStream s, Bytes data) {
  if (auto w = co_await s.write_all(data); !w) co_return w;
  co_return co_await s.finish();
}

// Both halves of one stream at once: `out`, then the FIN, and everything
// that arrives.
asio::awaitable<Result<Bytes>> exchange(BiStream bi, Bytes out, std::size_t limit) {
  auto [sent, got] = co_await (send_finished(bi.send, std::move(out)) && bi.recv.read_to_end(limit));
  if (!sent) co_return std::unexpected(sent.error());
  co_return got;
}

asio::awaitable<Result<Bytes>> dial_exchange(Connection c, Bytes out, std::size_t limit) {
  auto bi = co_await c.open_bi();
  if (!bi) co_return std::unexpected(bi.error());
  co_return co_await exchange(std::move(*bi), std::move(out), limit);
}

asio::awaitable<Result<Bytes>> accept_exchange(Connection c, Bytes out, std::size_t limit) {
  auto bi = co_await c.accept_bi();
  if (!bi) co_return std::unexpected(bi.error());
  co_return co_await exchange(std::move(*bi), std::move(out), limit);
}

::testing::AssertionResult same_bytes(const Result<Bytes>& got, const Bytes& sent) {
  if (!got) return ::testing::AssertionFailure() << got.error().message;
  if (*got != sent) return ::testing::AssertionFailure() << got->size() << " of " << sent.size() << " bytes, or not the same";
  return ::testing::AssertionSuccess();
}

SocketAddr remote_of(const Connection& c) {
  auto p = c.paths();
  return p.empty() ? SocketAddr{} : p.front().remote;
}

// A link of 5 ms each way whose full-size datagrams pass at 8 MiB/s (toward
// the dialer only, or both ways), so that a transfer of a few MiB is still
// under way when the test acts on it.
LinkShape paced_link(bool both_ways) {
  testing::LinkWay paced{5ms};
  paced.rate = 8 << 20;
  return LinkShape{both_ways ? paced : testing::LinkWay{5ms}, paced};
}

struct Transfer {
  Connection dialer, acceptor;
  std::future<Result<Bytes>> up, down;  // what the acceptor and the dialer received
};

// A dial through the relay, then a stream that carries `up` to the acceptor
// and `down` back, both at once.
Transfer start_transfer(testing::TestRuntime& rt, Endpoint& server, Endpoint& client, DelayRelay& relay,
                        const Bytes& up, const Bytes& down) {
  Transfer t;
  auto p = dial_pair(rt, server, client, {relay.address()});
  if (!p) return t;
  t.dialer = p->cconn;
  t.acceptor = p->sconn;
  t.up = asio::co_spawn(rt.io(), accept_exchange(t.acceptor, down, up.size()), asio::use_future);
  t.down = asio::co_spawn(rt.io(), dial_exchange(t.dialer, up, down.size()), asio::use_future);
  return t;
}

// The transfer has carried `up` and `down` bytes, and is not over.
::testing::AssertionResult under_way(const DelayRelay& relay, Transfer& t, std::size_t up, std::size_t down) {
  auto moved = eventually("the first bytes each way", [&] {
    return relay.count(Toward::Server).bytes >= up && relay.count(Toward::Dialer).bytes >= down;
  });
  if (!moved) return moved;
  if (t.up.wait_for(0s) == std::future_status::ready || t.down.wait_for(0s) == std::future_status::ready) {
    return ::testing::AssertionFailure() << "the transfer was over before the test acted on it";
  }
  return ::testing::AssertionSuccess();
}

// The dialer's NAT rebinds in the middle of a transfer of 4 MiB each way: to
// a new port, or to a new port on another address. What the acceptor still
// sends to the old mapping is dropped there. The acceptor validates the new
// path and sends there, and both halves arrive whole; the acceptor's
// connection then reports the new address.
TEST_F(SlowLink, AStreamGoesOnWhenTheDialersNatRebinds) {
  const auto loopback = asio::ip::address_v4::loopback();
  const auto other = asio::ip::make_address_v4("127.0.0.2");
  struct Case {
    const char* name;
    asio::ip::address_v4 from;
  } cases[] = {{"a new port", loopback}, {"a new port on another address", other}};
  const Bytes up = patterned(4 << 20);
  Bytes down = patterned((4 << 20) + 1);
  down.erase(down.begin());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Idle timeouts of 10 s: a connection that lost its peer ends soon.
    auto server = bind({"test/1"}, 10s);
    auto client = bind({"test/1"}, 10s);
    DelayRelay relay(server.local_addrs().at(0), paced_link(true));
    auto t = start_transfer(rt, server, client, relay, up, down);
    ASSERT_TRUE(t.acceptor);
    const auto before = remote_of(t.acceptor);
    ASSERT_TRUE(under_way(relay, t, 1 << 20, 1 << 20));
    const auto mapped = relay.rebind(c.from);
    ASSERT_NE(mapped, before);
    ASSERT_EQ(t.up.wait_for(60s), std::future_status::ready);
    ASSERT_EQ(t.down.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(same_bytes(t.up.get(), up)) << "what reached the acceptor";
    EXPECT_TRUE(same_bytes(t.down.get(), down)) << "what reached the dialer, " << relay.dropped_at_old_mappings()
                                                << " datagrams dropped at the old mapping";
    EXPECT_EQ(remote_of(t.acceptor), mapped);
    if (t.acceptor.is_closed()) ADD_FAILURE() << "the acceptor's connection closed: " << rt.complete(t.acceptor.closed()).reason;
  }
}

// Datagrams from other addresses (another port, another address) that look
// like the dialer's: its real short header and destination id with a payload
// of noise, and copies of its real packets sent again once the originals
// have arrived, in the middle of a transfer of 8 MiB to the dialer. None of
// them decrypts as a new packet, so none moves the connection: the acceptor
// keeps the dialer's address, sends nothing to the forgers' and the
// transfer goes on to the dialer.
TEST_F(SlowLink, ForgedDatagramsFromAnotherAddressDoNotMoveTheConnection) {
  auto server = bind({"test/1"}, 10s);
  auto client = bind({"test/1"}, 10s);
  // The dialer's short-header datagrams, with when they reached the relay.
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::deque<std::pair<Clock::time_point, std::vector<std::uint8_t>>> seen;
  // The dialer's datagrams are not paced, so they reach the acceptor 5 ms
  // after they reached the relay.
  DelayRelay relay(server.local_addrs().at(0), paced_link(false));
  relay.set_tamper([&](std::vector<std::uint8_t>& d, std::size_t) {
    if (d.size() < 1 + detail::kCidLen + 20 || (d[0] & 0x80)) return;
    std::lock_guard lock(mu);
    seen.emplace_back(Clock::now(), d);
    if (seen.size() > 256) seen.pop_front();
  });
  const Bytes up = patterned(64 << 10);
  const Bytes down = patterned(8 << 20);
  auto t = start_transfer(rt, server, client, relay, up, down);
  ASSERT_TRUE(t.acceptor);
  const auto real = remote_of(t.acceptor);
  ASSERT_TRUE(under_way(relay, t, 0, 1 << 20));

  asio::ip::udp::socket other_port(rt.io(), SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::udp::socket other_addr(rt.io(), SocketAddr(asio::ip::make_address("127.0.0.2"), 0));
  const auto target = server.local_addrs().at(0);
  std::size_t replayed = 0, noise = 0;
  for (int round = 0; round < 10 && t.down.wait_for(0s) != std::future_status::ready; ++round) {
    std::vector<std::vector<std::uint8_t>> old;
    {
      // Well after the relay passed them on: the acceptor has had them.
      std::lock_guard lock(mu);
      const auto passed = Clock::now() - 100ms;
      for (const auto& [at, d] : seen)
        if (at < passed) old.push_back(d);
    }
    for (auto& d : old) {
      for (auto* s : {&other_port, &other_addr}) {
        s->send_to(asio::buffer(d), target);
        ++replayed;
        auto junk = d;
        crypto::random_bytes({junk.data() + 1 + detail::kCidLen, junk.size() - 1 - detail::kCidLen});
        s->send_to(asio::buffer(junk), target);
        ++noise;
      }
    }
    EXPECT_EQ(remote_of(t.acceptor), real) << "after round " << round;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(t.up.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(t.down.wait_for(60s), std::future_status::ready);
  EXPECT_GT(replayed, 0u) << "the transfer was over before the first copy";
  EXPECT_TRUE(same_bytes(t.up.get(), up)) << "what reached the acceptor";
  EXPECT_TRUE(same_bytes(t.down.get(), down)) << "what reached the dialer, after " << replayed << " copies and "
                                              << noise << " forgeries";
  EXPECT_EQ(remote_of(t.acceptor), real);
  // Nothing went to the forgers' addresses, not even for a moment.
  for (auto* s : {&other_port, &other_addr}) {
    s->non_blocking(true);
    std::array<std::uint8_t, 2048> buf;
    std::size_t got = 0;
    std::error_code ec;
    while (s->receive(asio::buffer(buf), 0, ec), !ec) ++got;
    EXPECT_EQ(got, 0u) << "datagrams to " << s->local_endpoint();
  }
}

}  // namespace
}  // namespace vyr::quic
