// Paths whose MTU is not what the datagrams grew to: one that falls in the
// middle of a stream with no ICMP reaching the sender, and a kernel route
// cache that claims a size below what QUIC needs.
#include <atomic>

#include "quic_fixture.h"
#include "vyr/testing/eventually.h"

namespace vyr::quic {

namespace {

using testing::Toward;

// Writes `out` (when not empty) and finishes the stream while reading the
// peer's side to its end, counting what arrived in `got`.
asio::awaitable<Result<Bytes>> exchange(BiStream bi, Bytes out, std::atomic<std::size_t>& got) {
  auto write = [&]() -> asio::awaitable<Result<void>> {
    if (!out.empty()) {
      if (auto w = co_await bi.send.write_all(out); !w) co_return w;
    }
    co_return co_await bi.send.finish();
  };
  auto read = [&]() -> asio::awaitable<Result<Bytes>> {
    Bytes in;
    for (;;) {
      auto ch = co_await bi.recv.read_chunk(64 << 10);
      if (!ch) co_return std::unexpected(ch.error());
      if (!*ch) co_return in;
      in.insert(in.end(), (*ch)->begin(), (*ch)->end());
      got.fetch_add((*ch)->size());
    }
  };
  auto [w, r] = co_await (write() && read());
  if (!w) co_return std::unexpected(w.error());
  co_return r;
}

asio::awaitable<Result<Bytes>> dial_side(Connection c, Bytes out, std::atomic<std::size_t>& got) {
  auto bi = co_await c.open_bi();
  if (!bi) co_return std::unexpected(bi.error());
  co_return co_await exchange(std::move(*bi), std::move(out), got);
}

asio::awaitable<Result<Bytes>> accept_side(Endpoint ep, Bytes out, std::atomic<std::size_t>& got, Connection& held) {
  auto c = co_await accept_one(ep);
  if (!c) co_return std::unexpected(c.error());
  held = *c;
  auto bi = co_await c->accept_bi();
  if (!bi) co_return std::unexpected(bi.error());
  co_return co_await exchange(std::move(*bi), std::move(out), got);
}

}  // namespace

// A stream at full-size datagrams; then the path carries only 1,280 bytes
// each way, and nothing tells the senders. Each stream arrives whole, and
// once it goes on no datagram is too large for the path any more (ngtcp2
// alone would resend the lost data at the same size for ever).
TEST_F(SlowLink, AStreamGoesOnWhenThePathMtuFalls) {
  constexpr std::size_t kFallen = 1280;
  constexpr std::size_t kSize = 8 << 20;
  struct Case {
    const char* name;
    bool both_ways;
  } cases[] = {{"the dialer sends", false}, {"both send", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = bind();
    auto client = bind();
    DelayRelay relay(server.local_addrs().at(0), 2ms);
    const Bytes up = patterned(kSize);
    const Bytes down = c.both_ways ? patterned(kSize + 1) : Bytes{};
    std::atomic<std::size_t> at_server{0}, at_dialer{0};
    Connection sconn;
    auto served = asio::co_spawn(rt.io(), accept_side(server, down, at_server, sconn), asio::use_future);
    auto conn = rt.complete(client.connect(server.id(), {relay.address()}, "test/1"));
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    auto dialed = asio::co_spawn(rt.io(), dial_side(*conn, up, at_dialer), asio::use_future);

    // The fall, once a quarter of the stream arrived in datagrams larger than it.
    ASSERT_TRUE(testing::eventually("a quarter of the stream at full size", [&] {
      return at_server.load() >= kSize / 4 && relay.count(Toward::Server).largest > kFallen;
    }, 60s));
    relay.set_mtu(Toward::Server, kFallen);
    relay.set_mtu(Toward::Dialer, kFallen);
    const std::size_t fell_at = at_server.load(), fell_at_dialer = at_dialer.load();

    // Once the stream goes on, what was in flight at the fall is behind it:
    // from then on hardly a datagram is too large (a later probe may be).
    ASSERT_TRUE(testing::eventually("the stream going on after the fall", [&] {
      return at_server.load() >= fell_at + (1u << 20) || served.wait_for(0s) == std::future_status::ready;
    }, 60s)) << at_server.load() - fell_at << " bytes after the fall";
    const std::size_t lost_at_fall = relay.over_mtu(Toward::Server) + relay.over_mtu(Toward::Dialer);

    ASSERT_EQ(served.wait_for(60s), std::future_status::ready)
        << at_server.load() - fell_at << " bytes to the server after the fall, "
        << at_dialer.load() - fell_at_dialer << " to the dialer; "
        << relay.over_mtu(Toward::Server) << " and " << relay.over_mtu(Toward::Dialer) << " datagrams too large";
    ASSERT_EQ(dialed.wait_for(60s), std::future_status::ready);
    auto s = served.get();
    auto d = dialed.get();
    ASSERT_TRUE(s.has_value()) << s.error().message;
    ASSERT_TRUE(d.has_value()) << d.error().message;
    EXPECT_TRUE(*s == up) << s->size() << " of " << up.size() << " bytes";
    EXPECT_TRUE(*d == down) << d->size() << " of " << down.size() << " bytes";
    const std::size_t lost_after = relay.over_mtu(Toward::Server) + relay.over_mtu(Toward::Dialer) - lost_at_fall;
    EXPECT_LE(lost_after, 4u) << lost_at_fall << " datagrams too large until the stream went on";
    conn->close(0, "");
  }
}

}  // namespace vyr::quic
