/*
 * Tests the network host over real loopback sockets: starting, dialing, closing and dropping
 * hosts, with the results checked through counts, the presence event log and shared state read by
 * HostAccess. Each host runs two worker threads named "vyr-broker-net", counted through /proc to
 * show that a start, a failed start and a drop leave none behind. Dials register a connection on
 * both sides under ids that grow from 1 and are never reused, and each admission or close of a
 * counted connection adds one event. Failed dials and binds carry ErrorKind::Other with a cause
 * that keeps the lower layer's kind of failure. Connections over other protocol identifiers, and
 * refused seed exchanges, take no id and log nothing.
 */
#include "vyr/daemon/nethost.h"


#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <dirent.h>

#include <fstream>
#include <future>

#include "vyr/net/pairing/ntp.h"
#include "vyr/testing/hosts.h"
#include "vyr/testing/log_capture.h"
#include "vyr/testing/runtime.h"
#include "vyr/testing/temp_home.h"

namespace vyr::nethost {
namespace {

using namespace std::chrono_literals;

using vyr::testing::eventually;
using vyr::testing::start_host;
using Access = nethost::HostAccess;
using vyr::testing::TestRuntime;

// Copies the events out through with(), so a test compares a snapshot that events logged later do
// not change.
std::vector<msg::NetPresenceEvent> events(const NetHost& h) {
  return Access::shared(h)->event_log.with(
      [](EventLog& l) { return std::vector<msg::NetPresenceEvent>(l.events.begin(), l.events.end()); });
}

// Counts this process's threads whose comm name is "vyr-broker-net"; gives -1 when /proc/self/task
// cannot be opened.
int broker_threads() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  while (auto* e = readdir(d)) {
    // Skips the "." and ".." entries, which are not thread ids.
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    // The comm file ends in a newline, which getline drops, so the name can be compared whole;
    // Linux keeps at most 15 characters of a thread name, and this one fits.
    std::getline(f, name);
    if (name == "vyr-broker-net") ++n;
  }
  closedir(d);
  return n;
}

quic::Connection entry_connection(const NetHost& h, std::uint64_t id) { return Access::connection(h, id); }

TEST(NetHostText, BoundDurations) {
  // Whole seconds print as seconds, fractions of at least a second as seconds with trailing zeros
  // dropped (1050ms gives "1.05s"), and less than a second as milliseconds.
  EXPECT_EQ(duration_text(10s), "10s");
  EXPECT_EQ(duration_text(2500ms), "2.5s");
  EXPECT_EQ(duration_text(500ms), "500ms");
  EXPECT_EQ(duration_text(1050ms), "1.05s");
  EXPECT_EQ(bound_exceeded_text(10s),
            "broker QUIC op exceeded the 10s bound (peer unresponsive) \xe2\x80\x94 failing as an ordinary "
            "per-peer error");
}

TEST(NetHost, StartsWithTwoNamedWorkersAndEmptyTables) {
  const int before = broker_threads();
  {
    auto h = start_host();
    ASSERT_TRUE(h);
    EXPECT_EQ(broker_threads(), before + 2);
    EXPECT_EQ(h->connection_count(), 0u);
    EXPECT_TRUE(h->proven_subnets(1).empty());
    EXPECT_EQ(h->op_timeout(), 10s);
    // A loopback start leaves NTP off; the bind-failure test below shows that another bind mode
    // turns it on.
    EXPECT_FALSE(ntp::enabled());
    EXPECT_EQ(h->endpoint_addr().id(), h->public_key().to_bytes());
  }
  // A joined thread can linger in /proc for a moment after its join.
  EXPECT_TRUE(eventually([&] { return broker_threads() == before; })) << broker_threads();
}

TEST(NetHost, BindFailureIsKindOtherAndLeavesNoWorker) {
  asio::io_context io;
  // Binding port 0 takes a free ephemeral port; holding this socket makes the host's bind on the
  // same port fail.
  asio::ip::udp::socket taken(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
  const auto port = taken.local_endpoint().port();
  const int before = broker_threads();
  auto h = NetHost::start(NetHostConfig{endpoint::RelayPolicy::disabled(), identity::NodeIdentity::generate(),
                                        {}, endpoint::BindMode::on_port(port), true});
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().kind, ErrorKind::Other);
  EXPECT_EQ(h.error().message.rfind("endpoint bind failed: ", 0), 0u) << h.error().message;
  ASSERT_TRUE(h.error().cause);
  EXPECT_EQ(h.error().cause->kind, "Bind");
  EXPECT_EQ(h.error().message, "endpoint bind failed: " + h.error().cause->message);
  // A start that failed must still leave the worker count where it was.
  EXPECT_TRUE(eventually([&] { return broker_threads() == before; })) << broker_threads();
  EXPECT_TRUE(ntp::enabled());  // a non-loopback start switched it on first
}

TEST(NetHost, DialRegistersOnBothSidesAndCloseUnregisters) {
  auto a = start_host();
  auto b = start_host();
  const std::string a_hex = a->public_key().to_hex();
  const std::string b_hex = b->public_key().to_hex();
  auto r = a->dial(b->endpoint_addr());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // The first connection of a host gets id 1, paired with the peer's public key in hex.
  EXPECT_EQ(*r, std::make_pair(std::uint64_t{1}, b_hex));
  ASSERT_TRUE(eventually([&] { return b->connection_count() == 1; }));
  EXPECT_EQ(a->connection_count(), 1u);
  EXPECT_TRUE(a->proven_subnets(1).empty());
  EXPECT_TRUE(b->proven_subnets(1).empty());
  ASSERT_EQ(events(*a).size(), 1u);
  // The first event is numbered 0 and names the connection id and the peer.
  EXPECT_EQ(events(*a)[0], (msg::NetPresenceEvent{0, "connected", 1, b_hex}));
  ASSERT_EQ(events(*b).size(), 1u);
  EXPECT_EQ(events(*b)[0], (msg::NetPresenceEvent{0, "connected", 1, a_hex}));

  // A second dial to the same peer is a second connection with its own id.
  auto r2 = a->dial(b->endpoint_addr());
  ASSERT_TRUE(r2.has_value()) << r2.error().message;
  EXPECT_EQ(r2->first, 2u);
  ASSERT_TRUE(eventually([&] { return b->connection_count() == 2; }));

  // Closing from the dialer's side removes connection 1 on both hosts.
  entry_connection(*a, 1).close(0, "done");
  ASSERT_TRUE(eventually([&] { return a->connection_count() == 1 && b->connection_count() == 1; }));
  // The second dial's connect was event 1, so the close of connection 1 is event 2 on each side.
  ASSERT_TRUE(eventually([&] { return events(*a).size() == 3 && events(*b).size() == 3; }));
  EXPECT_EQ(events(*a)[2], (msg::NetPresenceEvent{2, "disconnected", 1, b_hex}));
  EXPECT_EQ(events(*b)[2], (msg::NetPresenceEvent{2, "disconnected", 1, a_hex}));
  EXPECT_TRUE(a->proven_subnets(1).empty());

  // Ids are never reused.
  auto r3 = a->dial(b->endpoint_addr());
  ASSERT_TRUE(r3.has_value());
  EXPECT_EQ(r3->first, 3u);
}

TEST(NetHost, DroppingAHostLogsNoDisconnect) {
  auto a = start_host();
  auto b = start_host();
  ASSERT_TRUE(a->dial(b->endpoint_addr()).has_value());
  // The shared state outlives the host, so its log can still be read after the drop.
  auto a_shared = Access::shared(*a);
  a.reset();
  EXPECT_EQ(a_shared->event_log.with([](EventLog& l) { return l.events.size(); }), 1u);
  // The peer sees the connection end.
  EXPECT_TRUE(eventually([&] { return b->connection_count() == 0; }));
}

// Whether a socket can take the address now: nothing holds it any more.
bool udp_free(const endpoint::SocketAddr& a) {
  // The address is free when a fresh socket can open and bind it; that socket closes again on
  // return.
  asio::io_context io;
  asio::ip::udp::socket s(io);
  asio::error_code ec;
  s.open(a.protocol(), ec);
  if (!ec) s.bind(a, ec);
  return !ec;
}

// The socket addresses of an endpoint address in its JSON form.
std::vector<endpoint::SocketAddr> ip_addrs_of(const json::Value& addr) {
  std::vector<endpoint::SocketAddr> out;
  for (const auto& a : addr["addrs"]) {
    std::string text = a["Ip"].get<std::string>();
    // Splitting at the last colon keeps an IPv6 address whole; its brackets are removed next.
    auto colon = text.rfind(':');
    std::string ip = text.substr(0, colon);
    if (ip.starts_with('[')) ip = ip.substr(1, ip.size() - 2);
    out.emplace_back(asio::ip::make_address(ip), static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
  }
  return out;
}

TEST(NetHost, DroppingAHostReleasesItsEndpointAndItsMeetEndpoints) {
  vyr::testing::TempHome home;
  // A subnet file makes the host start a meet endpoint for "home", which it announces in a
  // PAIR_MEET_UP line.
  home.write("subnet.json", R"({"subnets": [
    {"name": "home", "seed_hex": "000102030405060708090a0b0c0d0e0f10111213", "epoch": 1, "created": "t"}]})");
  testing::LogCapture log;
  auto h = start_host();
  ASSERT_TRUE(h);
  ASSERT_TRUE(eventually([&] { return !log.with_prefix("PAIR_MEET_UP:home ").empty(); }));
  const std::string up = log.with_prefix("PAIR_MEET_UP:home ")[0];
  auto meet = json::parse_strict(up.substr(up.find(" addr=") + 6));
  ASSERT_TRUE(meet) << up;
  auto held = ip_addrs_of(*meet);
  // The meet endpoint's JSON address lists two socket addresses.
  ASSERT_EQ(held.size(), 2u) << up;
  for (const auto& a : h->endpoint_addr().ip_addrs()) held.push_back(a);
  for (const auto& a : held) EXPECT_FALSE(udp_free(a)) << endpoint::socket_addr_text(a);
  h.reset();
  // Each socket, of the host endpoint and of the meet endpoint, must be released by the time
  // reset() returns.
  for (const auto& a : held) EXPECT_TRUE(udp_free(a)) << endpoint::socket_addr_text(a);
}

