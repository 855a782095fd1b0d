// Loopback net hosts and resident-size readings for the benchmark programs.
#pragma once

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "vyr/base/crypto.h"
#include "vyr/daemon/nethost.h"
#include "vyr/quic/quic.h"
#include "vyr/testing/hosts.h"

namespace vyr::bench {

// A host with the default stream limits (without a subnet provider unless
// one is given); a host that does not start ends the program.
inline std::unique_ptr<nethost::NetHost> loopback_host(nethost::SubnetProvider provider = {}) {
  auto h = nethost::NetHost::start(testing::loopback_config(std::move(provider)));
  if (!h) {
    std::fprintf(stderr, "start: %s\n", h.error().message.c_str());
    std::exit(1);
  }
  return std::move(*h);
}

// A QUIC endpoint on 127.0.0.1 with one ALPN; one that cannot bind ends
// the program.
inline quic::Endpoint loopback_endpoint(asio::io_context& io, std::string alpn) {
  quic::EndpointConfig c;
  c.secret_key = crypto::random_array<32>();
  c.alpns = {std::move(alpn)};
  c.bind_addrs = {quic::SocketAddr(asio::ip::make_address("127.0.0.1"), 0)};
  auto ep = quic::Endpoint::bind(io.get_executor(), std::move(c));
  if (!ep) {
    std::fprintf(stderr, "bind: %s\n", ep.error().message.c_str());
    std::exit(1);
  }
  return *ep;
}

// Resident size after the allocator returned what it holds free, so that
// freed memory does not count as held.
inline long rss_kib() {
  malloc_trim(0);
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Takes chunks from the host's streams, as a consumer would, until
// `streams` of them have ended (and so left the registry).
inline void take_until_ended(nethost::NetHost& h, std::size_t streams) {
  std::size_t ended = 0;
  while (ended < streams) {
    auto ids = nethost::HostAccess::shared(h)->streams.with([](nethost::StreamMap& m) {
      std::vector<std::uint64_t> out;
      for (auto& [id, e] : m) out.push_back(id);
      return out;
    });
    bool took = false;
    for (auto id : ids) {
      auto t = h.take_stream(id);
      if (!t) continue;
      took = took || !t->chunks.empty();
      if (t->ended) ++ended;
    }
    if (!took) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace vyr::bench
