/*
 * Checks the rendezvous meet endpoint from both ends on one TestRuntime. bind_meet binds a
 * loopback meet endpoint for a subnet name and step. probe plays the joiner: it connects, sends a
 * probe of a chosen length and reads the reply. The answering tests spawn answer_meet on the
 * runtime's executor before running probe, because rt.run blocks until the joiner is done. They
 * then compare the reply with the host address wrapped by put_field and check the server's own
 * result.
 */
#include "vyr/net/pairing/meet.h"

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include "vyr/base/bytes.h"
#include "vyr/testing/runtime.h"

namespace vyr::meet {
namespace {

using namespace std::chrono_literals;
using vyr::testing::TestRuntime;

// Drives bind_rendezvous to completion on the runtime with relays disabled and loopback binding.
// An empty outer result from rt.run becomes a bind error, so callers handle only one Result type.
endpoint::Result<MeetEndpoint> bind_meet(TestRuntime& rt, std::string_view subnet,
                                         std::uint64_t step) {
  auto r = rt.run(bind_rendezvous(subnet, step, endpoint::RelayPolicy::disabled(), true,
                                  endpoint::BindMode::loopback()));
  if (!r) return std::unexpected(endpoint::EndpointError::bind("bind did not end"));
  return std::move(*r);
}

// The joiner's side: connects to the meet endpoint, sends the probe and
// reads the reply to its end; the error text when a step fails.
asio::awaitable<std::expected<Bytes, std::string>> probe(endpoint::EndpointAddr meet_addr,
                                                          std::size_t probe_len) {
  std::vector<std::string> alpns{std::string(kMeetAlpn)};
  // The client gets a fresh generated identity and offers only kMeetAlpn, the same ALPN the
  // connect below asks for.
  auto client = co_await endpoint::bind(identity::NodeIdentity::generate(),
                                        endpoint::RelayPolicy::disabled(), true, std::move(alpns),
                                        endpoint::BindMode::loopback());
  if (!client) co_return std::unexpected(client.error().display());
  auto conn = co_await endpoint::connect(*client, std::move(meet_addr), std::string(kMeetAlpn));
  if (!conn) co_return std::unexpected(conn.error().display());
  auto bi = co_await conn->open_bi();
  if (!bi) co_return std::unexpected("open_bi: " + bi.error().message);
  // Only the length matters here; the filler byte is arbitrary.
  Bytes body(probe_len, 0x5a);
  if (auto w = co_await bi->send.write_all(body); !w)
    co_return std::unexpected("write: " + w.error().message);
  // finish ends the send stream, so a probe of length 0 is nothing but this end of stream.
  if (auto f = co_await bi->send.finish(); !f) co_return std::unexpected("finish: " + f.error().message);
  // Reads at most 1 << 16 bytes until the meet side finishes its stream; an empty vector means
  // nothing was written back.
  auto reply = co_await bi->recv.read_to_end(1 << 16);
  // The connection is closed whether or not the read worked, before the read result decides the
  // return value.
  conn->close(0, "done");
  if (!reply) co_return std::unexpected("read: " + reply.error().message);
  co_return std::move(*reply);
}

// The label is 33 bytes and its first 30 bytes differ from the rendezvous label. Two binds with
// the same name and step share one endpoint id, and the next step gives a different one.
TEST(Meet, IdentityLabelsAndDerivedIdAreSharedByEveryHost) {
  EXPECT_EQ(kRendezvousIdentityLabel.size(), 33u);
  EXPECT_NE(kRendezvousIdentityLabel.substr(0, 30), rendezvous::kRendezvousLabel);
  TestRuntime rt;
  auto a = bind_meet(rt, "home", 56666666);
  auto b = bind_meet(rt, "home", 56666666);
  auto next = bind_meet(rt, "home", 56666667);
  ASSERT_TRUE(a && b && next);
  // The expected id is recomputed from rendezvous_key for the same name and step, so any host
  // knowing both gets the same public key.
  std::string want =
      rendezvous_identity(rendezvous::rendezvous_key("home", 56666666)).public_key().to_hex();
  EXPECT_EQ(endpoint::endpoint_id_hex(a->endpoint()), want);
  EXPECT_EQ(endpoint::endpoint_id_hex(b->endpoint()), want);
  EXPECT_NE(endpoint::endpoint_id_hex(next->endpoint()), want);
}

// Probes of each length are answered, one after the other, by one endpoint.
void expect_answered(std::initializer_list<std::size_t> lengths) {
  TestRuntime rt;
  auto meet = bind_meet(rt, "home", 7);
  ASSERT_TRUE(meet) << meet.error().display();
  auto host = identity::NodeIdentity::generate();
  // The address is only reported to the joiner, so port 4242 is just a value to echo. The reply
  // must equal its JSON text wrapped by put_field.
  endpoint::EndpointAddr own(host.public_key().to_bytes());
  own.add(endpoint::SocketAddr(asio::ip::make_address("127.0.0.1"), 4242));
  std::string own_json = endpoint::to_json_text(own);

  for (std::size_t len : lengths) {
    // A fresh answer_meet is spawned for every length, because each call completes after one
    // probe, as the wait further down requires.
    auto answer = asio::co_spawn(rt.executor(), answer_meet(*meet, own), asio::use_future);
    auto reply = rt.run(probe(endpoint::endpoint_addr(meet->endpoint()), len));
    // On a failed probe, the server's outcome is added to the report if it ended within 5 s,
    // showing which side broke.
    if (!reply || !*reply) {
      if (answer.wait_for(5s) == std::future_status::ready) {
        auto r = answer.get();
        ADD_FAILURE() << "server: " << (r ? "ok" : r.error().display());
      }
    }
    ASSERT_TRUE(reply && *reply) << len << (reply ? " " + reply->error() : "");
    Bytes want;
    put_field(want, own_json);
    EXPECT_EQ(**reply, want) << len;
    EXPECT_NE(own_json.find(host.public_key().to_hex()), std::string::npos);
    // The server coroutine must end with success after each probe before the next length is tried.
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    auto r = answer.get();
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
  }
}

// kMaxProbeLen itself is the largest length that is still answered.
TEST(Meet, AnswersProbesUpToTheLimitWithTheOwnAddress) { expect_answered({1, 100, kMaxProbeLen}); }

// An empty probe (the joiner finishes its stream at once, with no data) is
// answered like any other.
TEST(Meet, AnswersAnEmptyProbe) { expect_answered({0}); }

// One byte over kMaxProbeLen: the joiner reads an error or nothing, and answer_meet returns a
// Protocol error whose text names the probe read.
TEST(Meet, RefusesAProbeOverTheLimitWithoutReply) {
  TestRuntime rt;
  auto meet = bind_meet(rt, "home", 7);
  ASSERT_TRUE(meet) << meet.error().display();
  auto own = endpoint::endpoint_addr(meet->endpoint());
  auto answer = asio::co_spawn(rt.executor(), answer_meet(*meet, own), asio::use_future);
  auto reply = rt.run(probe(endpoint::endpoint_addr(meet->endpoint()), kMaxProbeLen + 1));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(!*reply || (*reply)->empty());  // no reply was written
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  auto r = answer.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, MeetError::Kind::Protocol);
  EXPECT_TRUE(r.error().display().starts_with("rendezvous meet protocol error: read probe: "))
      << r.error().display();
}

TEST(Meet, ClosedEndpointFailsAtOnce) {
  TestRuntime rt;
  auto meet = bind_meet(rt, "home", 7);
  ASSERT_TRUE(meet);
  endpoint::Endpoint handle = meet->endpoint();  // copies share the endpoint
  handle.close();
  // Closing through the copy also closes the endpoint answer_meet uses, so it returns an Endpoint
  // error inside the 5 s run limit instead of waiting for a probe.
  auto r = rt.run(answer_meet(*meet, endpoint::endpoint_addr(meet->endpoint())), 5s);
  // The outer result shows the call ended in time; the inner one carries the MeetError.
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind, MeetError::Kind::Endpoint);
  EXPECT_EQ(r->error().display(), "rendezvous meet: endpoint bind failed: meet endpoint closed");
}

}  // namespace
}  // namespace vyr::meet
