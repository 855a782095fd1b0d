/*
 * Gives transport addresses a total order, keeps each EndpointAddr's list sorted and free of
 * duplicates under that order, renders addresses as JSON, and wraps the QUIC endpoint for binding,
 * dialing and accepting. compare ranks by variant kind first, then by relay URL, socket address or
 * custom data. EndpointAddr::add depends on that order for its binary search. Dialing passes only
 * the target's IP addresses to the library, so relay and custom entries are carried but not dialed
 * here. Library failures come back as Bind or Connect EndpointErrors.
 */
#include "vyr/net/endpoint.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include <asio/this_coro.hpp>

#include "vyr/base/error.h"

namespace vyr::endpoint {

namespace {

// Three-way result built from operator< alone: -1, 0 or 1, for example cmp3(2, 5) is -1.
template <class T>
int cmp3(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Copies the raw socket address into a zeroed sockaddr_in6, so bytes missing from a shorter
// address read as zero and the label is then 0. ntohl turns the network-order field into a host
// value.
std::uint32_t flow_label(const SocketAddr& a) {
  sockaddr_in6 s{};
  std::memcpy(&s, a.data(), std::min<std::size_t>(a.size(), sizeof s));
  return ntohl(s.sin6_flowinfo);
}

int compare_ip(const SocketAddr& a, const SocketAddr& b) {
  const auto& x = a.address();
  const auto& y = b.address();
  if (x.is_v4() != y.is_v4()) return x.is_v4() ? -1 : 1;
  if (x.is_v4()) {
    if (int c = cmp3(x.to_v4().to_uint(), y.to_v4().to_uint())) return c;
    return cmp3(a.port(), b.port());
  }
  if (int c = cmp3(x.to_v6().to_bytes(), y.to_v6().to_bytes())) return c;
  if (int c = cmp3(a.port(), b.port())) return c;
  if (int c = cmp3(flow_label(a), flow_label(b))) return c;
  return cmp3(x.to_v6().scope_id(), y.to_v6().scope_id());
}

// Orders by id, then by which alternative the data holds (variant index). Inline data compares its
// size and then its array; heap data compares its bytes.
int compare_custom(const CustomAddr& a, const CustomAddr& b) {
  if (int c = cmp3(a.id, b.id)) return c;
  if (a.data.index() != b.data.index()) return a.data.index() < b.data.index() ? -1 : 1;
  if (const auto* ia = std::get_if<CustomInline>(&a.data)) {
    // The indices matched above, so b holds the same alternative as a.
    const auto& ib = std::get<CustomInline>(b.data);
    if (int c = cmp3(ia->size, ib.size)) return c;
    return cmp3(ia->data, ib.data);
  }
  return cmp3(std::get<CustomHeap>(a.data).data, std::get<CustomHeap>(b.data).data);
}

// Each byte becomes a JSON number from 0 to 255.
json::Value byte_array(ByteView b) {
  json::Value arr = json::Value::array();
  for (auto v : b) arr.push_back(static_cast<unsigned>(v));
  return arr;
}

}  // namespace

// Loopback binds both families on port 0, leaving the port to the system. Port binds both
// wildcards on the given port. Default, and any kind the switch leaves, binds both wildcards on
// port 0.
std::vector<SocketAddr> bind_addrs(BindMode mode) {
  using asio::ip::address_v4;
  using asio::ip::address_v6;
  switch (mode.kind) {
    case BindMode::Kind::Loopback:
      return {SocketAddr(address_v4::loopback(), 0), SocketAddr(address_v6::loopback(), 0)};
    case BindMode::Kind::Port:
      return {SocketAddr(address_v4::any(), mode.port), SocketAddr(address_v6::any(), mode.port)};
    case BindMode::Kind::Default:
      break;
  }
  return {SocketAddr(address_v4::any(), 0), SocketAddr(address_v6::any(), 0)};
}

std::string EndpointError::display() const {
  return (kind == Kind::Bind ? "endpoint bind failed: " : "connect failed: ") + message;
}

IoError EndpointError::to_io_error() const {
  return IoError::other(display(), ErrorCause{std::string(quic::kind_name(cause)), message, code});
}

// Variant index decides first, so every relay, socket and custom address groups by kind in
// declaration order.
int compare(const TransportAddr& a, const TransportAddr& b) {
  if (a.index() != b.index()) return a.index() < b.index() ? -1 : 1;
  if (const auto* r = std::get_if<RelayUrl>(&a)) return cmp3(r->url, std::get<RelayUrl>(b).url);
  if (const auto* s = std::get_if<SocketAddr>(&a)) return compare_ip(*s, std::get<SocketAddr>(b));
  return compare_custom(std::get<CustomAddr>(a), std::get<CustomAddr>(b));
}

// Inserts at the first position not less than a, which keeps addrs_ sorted. An equal entry already
// there means the call changes nothing, so adding the same relay URL twice leaves one entry.
void EndpointAddr::add(TransportAddr a) {
  auto it = std::lower_bound(addrs_.begin(), addrs_.end(), a,
                             [](const TransportAddr& x, const TransportAddr& y) { return compare(x, y) < 0; });
  if (it != addrs_.end() && compare(*it, a) == 0) return;
  addrs_.insert(it, std::move(a));
}

std::vector<SocketAddr> EndpointAddr::ip_addrs() const {
  std::vector<SocketAddr> out;
  for (auto& a : addrs_) {
    if (auto* s = std::get_if<SocketAddr>(&a)) out.push_back(*s);
  }
  return out;
}

// A v4-mapped address prints as ::ffff:a.b.c.d. Otherwise groups print in lowercase hex without
// leading zeros. For example 2001:db8:0:0:1:0:0:1 has two zero runs of length 2, and only the
// first is compressed, giving 2001:db8::1:0:0:1.
std::string ipv6_text(const asio::ip::address_v6& a) {
  auto b = a.to_bytes();
  std::array<unsigned, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = (unsigned(b[2 * i]) << 8) | b[2 * i + 1];
  if (a.is_v4_mapped()) {
    return "::ffff:" + std::to_string(b[12]) + "." + std::to_string(b[13]) + "." + std::to_string(b[14]) + "." +
           std::to_string(b[15]);
  }
  // The first longest run of at least two zero groups becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // Strict > keeps the earlier run on a tie. Runs of length 1 are never chosen.
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // Skips leading zero nibbles but always prints the last one, so 0x0db8 gives "db8" and 0 gives
  // "0".
  auto group = [](unsigned v) {
    std::string s;
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (v >> shift) & 0xf;
      if (d || started || shift == 0) {
        s += kHex[d];
        started = true;
      }
    }
    return s;
  };
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Together with the loop's ++i this jumps past the whole zero run.
      i += best_len - 1;
      continue;
    }
    // No colon is added at the start or right after "::". An all-zero address (best 0, length 8)
    // therefore prints as just "::".
    if (!out.empty() && out.back() != ':') out += ':';
    out += group(g[i]);
  }
  return out;
}

