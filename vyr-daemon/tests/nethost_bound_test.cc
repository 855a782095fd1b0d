// The dial bound under pressure: bounds that expire while the connect or the
// exchange is under way.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "vyr/daemon/nethost.h"

namespace vyr::nethost {
namespace {

using namespace std::chrono_literals;
using test_hosts::eventually;
using test_hosts::start_host;

SubnetProvider home_provider() {
  std::vector<SubnetSeed> seeds{SubnetSeed{"home", Bytes(20, 0x42), std::nullopt, 2}};
  return std::make_shared<const std::function<std::vector<SubnetSeed>()>>([seeds] { return seeds; });
}

std::set<std::uint64_t> ids_logged(const NetHost& h, std::string_view kind) {
  return h.shared()->event_log.with([&](EventLog& l) {
    std::set<std::uint64_t> ids;
    for (const auto& e : l.events)
      if (e.kind == kind) ids.insert(e.conn_id);
    return ids;
  });
}

std::set<std::uint64_t> registered_ids(const NetHost& h) {
  return h.shared()->connections.with([](ConnMap& m) {
    std::set<std::uint64_t> ids;
    for (const auto& [id, _] : m) ids.insert(id);
    return ids;
  });
}

// A dial cut off by its bound reports the bound and leaves nothing behind:
// no registry entry and no "connected" event, also when the connect or the
// exchange finished just after the bound. Bounds spread around the time an
// unbounded dial takes, so that both outcomes occur in any build.
TEST(NetHostBound, DialsCutOffByTheBoundLeaveNothingBehind) {
  for (bool with_provider : {false, true}) {
    SCOPED_TRACE(with_provider ? "with a provider" : "without a provider");
    std::optional<SubnetProvider> provider;
    if (with_provider) provider = home_provider();
    auto acceptor = start_host(provider);
    auto dialer = start_host(provider);
    ASSERT_TRUE(acceptor && dialer);
    const auto addr = acceptor->endpoint_addr();

    std::set<std::uint64_t> admitted;
    auto typical = 0ms;
    for (int i = 0; i < 3; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto r = dialer->dial(addr);
      typical = std::max(typical, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - t0));
      ASSERT_TRUE(r.has_value()) << r.error().message;
      admitted.insert(r->first);
    }

    int cut = 0;
    for (int i = 0; i < 240; ++i) {
      // From a quarter to one and a half of the typical dial, at least 1 ms.
      const auto bound = std::max(1ms, typical * (1 + i % 6) / 4);
      dialer->set_op_timeout(bound);
      auto r = dialer->dial(addr);
      if (r) {
        EXPECT_TRUE(admitted.insert(r->first).second);
      } else if (r.error().message == bound_exceeded_text(bound)) {
        ++cut;
      } else {
        // The QUIC layer can fail a side's last write of the exchange when
        // the peer has already finished and stopped reading; such a dial is
        // refused and must leave nothing behind like a cut one.
        ASSERT_TRUE(with_provider) << r.error().message;
        ASSERT_EQ(r.error().message, "seed-proof failed: peer is not a subnet member");
      }
    }
    RecordProperty(with_provider ? "cut_with_provider" : "cut_without_provider", cut);

    // Settled once both hosts hold the same connections: every abandoned one
    // has been released by the dialer and is gone from the acceptor.
    EXPECT_TRUE(eventually([&] { return acceptor->connection_count() == dialer->connection_count(); }, 2000))
        << acceptor->connection_count() << " on the acceptor, " << dialer->connection_count() << " on the dialer";
    // Only admitted dials were ever registered. (An admitted connection may
    // have closed since, refused by its acceptor as above.)
    EXPECT_EQ(ids_logged(*dialer, "connected"), admitted);
    std::set<std::uint64_t> open;
    std::ranges::set_difference(admitted, ids_logged(*dialer, "disconnected"), std::inserter(open, open.end()));
    EXPECT_EQ(registered_ids(*dialer), open);
  }
}

}  // namespace
}  // namespace vyr::nethost
