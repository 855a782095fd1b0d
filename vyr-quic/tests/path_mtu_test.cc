// Paths whose MTU is not what the datagrams grew to: one that falls in the
// middle of a stream with no ICMP reaching the sender, and a kernel route
// cache that claims a size below what QUIC needs.
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "quic_fixture.h"
#include "transport.h"
#include "udp.h"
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

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Appends an attribute to a netlink message whose buffer has room.
rtattr* add_attr(nlmsghdr* h, unsigned short type, const void* data, std::size_t len) {
  auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(h) + NLMSG_ALIGN(h->nlmsg_len));
  a->rta_type = type;
  a->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
  if (len) std::memcpy(RTA_DATA(a), data, len);
  h->nlmsg_len = NLMSG_ALIGN(h->nlmsg_len) + RTA_ALIGN(a->rta_len);
  return a;
}

// Sets lo's flags or MTU in the network namespace that `fd` was opened in.
bool set_lo(int fd, unsigned long request, int value) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (request == SIOCSIFFLAGS) {
    if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) return false;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | value);
  } else {
    ifr.ifr_mtu = value;
  }
  return ::ioctl(fd, request, &ifr) == 0;
}

// In this thread's network namespace: brings up lo and, unless `mtu` is 0,
// gives the route to 127.0.0.1 an MTU of `mtu`, as a kernel's cached path
// MTU after an ICMP "fragmentation needed" would be. Empty, or what failed.
std::string lower_loopback_route(std::uint32_t mtu) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno_text("socket");
  const bool up = set_lo(fd, SIOCSIFFLAGS, IFF_UP);
  ::close(fd);
  if (!up) return errno_text("bringing lo up");
  if (mtu == 0) return {};

  // ip route replace local 127.0.0.1 dev lo table local proto kernel scope host src 127.0.0.1 mtu N
  alignas(nlmsghdr) char buf[512] = {};
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  h->nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  h->nlmsg_type = RTM_NEWROUTE;
  h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE;
  auto* rt = static_cast<rtmsg*>(NLMSG_DATA(h));
  rt->rtm_family = AF_INET;
  rt->rtm_dst_len = 32;
  rt->rtm_table = RT_TABLE_LOCAL;
  rt->rtm_protocol = RTPROT_KERNEL;
  rt->rtm_scope = RT_SCOPE_HOST;
  rt->rtm_type = RTN_LOCAL;
  const in_addr_t loopback = htonl(INADDR_LOOPBACK);
  const auto lo = static_cast<int>(::if_nametoindex("lo"));
  add_attr(h, RTA_DST, &loopback, sizeof loopback);
  add_attr(h, RTA_PREFSRC, &loopback, sizeof loopback);
  add_attr(h, RTA_OIF, &lo, sizeof lo);
  rtattr* metrics = add_attr(h, RTA_METRICS, nullptr, 0);
  add_attr(h, RTAX_MTU, &mtu, sizeof mtu);
  metrics->rta_len = static_cast<unsigned short>(buf + h->nlmsg_len - reinterpret_cast<char*>(metrics));

  fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return errno_text("netlink socket");
  std::string failed;
  if (::send(fd, buf, h->nlmsg_len, 0) < 0) {
    failed = errno_text("netlink send");
  } else {
    alignas(nlmsghdr) char ans[1024];
    ssize_t n = ::recv(fd, ans, sizeof ans, 0);
    auto* r = reinterpret_cast<nlmsghdr*>(ans);
    if (n < 0) {
      failed = errno_text("netlink recv");
    } else if (!NLMSG_OK(r, static_cast<unsigned>(n)) || r->nlmsg_type != NLMSG_ERROR) {
      failed = "netlink: no acknowledgement";
    } else if (int e = static_cast<nlmsgerr*>(NLMSG_DATA(r))->error; e != 0) {
      errno = -e;
      failed = errno_text("route replace");
    }
  }
  ::close(fd);
  return failed;
}

// Runs `fn` on a thread of its own in a network namespace of its own, whose
// route to 127.0.0.1 has an MTU of `mtu` (0: as it comes): the sockets `fn` opens stay in it
// (other threads may use them), and the thread ends with `fn`, so nothing
// else ever runs in that namespace.
struct Namespace {
  bool permitted = true;  // false: this process may not make one
  std::string failed;     // what went wrong, if anything
};
template <class F>
Namespace in_narrow_namespace(std::uint32_t mtu, F fn) {
  Namespace ns;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      ns.permitted = errno != EPERM;
      ns.failed = errno_text("unshare(CLONE_NEWNET), which needs CAP_SYS_ADMIN");
      return;
    }
    ns.failed = lower_loopback_route(mtu);
    if (ns.failed.empty()) fn();
  });
  t.join();
  return ns;
}

}  // namespace

