// Address validation under a flood of Initials: Retry, and the handshake
// time limit.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ngtcp2/ngtcp2.h>

#include <map>
#include <set>

#include "endpoint_impl.h"
#include "quic_fixture.h"
#include "transport.h"

namespace vyr::quic {
namespace {

// A UDP socket on 127.0.0.1 that the test reads and writes itself: a source
// of Initials whose attempts go no further.
class RawSocket {
 public:
  RawSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    timeval tv{1, 0};
    int buf = 4 << 20;  // a whole flood of first Initials
    if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
      ADD_FAILURE() << "raw socket: " << std::strerror(errno);
    }
    addr_ = SocketAddr(asio::ip::make_address("127.0.0.1"), ntohs(a.sin_port));
  }
  ~RawSocket() { ::close(fd_); }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  const SocketAddr& address() const { return addr_; }
  // The next datagram, or nothing within a second.
  std::optional<Bytes> receive() {
    Bytes b(65536);
    auto n = ::recv(fd_, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<std::size_t>(n));
    return b;
  }
  void send_to(const SocketAddr& to, const Bytes& b) {
    (void)::sendto(fd_, b.data(), b.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
  }

 private:
  int fd_ = -1;
  SocketAddr addr_;
};

Bytes dcid_of(const Bytes& dgram) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, dgram.data(), dgram.size(), 16) != 0) return {};
  return Bytes(vc.dcid, vc.dcid + vc.dcidlen);
}

// A long header's type: 3 is a Retry (QUIC v1).
int long_type(const Bytes& dgram) { return dgram.empty() || !(dgram[0] & 0x80) ? -1 : (dgram[0] >> 4) & 3; }

asio::awaitable<void> dial_once(Endpoint ep, std::vector<SocketAddr> to) {
  (void)co_await ep.connect(ep.id(), std::move(to), "test/1");
}

