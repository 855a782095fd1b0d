/*
 * HostAccess gives tests access to a NetHost's private state: its shared context, its operation
 * timeout, and a connection looked up by id. The testing helpers start a host on loopback with
 * relaying disabled.
 */
#include "vyr/testing/hosts.h"

#include <gtest/gtest.h>

namespace vyr::nethost {

const std::shared_ptr<Shared>& HostAccess::shared(const NetHost& host) { return host.ctx_->shared; }

void HostAccess::set_op_timeout(NetHost& host, std::chrono::milliseconds bound) {
  host.op_timeout_ms_.store(static_cast<std::uint64_t>(bound.count()), std::memory_order_relaxed);
}

quic::Connection HostAccess::connection(const NetHost& host, std::uint64_t conn_id) {
  // at() throws std::out_of_range for an unknown conn_id; the connection is returned out of the
  // lambda by value.
  return shared(host)->connections.with([&](ConnMap& m) { return m.at(conn_id).connection; });
}

}  // namespace vyr::nethost

namespace vyr::testing {

using nethost::NetHost;

nethost::NetHostConfig loopback_config(nethost::SubnetProvider provider, identity::NodeIdentity id,
                                       nethost::StreamLimits limits) {
  return nethost::NetHostConfig{endpoint::RelayPolicy::disabled(), std::move(id), std::move(provider),
                                endpoint::BindMode::loopback(), true, limits};
}

std::unique_ptr<NetHost> start_host(nethost::SubnetProvider provider, identity::NodeIdentity id,
                                    nethost::StreamLimits limits) {
  auto h = NetHost::start(loopback_config(std::move(provider), std::move(id), limits));
  // The message, including h.error(), is only evaluated when the expectation fails, so a failed
  // start still returns null to the caller.
  EXPECT_TRUE(h.has_value()) << h.error().message;
  return h ? std::move(*h) : nullptr;
}

}  // namespace vyr::testing
