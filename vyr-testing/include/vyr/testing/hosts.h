// Net hosts on loopback for tests and benchmarks, and the way they reach a
// host's shared state and operation bound, which the host keeps to itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "vyr/daemon/nethost.h"

namespace vyr::nethost {

// The host's side door for tests and benchmarks (a friend of NetHost).
class HostAccess {
 public:
  static const std::shared_ptr<Shared>& shared(const NetHost& host);
  // Changes the host's operation bound; the system keeps the default.
  static void set_op_timeout(NetHost& host, std::chrono::milliseconds bound);
  // The registered connection with this id; the id must be registered.
  static quic::Connection connection(const NetHost& host, std::uint64_t conn_id);
};

}  // namespace vyr::nethost

namespace vyr::testing {

// Relay disabled, bound to loopback, local discovery off.
nethost::NetHostConfig loopback_config(nethost::SubnetProvider provider = {},
                                       identity::NodeIdentity id = identity::NodeIdentity::generate(),
                                       nethost::StreamLimits limits = {});

// A started host, or none (and a failed test) when it did not start.
std::unique_ptr<nethost::NetHost> start_host(nethost::SubnetProvider provider = {},
                                             identity::NodeIdentity id = identity::NodeIdentity::generate(),
                                             nethost::StreamLimits limits = {});

}  // namespace vyr::testing