// IPv4 prints as a.b.c.d:port. IPv6 is bracketed, with %scope added only for a nonzero scope id.
std::string socket_addr_text(const SocketAddr& a) {
  if (a.address().is_v4()) return a.address().to_v4().to_string() + ":" + std::to_string(a.port());
  auto v6 = a.address().to_v6();
  std::string s = "[" + ipv6_text(v6);
  if (v6.scope_id() != 0) s += "%" + std::to_string(v6.scope_id());
  return s + "]:" + std::to_string(a.port());
}

// Each entry is an object with exactly one key: Relay, Ip or Custom. Entries follow the sorted
// order of addrs().
json::Value to_json(const EndpointAddr& addr) {
  json::Value v = json::Value::object();
  v["id"] = hex_lower(addr.id());
  json::Value arr = json::Value::array();
  for (auto& t : addr.addrs()) {
    json::Value e = json::Value::object();
    if (auto* r = std::get_if<RelayUrl>(&t)) {
      e["Relay"] = r->url;
    } else if (auto* s = std::get_if<SocketAddr>(&t)) {
      e["Ip"] = socket_addr_text(*s);
    } else {
      const auto& c = std::get<CustomAddr>(t);
      json::Value data = json::Value::object();
      if (auto* in = std::get_if<CustomInline>(&c.data)) {
        json::Value inl = json::Value::object();
        inl["size"] = static_cast<unsigned>(in->size);
        inl["data"] = byte_array(in->data);
        data["Inline"] = std::move(inl);
      } else {
        data["Heap"] = byte_array(std::get<CustomHeap>(c.data).data);
      }
      json::Value custom = json::Value::object();
      custom["id"] = c.id;
      custom["data"] = std::move(data);
      e["Custom"] = std::move(custom);
    }
    arr.push_back(std::move(e));
  }
  v["addrs"] = std::move(arr);
  return v;
}

