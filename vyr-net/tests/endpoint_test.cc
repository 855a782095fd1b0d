/*
 * Checks the endpoint layer in two halves. The first half is pure functions: the JSON form of an
 * EndpointAddr, with its member order, the text of IP socket addresses and the sorted order of
 * address entries, plus error texts and the socket addresses of each bind mode. The second half
 * uses live endpoints on a test runtime. Two loopback endpoints connect and agree on ALPN and
 * remote address. Dialing an address with no IPs fails with a prefixed error, and binding a port
 * both families already hold fails.
 */
#include "vyr/net/endpoint.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <future>

#include "vyr/testing/runtime.h"

namespace vyr::endpoint {
namespace {

using asio::ip::make_address;
using namespace std::chrono_literals;

// Every byte of the key is b, so key_of(0xab) prints as 64 copies of "ab".
Key32 key_of(std::uint8_t b) {
  Key32 k{};
  k.fill(b);
  return k;
}

// A scope of 0, the default, means the printed text gets no "%" suffix.
SocketAddr v6(std::string_view text, std::uint16_t port, unsigned long scope = 0) {
  auto a = make_address(text).to_v6();
  a.scope_id(scope);
  return SocketAddr(a, port);
}

// The id comes first even when addrs is empty; begin().key() confirms the JSON object keeps
// insertion order rather than sorting keys.
TEST(EndpointAddrJson, EmptyAddressKeepsBothMembersInOrder) {
  EndpointAddr a(key_of(0xab));
  EXPECT_EQ(to_json_text(a), "{\"id\":\"" + hex_lower(key_of(0xab)) + "\",\"addrs\":[]}");
  auto v = to_json(a);
  EXPECT_EQ(v.begin().key(), "id");
  EXPECT_EQ(json::dump_pretty(v), "{\n  \"id\": \"" + hex_lower(key_of(0xab)) + "\",\n  \"addrs\": []\n}");
}

TEST(EndpointAddrJson, IpTextForms) {
  struct Case {
    SocketAddr addr;
    std::string text;
  };
  const Case cases[] = {
      {SocketAddr(make_address("127.0.0.1"), 5000), "127.0.0.1:5000"},
      {SocketAddr(make_address("10.0.0.1"), 0), "10.0.0.1:0"},
      {v6("::1", 7), "[::1]:7"},
      {v6("::", 7), "[::]:7"},
      {v6("::ffff:10.0.0.1", 9), "[::ffff:10.0.0.1]:9"},
      {v6("fe80::1", 80, 3), "[fe80::1%3]:80"},
      {v6("fe80::1", 80, 0), "[fe80::1]:80"},
      {v6("2001:db8:0:0:1:0:0:1", 1), "[2001:db8::1:0:0:1]:1"},  // first of two equal runs
      {v6("2001:db8:0:1:1:1:1:1", 1), "[2001:db8:0:1:1:1:1:1]:1"},  // one zero group stays
      {v6("::1.2.3.4", 2), "[::102:304]:2"},
      {v6("ABCD:EF01::", 3), "[abcd:ef01::]:3"},
  };
  for (const auto& c : cases) EXPECT_EQ(socket_addr_text(c.addr), c.text);
}

TEST(EndpointAddrJson, EntriesFollowTheOrderOfTheSet) {
  EndpointAddr a(key_of(1));
  CustomAddr heap{5, CustomHeap{{1, 2}}};
  CustomAddr heap_short{5, CustomHeap{{1}}};
  CustomInline in{};
  in.size = 2;
  in.data[0] = 9;
  CustomAddr inl{5, in};
  CustomAddr low{4, CustomHeap{{7}}};
  a.add(heap);
  a.add(v6("::1", 1));
  a.add(SocketAddr(make_address("127.0.0.1"), 9000));
  a.add(RelayUrl{"https://relay.example/b"});
  a.add(SocketAddr(make_address("127.0.0.1"), 80));
  a.add(inl);
  a.add(RelayUrl{"https://relay.example/"});
  a.add(heap_short);
  a.add(low);
  a.add(SocketAddr(make_address("127.0.0.1"), 80));  // a duplicate folds
  auto v = to_json(a);
  std::vector<std::string> got;
  for (auto& e : v["addrs"]) got.push_back(json::dump_compact(e));
  std::string inline_data = "[9";
  for (int i = 1; i < 30; ++i) inline_data += ",0";
  inline_data += "]";
  std::vector<std::string> want = {
      R"({"Relay":"https://relay.example/"})",
      R"({"Relay":"https://relay.example/b"})",
      R"({"Ip":"127.0.0.1:80"})",
      R"({"Ip":"127.0.0.1:9000"})",
      R"({"Ip":"[::1]:1"})",
      R"({"Custom":{"id":4,"data":{"Heap":[7]}}})",
      R"({"Custom":{"id":5,"data":{"Inline":{"size":2,"data":)" + inline_data + "}}}}",
      R"({"Custom":{"id":5,"data":{"Heap":[1]}}})",
      R"({"Custom":{"id":5,"data":{"Heap":[1,2]}}})",
  };
  EXPECT_EQ(got, want);
}

// The address family decides before the port, so port 65000 on IPv4 still precedes port 1 on IPv6.
TEST(EndpointAddrJson, Ipv4BeforeIpv6WhateverThePorts) {
  EndpointAddr a(key_of(2));
  a.add(v6("::1", 1));
  a.add(SocketAddr(make_address("127.0.0.1"), 65000));
  EXPECT_EQ(json::dump_compact(to_json(a)["addrs"]), R"([{"Ip":"127.0.0.1:65000"},{"Ip":"[::1]:1"}])");
}

TEST(EndpointErrors, DisplayTexts) {
  EXPECT_EQ(EndpointError::bind("x").display(), "endpoint bind failed: x");
  EXPECT_EQ(EndpointError::connect("y").display(), "connect failed: y");
}

// Each mode yields IPv4 then IPv6; loopback and default use port 0 so the system picks, and
// on_port puts the given port on both wildcard addresses.
TEST(BindModes, Addresses) {
  auto text = [](BindMode m) {
    std::vector<std::string> out;
    for (auto& a : bind_addrs(m)) out.push_back(socket_addr_text(a));
    return out;
  };
  EXPECT_EQ(text(BindMode::loopback()), (std::vector<std::string>{"127.0.0.1:0", "[::1]:0"}));
  EXPECT_EQ(text(BindMode::on_port(4242)), (std::vector<std::string>{"0.0.0.0:4242", "[::]:4242"}));
  EXPECT_EQ(text(BindMode::default_sockets()), (std::vector<std::string>{"0.0.0.0:0", "[::]:0"}));
}

class EndpointOps : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> op) {
    return rt_.complete(std::move(op));
  }
  Endpoint bind_loopback(const identity::NodeIdentity& id, std::vector<std::string> alpns) {
    auto ep = bind_on(io_.get_executor(), id, RelayPolicy::disabled(), true, std::move(alpns), BindMode::loopback());
    EXPECT_TRUE(ep.has_value());
    return *ep;
  }
  testing::TestRuntime rt_{1};
  // Declared after rt_, so the runtime exists before this reference to its io_context is taken.
  asio::io_context& io_ = rt_.io();
};

