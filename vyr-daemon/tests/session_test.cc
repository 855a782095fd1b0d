// A connection's session on its own, over real loopback QUIC.
#include "vyr/daemon/session.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "vyr/daemon/nethost.h"
#include "vyr/testing/runtime.h"

namespace vyr::nethost {
namespace {

using namespace std::chrono_literals;
using vyr::testing::eventually;
using vyr::testing::TestRuntime;

// Binds a loopback endpoint with a freshly generated key and the single ALPN "x/0"; the
// dereference takes for granted that the bind succeeded.
quic::Endpoint loopback_endpoint(TestRuntime& rt) {
  quic::EndpointConfig cfg;
  cfg.secret_key = identity::NodeIdentity::generate().secret_bytes();
  cfg.alpns = {"x/0"};
  cfg.bind_addrs = endpoint::bind_addrs(endpoint::BindMode::loopback());
  return *quic::Endpoint::bind(rt.executor(), cfg);
}

// Returns nullopt if either step fails, accepting the incoming attempt or completing its
// connection.
asio::awaitable<std::optional<quic::Connection>> accept_one(quic::Endpoint ep) {
  auto incoming = co_await ep.accept();
  if (!incoming) co_return std::nullopt;
  auto conn = co_await incoming->accept();
  if (!conn) co_return std::nullopt;
  co_return std::move(*conn);
}

// A stream that sends a little and stays open.
asio::awaitable<std::optional<quic::BiStream>> open_and_send(quic::Connection conn) {
  auto s = co_await conn.open_bi();
  if (!s || !co_await s->send.write_all(to_bytes("abc"))) co_return std::nullopt;
  co_return std::move(*s);
}

std::vector<std::string> event_kinds(Shared& shared) {
  // Copies the kinds while the log is held through with, so the caller gets a snapshot and not a
  // view into shared state.
  return shared.event_log.with([](EventLog& l) {
    std::vector<std::string> out;
    for (const auto& e : l.events) out.push_back(e.kind);
    return out;
  });
}

// Stopping a session ends its watcher, its stream-accept loop and its
// readers where they stand: no "disconnected", no stream ended, and its
// registrations go with it while its connection is still open.
TEST(Session, StopEndsItsTasksWithoutAnEventAndItsEntriesGo) {
  TestRuntime rt;
  auto server = loopback_endpoint(rt);
  auto client = loopback_endpoint(rt);
  // The accept is spawned before dialing so the server is already waiting; its future is then
  // given at most 20 s.
  auto accepted = asio::co_spawn(rt.executor(), accept_one(server), asio::use_future);
  auto addrs = server.local_addrs();
  auto dialed = rt.run(client.connect(server.id(), addrs, "x/0"));
  ASSERT_TRUE(dialed && dialed->has_value());
  ASSERT_EQ(accepted.wait_for(20s), std::future_status::ready);
  auto conn = accepted.get();
  ASSERT_TRUE(conn);

  auto shared = Shared::make();
  TaskGroup host_tasks(rt.executor());
  std::weak_ptr<Session> watched;
  {
    // Connection id 7 is the key later looked up in connections. The local pointer goes at the
    // closing brace, so only references held elsewhere keep the session alive for the later lock
    // and stop.
    auto session = Session::make(shared, host_tasks, std::move(*conn), 7, "aa");
    watched = session;
    session->start({"home"});
  }
  EXPECT_EQ(shared->connections.with([](ConnMap& m) { return m.at(7).proven; }), SubnetSet{"home"});
  auto open = rt.run(open_and_send(**dialed));
  ASSERT_TRUE(open && *open);
  // next_seq reaching 1 shows that stream 1's reader has taken in the "abc" chunk. The buffer is
  // kept so its eof flag can be checked after the stream entry is gone.
  ASSERT_TRUE(eventually([&] {
    auto e = shared->streams.find(1);
    return e && e->buffer->with([](StreamBuffer& b) { return b.next_seq == 1; });
  }));
  auto buffer = shared->streams.find(1)->buffer;

  watched.lock()->stop();
  ASSERT_TRUE(eventually([&] { return watched.expired(); }));
  EXPECT_EQ(shared->connections.with([](ConnMap& m) { return m.size(); }), 0u);
  EXPECT_EQ(shared->streams.size(), 0u);
  EXPECT_EQ(shared->streams.budget().bytes(), 0u);
  // eof still false shows the reader was cut off rather than seeing the stream end. The zero
  // budget shows its buffered bytes were given back.
  EXPECT_FALSE(buffer->with([](StreamBuffer& b) { return b.eof; }));
  EXPECT_EQ(event_kinds(*shared), std::vector<std::string>{"connected"});

  rt.shutdown();
  host_tasks.stop_in_place();
  client.close();
  server.close();
}

}  // namespace
}  // namespace vyr::nethost