// A failed connect keeps the QUIC layer's kind of failure under its text:
// a refused handshake is told from an address that cannot be reached.
TEST(NetHost, DialChecksThePeersIdentity) {
  auto a = start_host();
  auto b = start_host();
  // A random id with b's real addresses: the handshake reaches b, but b proves a different id.
  endpoint::EndpointAddr wrong(identity::NodeIdentity::generate().public_key().to_bytes());
  for (auto& s : b->endpoint_addr().ip_addrs()) wrong.add(s);
  auto r = a->dial(wrong);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Other);
  EXPECT_EQ(r.error().message.rfind("connect failed: peer proved endpoint id ", 0), 0u) << r.error().message;
  ASSERT_TRUE(r.error().cause);
  EXPECT_EQ(r.error().cause->kind, "Handshake");
  EXPECT_EQ(r.error().message, "connect failed: " + r.error().cause->message);
  // An id with no IP address fails as Unreachable without any traffic.
  auto nowhere = a->dial(endpoint::EndpointAddr(b->public_key().to_bytes()));
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_EQ(nowhere.error().message, "connect failed: no IP address to dial (relays are not supported)");
  ASSERT_TRUE(nowhere.error().cause);
  EXPECT_EQ(nowhere.error().cause->kind, "Unreachable");
  EXPECT_EQ(a->connection_count(), 0u);
  // A later dial that succeeds is the first thing the peer registers.
  ASSERT_TRUE(a->dial(b->endpoint_addr()).has_value());
  ASSERT_TRUE(eventually([&] { return b->connection_count() == 1; }));
  EXPECT_EQ(events(*b), (std::vector<msg::NetPresenceEvent>{{0, "connected", 1, a->public_key().to_hex()}}));
}

