// Net hosts on loopback for the daemon tests, and polling.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "vyr/daemon/nethost.h"

namespace vyr::nethost::test_hosts {

inline std::unique_ptr<NetHost> start_host(SubnetProvider provider = {},
                                           identity::NodeIdentity id = identity::NodeIdentity::generate()) {
  auto h = NetHost::start(NetHostConfig{endpoint::RelayPolicy::disabled(), id, std::move(provider),
                                        endpoint::BindMode::loopback(), true});
  EXPECT_TRUE(h.has_value()) << h.error().message;
  return h ? std::move(*h) : nullptr;
}

// True once the condition holds, polling every 5 ms up to `tries` times.
template <class F>
bool eventually(F pred, int tries = 400) {
  for (int i = 0; i < tries; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace vyr::nethost::test_hosts