// The endpoint holds nothing of any attempt: no ids routed, none waiting to
// be accepted, no handshake in progress.
::testing::AssertionResult holds_no_attempt(const EndpointImpl& ep) {
  const auto held = ep.census();
  if (held.routed == 0 && held.incoming == 0 && held.handshaking == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << held.routed << " ids routed, " << held.incoming << " waiting, "
                                       << held.handshaking << " handshaking";
}

class RetryTest : public QuicTest {
 protected:
  // The first datagrams of `n` attempts as a dialer really sends them: a
  // throwaway endpoint dials `sink` n times, and the first Initial of each
  // attempt is kept.
  std::vector<Bytes> first_initials(RawSocket& sink, std::size_t n) {
    auto dialer = bind();
    for (std::size_t i = 0; i < n; ++i) {
      asio::co_spawn(rt.io(), dial_once(dialer, {sink.address()}), asio::detached);
    }
    std::vector<Bytes> out;
    std::set<Bytes> seen;
    while (out.size() < n) {
      auto d = sink.receive();
      if (!d) break;
      if (long_type(*d) == 0 && seen.insert(dcid_of(*d)).second) out.push_back(std::move(*d));
    }
    dialer.close();
    while (sink.receive()) {
    }
    EXPECT_EQ(out.size(), n);
    return out;
  }

  static SocketAddr v4(const Endpoint& ep) {
    for (const auto& a : ep.local_addrs()) {
      if (a.address().is_v4()) return a;
    }
    ADD_FAILURE() << "no IPv4 address";
    return {};
  }

  // Like the net host's: every attempt accepted, each handshake awaited.
  void accept_all(Endpoint server) {
    asio::co_spawn(
        rt.io(),
        [](Endpoint ep) -> asio::awaitable<void> {
          while (auto in = co_await ep.accept()) {
            asio::co_spawn(
                co_await asio::this_coro::executor,
                [](Incoming in) -> asio::awaitable<void> { (void)co_await in.accept(); }(std::move(*in)),
                asio::detached);
          }
        }(server),
        asio::detached);
  }
};

// 512 first Initials from one address whose attempts never go on (the
// server's answers go nowhere) must not keep an honest dial out: it
// completes at once, not when those handshakes give up.
TEST_F(RetryTest, AFloodOfFirstInitialsDoesNotLockOutAnHonestDial) {
  auto server = bind();
  accept_all(server);
  RawSocket flood;
  const auto initials = first_initials(flood, 512);
  const auto target = v4(server);
  for (const auto& d : initials) flood.send_to(target, d);
  std::this_thread::sleep_for(300ms);

  auto client = bind();
  const auto t0 = std::chrono::steady_clock::now();
  auto c = rt.run(client.connect(server.id(), {target}, "test/1"), 30s);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(c.has_value()) << "no dial within 30 s";
  ASSERT_TRUE(c->has_value()) << c->error().message;
  // Well before the flood's handshakes could have given up, however slow
  // the machine.
  EXPECT_LT(took, 6s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  // The attempts past the share were Retried and hold nothing: every
  // handshake in progress is one the flood started below it (or the dial's
  // own, until its Finished is read), each holding its two ids.
  const auto held = detail::Access::impl(server).census();
  EXPECT_LE(held.handshaking, detail::kRetryAbove + 1);
  EXPECT_LE(held.routed, 2u * static_cast<std::size_t>(detail::kRetryAbove) + 4u);
  (*c)->close(0, "");
  client.close();
  server.close();
}

// A server that answers every new attempt with a Retry: the dial completes
// whole, one Initial carrying the token, and a stream round-trips. What the
// Retried first Initial left on the server is nothing at all.
TEST_F(RetryTest, ADialAnsweredWithRetryCompletesWhole) {
  auto server = bind();
  auto& impl = detail::Access::impl(server);
  impl.force_retry_for_testing(true);
  {
    // A first Initial alone: answered with a Retry, nothing kept.
    RawSocket raw;
    auto initial = first_initials(raw, 1);
    ASSERT_EQ(initial.size(), 1u);
    raw.send_to(v4(server), initial[0]);
    auto answer = raw.receive();
    ASSERT_TRUE(answer.has_value()) << "no answer to a first Initial";
    EXPECT_EQ(long_type(*answer), 3) << "not a Retry";
    EXPECT_TRUE(holds_no_attempt(impl));
  }

  DelayRelay relay(v4(server), 0ms);
  std::mutex mu;
  std::vector<std::size_t> tokens;  // the token length of each Initial toward the server
  relay.set_tamper([&](std::vector<std::uint8_t>& d, std::size_t) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, d.data(), d.size()) != 0) return;
    std::lock_guard lock(mu);
    tokens.push_back(hd.token.len);
  });
  auto client = bind();
  auto p = dial_pair(rt, server, client, {relay.address()});
  ASSERT_TRUE(p.has_value());
  auto c = p->cconn;
  auto s = p->sconn;
  {
    std::lock_guard lock(mu);
    ASSERT_GE(tokens.size(), 2u);
    EXPECT_EQ(tokens[0], 0u) << "the first Initial carries no token";
    EXPECT_GT(tokens[1], 0u) << "the Initial after the Retry carries its token";
  }
  auto echoed = asio::co_spawn(rt.io(), echo_reversed(s), asio::use_future);
  const auto sent = patterned(300 << 10);
  auto back = rt.complete(send_and_read(c, sent, 1 << 20));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, Bytes(sent.rbegin(), sent.rend()));
  ASSERT_EQ(echoed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(echoed.get().has_value());
  c.close(0, "");
  client.close();
  server.close();
}

// An Initial whose token is not valid for it is refused with a close and
// keeps nothing: a token altered on its way (the dialer then fails at once,
// not at its bound), and a good token replayed from another address.
TEST_F(RetryTest, AnInitialWithATokenNotItsOwnIsRefused) {
  auto server = bind();
  auto& impl = detail::Access::impl(server);
  impl.force_retry_for_testing(true);
  DelayRelay relay(v4(server), 0ms);
  std::mutex mu;
  Bytes tokened;  // the dialer's Initial with its token, as sent
  relay.set_tamper([&](std::vector<std::uint8_t>& d, std::size_t) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, d.data(), d.size()) != 0 || hd.token.len == 0) return;
    std::lock_guard lock(mu);
    if (tokened.empty()) tokened.assign(d.begin(), d.end());
    d[static_cast<std::size_t>(hd.token.base - d.data()) + 10] ^= 1;
  });
  auto client = bind();
  const auto t0 = std::chrono::steady_clock::now();
  auto c = rt.complete(client.connect(server.id(), {relay.address()}, "test/1"), 30s);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().message.find("transport error 11"), std::string::npos) << c.error().message;
  EXPECT_LT(took, 10s) << "refused only at the dial's end";
  EXPECT_TRUE(holds_no_attempt(impl));

  RawSocket other;
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(tokened.empty());
    other.send_to(v4(server), tokened);
  }
  auto answer = other.receive();
  ASSERT_TRUE(answer.has_value()) << "no answer to a replayed token";
  EXPECT_EQ(long_type(*answer), 0) << "not the refusal (an Initial)";
  EXPECT_TRUE(holds_no_attempt(impl));
  client.close();
  server.close();
}

}  // namespace
}  // namespace vyr::quic