// A plain QUIC client that offers one protocol identifier to a host.
quic::Result<quic::Connection> raw_connect(TestRuntime& rt, const NetHost& host, std::string alpn,
                                           quic::Endpoint& ep) {
  quic::EndpointConfig cfg;
  cfg.secret_key = identity::NodeIdentity::generate().secret_bytes();
  cfg.alpns = {alpn};
  cfg.bind_addrs = endpoint::bind_addrs(endpoint::BindMode::loopback());
  // The endpoint goes to the caller through ep, so the connection's endpoint lives until the
  // caller closes it.
  ep = *quic::Endpoint::bind(rt.executor(), cfg);
  auto addr = host.endpoint_addr();
  // rt.run gives nothing when the connect did not finish; that case becomes an error of its own.
  auto r = rt.run(ep.connect(addr.id(), addr.ip_addrs(), alpn));
  EXPECT_TRUE(r.has_value()) << "connect did not finish";
  return r ? std::move(*r) : std::unexpected(quic::Error{"connect did not finish"});
}

TEST(NetHost, PairingConnectionsAreNeverCountedAndUnknownProtocolsFail) {
  auto b = start_host();
  auto mesh_peer = start_host();
  TestRuntime rt;
  quic::Endpoint ep;
  // The pair protocol is accepted by the handshake but does not count as a connection.
  auto pair = raw_connect(rt, *b, "vyr-core/pair/0", ep);
  ASSERT_TRUE(pair.has_value()) << pair.error().message;
  EXPECT_EQ(pair->alpn(), "vyr-core/pair/0");
  // The pair host serves it (waiting for the joiner's stream). A mesh
  // connection made after it is the first the host registers and logs.
  auto mesh = mesh_peer->dial(b->endpoint_addr());
  ASSERT_TRUE(mesh.has_value()) << mesh.error().message;
  ASSERT_TRUE(eventually([&] { return b->connection_count() == 1; }));
  const std::string peer_hex = mesh_peer->public_key().to_hex();
  EXPECT_EQ(events(*b), (std::vector<msg::NetPresenceEvent>{{0, "connected", 1, peer_hex}}));

  // Its close logs nothing either: the mesh connection's later close is the
  // next event.
  pair->close(0, "");
  entry_connection(*mesh_peer, mesh->first).close(0, "");
  ASSERT_TRUE(eventually([&] { return events(*b).size() == 2; }));
  EXPECT_EQ(events(*b)[1], (msg::NetPresenceEvent{1, "disconnected", 1, peer_hex}));
  EXPECT_EQ(b->connection_count(), 0u);

  quic::Endpoint ep2;
  // An unknown protocol identifier fails the connect, and no connection is counted.
  auto other = raw_connect(rt, *b, "vyr-core/other/0", ep2);
  EXPECT_FALSE(other.has_value());
  EXPECT_EQ(b->connection_count(), 0u);
  // The raw endpoints are closed before the runtime that runs them goes.
  ep.close();
  ep2.close();
}

