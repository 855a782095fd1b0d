// A dialed connection whose handshake is complete but never confirmed: the
// server has the dialer's Finished, and everything it sends after that is
// lost, so the dialer's only probes are its Handshake ones.
#include <algorithm>
#include <latch>
#include <mutex>
#include <thread>
#include <utility>

#include <asio/post.hpp>

#include "quic_fixture.h"
#include "vyr/testing/eventually.h"

namespace vyr::quic {
namespace {

// Whether a datagram holds a Handshake packet of more than `min_payload`
// bytes: coalesced long-header packets are walked by their lengths.
bool holds_handshake(const std::vector<std::uint8_t>& d, std::size_t min_payload) {
  std::size_t i = 0;
  auto varint = [&](std::uint64_t& v) {
    if (i >= d.size()) return false;
    const std::size_t n = std::size_t{1} << (d[i] >> 6);
    if (i + n > d.size()) return false;
    v = d[i] & 0x3f;
    for (std::size_t k = 1; k < n; ++k) v = (v << 8) | d[i + k];
    i += n;
    return true;
  };
  while (i < d.size() && (d[i] & 0x80)) {
    const int type = (d[i] >> 4) & 3;  // 0 Initial, 2 Handshake
    i += 5;                            // flags and version
    if (i >= d.size()) return false;
    i += 1 + d[i];  // destination id
    if (i >= d.size()) return false;
    i += 1 + d[i];  // source id
    std::uint64_t len = 0;
    if (type == 0 && (!varint(len) || (i += len) > d.size())) return false;  // token
    if (!varint(len)) return false;
    if (type == 2 && len > min_payload) return true;
    i += len;
  }
  return false;
}

// The dialer's own Handshake flight (its certificate and Finished, far more
// than an acknowledgement) cuts the way back to it for good.
struct SilentAfterHandshake {
  DelayRelay relay;
  struct Seen {
    std::mutex mu;
    bool cut = false;
    // Toward the server from the flight on, and when each came.
    std::vector<std::vector<std::uint8_t>> after;
    std::vector<std::chrono::steady_clock::time_point> at;
  };
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();

  SilentAfterHandshake(const SocketAddr& server, std::chrono::milliseconds one_way)
      : relay(server, LinkShape{{one_way}, {one_way}}) {
    relay.set_tamper([this, s = seen](std::vector<std::uint8_t>& d, std::size_t) {
      std::lock_guard lock(s->mu);
      if (!s->cut && holds_handshake(d, 200)) {
        s->cut = true;
        relay.drop_for(testing::Toward::Dialer, std::chrono::minutes(10));
      }
      if (s->cut) {
        s->after.push_back(d);
        s->at.push_back(std::chrono::steady_clock::now());
      }
    });
  }
};

// A dial through such a link, and the server's side of it.
class SilentPeer : public SlowLink {
 protected:
  void dial(std::chrono::milliseconds one_way) {
    link = std::make_unique<SilentAfterHandshake>(server.local_addrs().at(0), one_way);
    auto accepted = asio::co_spawn(rt.io(), accept_one(server), asio::use_future);
    auto c = rt.complete(client.connect(server.id(), {link->relay.address()}, "test/1"));
    ASSERT_TRUE(c.has_value()) << c.error().message;
    conn = *c;
    ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
    auto s = accepted.get();
    ASSERT_TRUE(s.has_value()) << s.error().message;
    sconn = *s;
  }

  Endpoint server = bind({"test/1"}, 60s);
  Endpoint client = bind({"test/1"}, 60s);
  std::unique_ptr<SilentAfterHandshake> link;
  Connection conn, sconn;
};

// Released with a stream unacknowledged after waiting for its peer a few
// seconds (as a dial's exchange waits for its bound), the dialer's
// connection gives up on the silent peer as the linger's rule says, not at
// the idle timeout: the peer learns of it by the close, code 0. Meanwhile
// its Handshake probes and the path MTU probes, which nothing acknowledges
// before the confirmation, filled its congestion window, so ngtcp2 writes
// no 1-RTT packet: the probes that count are the Handshake ones.
TEST_F(SilentPeer, AReleasedConnectionWhosePeerFellSilentBeforeConfirmingEnds) {
  ASSERT_NO_FATAL_FAILURE(dial(10ms));
  auto server_closed = asio::co_spawn(rt.io(), sconn.closed(), asio::use_future);
  std::this_thread::sleep_for(5s);  // the dial's wait, not a bound of the test
  auto wrote = rt.complete(write_finished(std::exchange(conn, Connection()), patterned(64 << 10)));
  ASSERT_TRUE(wrote.has_value()) << wrote.error().message;  // and released
  ASSERT_EQ(server_closed.wait_for(15s), std::future_status::ready) << "still lingering";
  auto info = server_closed.get();
  EXPECT_TRUE(info.application && info.code == 0) << info.code << " " << info.reason;
}

// Each Handshake probe of the dialer goes twice and each path MTU probe
// once. Both runtime threads are held up a while right after the dial, as a
// loaded machine holds them, so that the Handshake probe and an MTU probe
// fall due in one wake-up: ngtcp2 then writes the MTU probe first in that
// flush, and the copy must be of the Handshake probe.
TEST_F(SilentPeer, AnUnconfirmedDialerSendsEachHandshakeProbeTwice) {
  ASSERT_NO_FATAL_FAILURE(dial(20ms));
  std::latch both(2);
  for (int i = 0; i < 2; ++i) {
    asio::post(rt.io(), [&both] {
      both.arrive_and_wait();
      std::this_thread::sleep_for(1s);
    });
  }
  // Distinct datagrams and how often each went, in the order they first
  // went; the flight itself (what went with it, in the same flush) is left
  // out, as is the last probe, whose copy may not have come yet.
  struct Sent {
    std::vector<std::uint8_t> bytes;
    int times = 0;
  };
  auto sent = [&](bool handshake) {
    std::lock_guard lock(link->seen->mu);
    const auto& s = *link->seen;
    std::vector<Sent> out;
    for (std::size_t i = 0; i < s.after.size(); ++i) {
      const auto& d = s.after[i];
      if (s.at[i] - s.at[0] < 10ms) continue;
      const bool hs = holds_handshake(d, 0);
      if (hs != handshake || (!hs && d.size() <= 1300)) continue;
      auto it = std::find_if(out.begin(), out.end(), [&](const Sent& x) { return x.bytes == d; });
      if (it == out.end()) it = out.insert(out.end(), Sent{d, 0});
      ++it->times;
    }
    if (!out.empty()) out.pop_back();
    return out;
  };
  ASSERT_TRUE(testing::eventually("four Handshake probes", [&] { return sent(true).size() >= 4; }, 30s));
  for (const auto& p : sent(true)) EXPECT_EQ(p.times, 2) << "a Handshake probe of " << p.bytes.size() << " bytes";
  for (const auto& p : sent(false)) EXPECT_EQ(p.times, 1) << "a path MTU probe of " << p.bytes.size() << " bytes";
  conn.close(0, "");
}

}  // namespace
}  // namespace vyr::quic