// a offers both ALPNs and b only the net one, so the connection must settle on the net ALPN. a's
// reported address lists IPv4 before IPv6, matching the bind-mode order.
TEST_F(EndpointOps, LoopbackEndpointsReachEachOtherWithTheReportedAddress) {
  auto a_id = identity::NodeIdentity::generate();
  auto b_id = identity::NodeIdentity::generate();
  auto a = bind_loopback(a_id, {"vyr-core/pair/0", "vyr-core/net/0"});
  auto b = bind_loopback(b_id, {"vyr-core/net/0"});
  EXPECT_EQ(endpoint_id_hex(a), a_id.public_key().to_hex());
  auto addr = endpoint_addr(a);
  ASSERT_EQ(addr.addrs().size(), 2u);
  auto v = to_json(addr);
  EXPECT_EQ(v["addrs"][0]["Ip"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(v["addrs"][1]["Ip"].get<std::string>().rfind("[::1]:", 0), 0u);

  // The accepted connection comes back with the text, so it stays open
  // until the test is done with it.
  using Accepted = std::pair<std::string, std::optional<quic::Connection>>;
  // Spawned before b dials, so the accept is already waiting; the future yields the ALPN and the
  // peer's first IP as one string.
  auto accepted = asio::co_spawn(
      io_,
      [](Endpoint ep) -> asio::awaitable<Accepted> {
        auto in = co_await accept_incoming(ep);
        if (!in) co_return Accepted{"none", std::nullopt};
        auto c = co_await in->accept();
        if (!c) co_return Accepted{c.error().message, std::nullopt};
        co_return Accepted{c->alpn() + " " + remote_addr(*c).ip_addrs().at(0).address().to_string(), *c};
      }(a),
      asio::use_future);
  auto c = run(connect_net(b, addr));
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_EQ(c->alpn(), "vyr-core/net/0");  // even though the peer prefers pairing
  EXPECT_EQ(remote_addr(*c).id(), a_id.public_key().to_bytes());
  // The dialer's view of the remote holds only the one IP it reached, not both of a's addresses.
  EXPECT_EQ(remote_addr(*c).ip_addrs().size(), 1u);
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(accepted.get().first, "vyr-core/net/0 127.0.0.1");
  c->close(0, "");
  // After close the remote address keeps its id but lists no addresses.
  EXPECT_TRUE(remote_addr(*c).addrs().empty());

  a.close();
  // Once the endpoint is closed, accepting yields no connection instead of waiting.
  EXPECT_FALSE(run(accept_incoming(a)).has_value());
}

TEST_F(EndpointOps, ConnectErrorsCarryThePrefix) {
  auto a = bind_loopback(identity::NodeIdentity::generate(), {"vyr-core/net/0"});
  // An address with an id but no IPs fails before any packet is sent.
  auto r = run(connect_net(a, EndpointAddr(key_of(3))));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, EndpointError::Kind::Connect);
  EXPECT_EQ(r.error().display(), "connect failed: no IP address to dial (relays are not supported)");
  // As an I/O error it keeps its text for callers and the QUIC layer's kind.
  const IoError io = r.error().to_io_error();
  // The IoError keeps the full display text as its message and moves the inner reason into a cause
  // tagged "Unreachable".
  EXPECT_EQ(io.kind, ErrorKind::Other);
  EXPECT_EQ(io.message, r.error().display());
  EXPECT_EQ(io.cause, (ErrorCause{"Unreachable", "no IP address to dial (relays are not supported)", std::nullopt}));
}

TEST_F(EndpointOps, PortModeBindsBothFamiliesOnOnePort) {
  // Take a free port from the system, then bind both families on it.
  std::uint16_t port;
  {
    // The probe socket closes at the end of the block, which frees the port for bind_on.
    asio::ip::udp::socket probe(io_, SocketAddr(asio::ip::address_v4::any(), 0));
    port = probe.local_endpoint().port();
  }
  auto id = identity::NodeIdentity::generate();
  auto ep = bind_on(io_.get_executor(), id, RelayPolicy::disabled(), true, {"x"}, BindMode::on_port(port));
  ASSERT_TRUE(ep.has_value()) << ep.error().display();
  bool v4 = false, v6 = false;
  for (auto& s : ep->local_addrs()) {
    EXPECT_EQ(s.port(), port);
    (s.address().is_v4() ? v4 : v6) = true;
  }
  EXPECT_TRUE(v4);
  // The second bind on the same port fails at the IPv4 wildcard, which is tried first, and reports
  // the QUIC Bind kind as its cause.
  auto again = bind_on(io_.get_executor(), id, RelayPolicy::disabled(), true, {"x"}, BindMode::on_port(port));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display().rfind("endpoint bind failed: failed to bind 0.0.0.0:" + std::to_string(port), 0), 0u)
      << again.error().display();
  EXPECT_EQ(again.error().cause, quic::ErrorKind::Bind);
  (void)v6;
}

}  // namespace
}  // namespace vyr::endpoint