// The kernel's cached path MTU is no bound on what is sent: one ICMP,
// forged or not, could lower it below 1,200 bytes, and a socket that obeyed
// it could send no Initial to that peer. Shown on a route to 127.0.0.1 with
// an MTU of 1,100: the dial completes, and a stream goes both ways.
TEST_F(QuicTest, ADialIgnoresTheKernelsCachedPathMtu) {
  std::optional<Endpoint> server, client;
  const auto ns = in_narrow_namespace(1100, [&] {
    for (auto* ep : {&server, &client}) {
      auto cfg = config({"test/1"});
      cfg.bind_addrs = {SocketAddr(asio::ip::make_address("127.0.0.1"), 0)};
      auto e = Endpoint::bind(rt.io().get_executor(), std::move(cfg));
      ASSERT_TRUE(e.has_value()) << e.error().message;
      *ep = *e;
    }
  });
  if (!ns.permitted) GTEST_SKIP() << ns.failed;
  ASSERT_EQ(ns.failed, "");
  ASSERT_TRUE(server && client);
  auto echo = asio::co_spawn(rt.io(), [s = *server]() -> asio::awaitable<Result<Bytes>> {
    auto c = co_await accept_one(s);
    if (!c) co_return std::unexpected(c.error());
    co_return co_await echo_reversed(*c);
  }, asio::use_future);
  auto conn = rt.run(client->connect(server->id(), server->local_addrs(), "test/1"), 20s);
  ASSERT_TRUE(conn.has_value()) << "the dial did not complete";
  ASSERT_TRUE(conn->has_value()) << (*conn).error().message;
  const Bytes data = patterned(256 << 10);
  auto back = rt.complete(send_and_read(**conn, data, data.size()));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_TRUE(*back == Bytes(data.rbegin(), data.rend()));
  ASSERT_EQ(echo.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(echo.get().has_value());
}

// A send too large for the interface is refused by the kernel whatever the
// path's cached size: the socket tells its caller so (its packets must
// shrink), for a train and for a lone datagram alike, and sends of the base
// size still go.
TEST_F(QuicTest, ASendTooLargeForTheInterfaceIsReported) {
  std::shared_ptr<detail::UdpSocket> sock;
  int ctl = -1;  // lo's MTU is set through a socket of the namespace
  const auto ns = in_narrow_namespace(0, [&] {
    auto s = detail::UdpSocket::open(asio::make_strand(rt.executor()), SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(s.has_value()) << s.error().message;
    sock = *s;
    ctl = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(ctl, 0);
  });
  if (!ns.permitted) GTEST_SKIP() << ns.failed;
  ASSERT_EQ(ns.failed, "");
  ASSERT_TRUE(sock);
  ASSERT_TRUE(set_lo(ctl, SIOCSIFMTU, 1300)) << errno_text("lo's MTU");
  ::close(ctl);
  const Bytes packets(4 * detail::kLargestProbe, 0x5a);
  struct Case {
    const char* name;
    std::size_t len, seg;
    bool too_large;
  } cases[] = {
      {"a train of full-size packets", packets.size(), detail::kLargestProbe, true},
      {"one full-size packet", detail::kLargestProbe, detail::kLargestProbe, true},
      {"a train of base-size packets", 4 * detail::kBasePayload, detail::kBasePayload, false},
      {"one base-size packet", detail::kBasePayload, detail::kBasePayload, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool too_large = false;
    EXPECT_EQ(sock->send(sock->local(), packets.data(), c.len, c.seg, &too_large), c.len);
    EXPECT_EQ(too_large, c.too_large);
  }
  // What was not refused arrived: the base-size train and the lone one.
  std::vector<std::uint8_t> buf(detail::kMaxRead);
  std::size_t got = 0;
  ASSERT_TRUE(testing::eventually("the base-size datagrams", [&] {
    for (auto r = sock->read(buf.data()); r.len; r = sock->read(buf.data())) got += r.len;
    return got >= 5 * detail::kBasePayload;
  }));
  EXPECT_EQ(got, 5 * detail::kBasePayload);
  sock->close();
}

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