SubnetProvider provider_of(std::vector<SubnetSeed> seeds) {
  // The seeds are captured by value, so each call of the provider gives the same list.
  return SubnetProvider([seeds] { return seeds; });
}

TEST(NetHost, WithAProviderAdmissionFollowsTheExchange) {
  // Both hosts hold the same 20-byte seed under "home", so the exchange proves that subnet to each
  // side.
  Bytes seed(20, 0x42);
  auto a = start_host(provider_of({SubnetSeed{"home", seed, std::nullopt, 2}}));
  auto b = start_host(provider_of({SubnetSeed{"home", seed, std::nullopt, 2}}));
  auto r = a->dial(b->endpoint_addr());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, std::make_pair(std::uint64_t{1}, b->public_key().to_hex()));
  // The dialer knows its proven subnets once dial returns; the acceptor may register a moment
  // later, hence the wait.
  EXPECT_EQ(a->proven_subnets(1), SubnetSet{"home"});
  ASSERT_TRUE(eventually([&] { return b->connection_count() == 1; }));
  EXPECT_EQ(b->proven_subnets(1), SubnetSet{"home"});

  // Refused dials show one text; the cause says why the exchange refused.
  const struct {
    SubnetSeed held;
    std::string why;
  } refusals[] = {
      {SubnetSeed{"work", seed, std::nullopt, 2}, "no common subnet"},
      {SubnetSeed{"home", Bytes(20, 0x43), std::nullopt, 2}, "nothing proven"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.why);
    auto c = start_host(provider_of({r.held}));
    auto refused = c->dial(b->endpoint_addr());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "seed-proof failed: peer is not a subnet member");
    // The refusal's cause carries the kind "NotAMember", the reason for each case and no further
    // cause.
    EXPECT_EQ(refused.error().cause, (ErrorCause{"NotAMember", r.why, std::nullopt}));
    EXPECT_EQ(c->connection_count(), 0u);
  }
  // The refused attempt took no id and logged nothing: the next admitted
  // connection is the acceptor's second.
  ASSERT_TRUE(a->dial(b->endpoint_addr()).has_value());
  ASSERT_TRUE(eventually([&] { return b->connection_count() == 2; }));
  const std::string a_hex = a->public_key().to_hex();
  EXPECT_EQ(events(*b), (std::vector<msg::NetPresenceEvent>{{0, "connected", 1, a_hex}, {1, "connected", 2, a_hex}}));
}

}  // namespace
}  // namespace vyr::nethost