std::string to_json_text(const EndpointAddr& addr) { return json::dump_compact(to_json(addr)); }

Result<Endpoint> bind_on(asio::any_io_executor executor, const identity::NodeIdentity& identity,
                         RelayPolicy relay, bool disable_local_discovery, std::vector<std::string> alpns,
                         BindMode mode) {
  // No relay is contacted and nothing is looked up or advertised on the
  // local network, whatever the policy and the flag say.
  (void)relay;
  (void)disable_local_discovery;
  quic::EndpointConfig cfg;
  cfg.secret_key = identity.secret_bytes();
  cfg.alpns = std::move(alpns);
  cfg.bind_addrs = bind_addrs(mode);
  // The 15 s keep-alive is a quarter of the 60 s idle timeout, so a quiet connection sends traffic
  // before it would time out.
  cfg.keep_alive_interval = std::chrono::milliseconds(15000);
  cfg.max_idle_timeout = std::chrono::milliseconds(60000);
  auto ep = quic::Endpoint::bind(std::move(executor), std::move(cfg));
  if (!ep) return std::unexpected(EndpointError::bind(std::move(ep.error())));
  return *ep;
}

// Runs bind_on on the calling coroutine's own executor.
asio::awaitable<Result<Endpoint>> bind(const identity::NodeIdentity& identity, RelayPolicy relay,
                                       bool disable_local_discovery, std::vector<std::string> alpns,
                                       BindMode mode) {
  auto ex = co_await asio::this_coro::executor;
  co_return bind_on(ex, identity, std::move(relay), disable_local_discovery, std::move(alpns), mode);
}

asio::awaitable<Result<Connection>> connect(const Endpoint& ep, EndpointAddr addr, std::string alpn) {
  // ep is const, so the connect call is made on a local copy of the handle.
  auto handle = ep;
  // Only the socket addresses are passed on, and the connection is checked against addr.id().
  auto c = co_await handle.connect(addr.id(), addr.ip_addrs(), std::move(alpn));
  if (!c) co_return std::unexpected(EndpointError::connect(std::move(c.error())));
  co_return *c;
}

asio::awaitable<Result<Connection>> connect_net(const Endpoint& ep, EndpointAddr addr) {
  return connect(ep, std::move(addr), std::string(kNetAlpn));
}

asio::awaitable<std::optional<Incoming>> accept_incoming(const Endpoint& ep) {
  auto handle = ep;
  co_return co_await handle.accept();
}

// Local addresses go through add, so the result is sorted and deduplicated.
EndpointAddr endpoint_addr(const Endpoint& ep) {
  EndpointAddr a(ep.id());
  for (auto& s : ep.local_addrs()) a.add(s);
  return a;
}

// Stops the process if the endpoint id does not parse as an Ed25519 public key.
std::string endpoint_id_hex(const Endpoint& ep) {
  auto key = identity::NodePublicKey::from_bytes(ep.id());
  if (!key) fatal("endpoint id is not a valid Ed25519 public key");
  return key->to_hex();
}

// Paths marked closed are left out, and the remaining remote addresses are sorted and deduplicated
// through add.
EndpointAddr remote_addr(const Connection& conn) {
  EndpointAddr a(conn.remote_id());
  for (auto& p : conn.paths()) {
    if (!p.closed) a.add(p.remote);
  }
  return a;
}

}  // namespace vyr::endpoint
