// The system's thin layer over the QUIC endpoint library: binding an
// endpoint for a node identity, dialing an endpoint address, accepting
// connections, and the endpoint address with its JSON form.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "vyr/base/bytes.h"
#include "vyr/base/error.h"
#include "vyr/base/json.h"
#include "vyr/proto/identity.h"
#include "vyr/quic/quic.h"

namespace vyr::endpoint {

using quic::Connection;
using quic::Endpoint;
using quic::Incoming;
using quic::Key32;
using quic::SocketAddr;

inline constexpr std::string_view kNetAlpn = "vyr-core/net/0";
inline constexpr std::string_view kPairAlpn = "vyr-core/pair/0";

// A set of relay servers. The QUIC layer contacts no relay, so a map is
// kept with the endpoint's settings and never used.
struct RelayMap {
  std::vector<std::string> urls;
};

class RelayPolicy {
 public:
  enum class Kind { Default = 0, Custom = 1, Disabled = 2 };
  RelayPolicy() : RelayPolicy(Kind::Default, nullptr) {}
  static RelayPolicy default_relays() { return RelayPolicy(Kind::Default, nullptr); }
  static RelayPolicy custom(std::shared_ptr<const RelayMap> map) { return RelayPolicy(Kind::Custom, std::move(map)); }
  static RelayPolicy disabled() { return RelayPolicy(Kind::Disabled, nullptr); }
  Kind kind() const { return kind_; }
  const std::shared_ptr<const RelayMap>& map() const { return map_; }

 private:
  RelayPolicy(Kind k, std::shared_ptr<const RelayMap> m) : kind_(k), map_(std::move(m)) {}
  Kind kind_;
  std::shared_ptr<const RelayMap> map_;
};

struct BindMode {
  enum class Kind { Default = 0, Loopback = 1, Port = 2 };
  Kind kind = Kind::Default;
  std::uint16_t port = 0;  // Port only

  static BindMode default_sockets() { return {Kind::Default, 0}; }
  static BindMode loopback() { return {Kind::Loopback, 0}; }
  static BindMode on_port(std::uint16_t p) { return {Kind::Port, p}; }
  bool operator==(const BindMode&) const = default;
};

// The bind addresses of a mode, in the order they are bound.
std::vector<SocketAddr> bind_addrs(BindMode mode);

struct EndpointError {
  enum class Kind { Bind = 0, Connect = 1 };
  Kind kind;
  std::string message;  // the library's text
  // What the QUIC layer said the failure was (Other for one of this layer's
  // own), and the peer's application code where one came.
  quic::ErrorKind cause = quic::ErrorKind::Other;
  std::optional<std::uint64_t> code;

  static EndpointError bind(std::string m) { return {Kind::Bind, std::move(m), quic::ErrorKind::Other, {}}; }
  static EndpointError connect(std::string m) { return {Kind::Connect, std::move(m), quic::ErrorKind::Other, {}}; }
  static EndpointError bind(quic::Error e) { return {Kind::Bind, std::move(e.message), e.kind, e.code}; }
  static EndpointError connect(quic::Error e) { return {Kind::Connect, std::move(e.message), e.kind, e.code}; }
  // "endpoint bind failed: {}" / "connect failed: {}"
  std::string display() const;
  // As an I/O error: kind Other with display() as its message, and the QUIC
  // layer's kind and text as its cause.
  IoError to_io_error() const;
};

template <class T>
using Result = std::expected<T, EndpointError>;

// ---- Endpoint address -----------------------------------------------------

struct RelayUrl {
  std::string url;
  bool operator==(const RelayUrl&) const = default;
};

struct CustomInline {
  std::uint8_t size = 0;
  std::array<std::uint8_t, 30> data{};
  bool operator==(const CustomInline&) const = default;
};
struct CustomHeap {
  Bytes data;
  bool operator==(const CustomHeap&) const = default;
};
struct CustomAddr {
  std::uint64_t id = 0;
  std::variant<CustomInline, CustomHeap> data;
  bool operator==(const CustomAddr&) const = default;
};

using TransportAddr = std::variant<RelayUrl, SocketAddr, CustomAddr>;

// Total order of transport addresses: relays by URL bytes, then IPv4 by
// address and port, then IPv6 by address, port, flow label and scope id,
// then custom addresses by id and data.
int compare(const TransportAddr& a, const TransportAddr& b);

class EndpointAddr {
 public:
  EndpointAddr() = default;
  explicit EndpointAddr(const Key32& id) : id_(id) {}
  const Key32& id() const { return id_; }
  // Ordered, without duplicates.
  const std::vector<TransportAddr>& addrs() const { return addrs_; }
  void add(TransportAddr a);
  std::vector<SocketAddr> ip_addrs() const;
  bool operator==(const EndpointAddr&) const = default;

 private:
  Key32 id_{};
  std::vector<TransportAddr> addrs_;
};

// "a.b.c.d:port" or "[v6%scope]:port", the IPv6 address in RFC 5952 form.
std::string socket_addr_text(const SocketAddr& a);
std::string ipv6_text(const asio::ip::address_v6& a);

// {"id": <64 lower-case hex>, "addrs": [...]}: "id" before "addrs", and the
// addresses in the order of addrs(), each an object of one member: "Relay"
// (the URL), "Ip" (socket_addr_text) or "Custom" ({"id", "data"}, the data
// {"Inline": {"size", "data"}} or {"Heap": [...]}).
json::Value to_json(const EndpointAddr& addr);
std::string to_json_text(const EndpointAddr& addr);

// ---- Operations -----------------------------------------------------------

// Binds on the awaiting coroutine's executor.
asio::awaitable<Result<Endpoint>> bind(const identity::NodeIdentity& identity, RelayPolicy relay,
                                       bool disable_local_discovery, std::vector<std::string> alpns,
                                       BindMode mode);
// The same, synchronously, on the given executor.
Result<Endpoint> bind_on(asio::any_io_executor executor, const identity::NodeIdentity& identity,
                         RelayPolicy relay, bool disable_local_discovery, std::vector<std::string> alpns,
                         BindMode mode);

asio::awaitable<Result<Connection>> connect(const Endpoint& ep, EndpointAddr addr, std::string alpn);
asio::awaitable<Result<Connection>> connect_net(const Endpoint& ep, EndpointAddr addr);
asio::awaitable<std::optional<Incoming>> accept_incoming(const Endpoint& ep);

EndpointAddr endpoint_addr(const Endpoint& ep);
std::string endpoint_id_hex(const Endpoint& ep);
EndpointAddr remote_addr(const Connection& conn);

}  // namespace vyr::endpoint
