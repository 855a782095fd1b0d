// Which hook table an exchange of a net host uses, and what it hands to it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "vyr/daemon/nethost.h"
#include "vyr/testing/hosts.h"
#include "vyr/testing/runtime.h"

namespace vyr::nethost {
namespace {

using namespace std::chrono_literals;
using vyr::testing::eventually;
using vyr::testing::start_host;

// What one table's hooks saw. A closed gate holds is_revoked (called while
// the proofs are classified) until the test opens it.
struct Table {
  // Guards every field below; hook threads and the test thread both touch them.
  std::mutex mu;
  // Wakes an is_revoked call held by the gate once open_gate runs.
  std::condition_variable changed;
  std::vector<json::Value> snapshot_addrs;
  int revocation_asks = 0;
  // Only a gated table holds is_revoked, and only until open is set; ungated tables answer at
  // once.
  bool gated = false;
  bool open = false;

  int snapshots() {
    std::lock_guard lock(mu);
    return static_cast<int>(snapshot_addrs.size());
  }
  int asks() {
    std::lock_guard lock(mu);
    return revocation_asks;
  }
  void open_gate() {
    std::lock_guard lock(mu);
    open = true;
    changed.notify_all();
  }
};

// Both hooks hold the table through a shared pointer, so it outlives the host's copy of the hooks.
// The snapshot records the own address it is given and returns empty rosters.
NetHooks hooks_of(const std::shared_ptr<Table>& t) {
  NetHooks h;
  h.snapshot = std::make_shared<const NetHooks::Snapshot>([t](const SubnetSet&, const json::Value& own) {
    std::lock_guard lock(t->mu);
    t->snapshot_addrs.push_back(own);
    return seedproofx::RosterLists{};
  });
  h.is_revoked = std::make_shared<const NetHooks::IsRevoked>([t](const std::string&, const std::string&) {
    std::unique_lock lock(t->mu);
    // The ask is counted and announced before waiting, so the test sees it while the exchange is
    // still held.
    ++t->revocation_asks;
    t->changed.notify_all();
    // The predicate is checked under the lock, so an open_gate that ran before this wait is not
    // missed.
    t->changed.wait(lock, [&] { return !t->gated || t->open; });
    return std::optional<bool>(false);
  });
  return h;
}

// Both hosts get the same seed.
SubnetProvider home() {
  return SubnetProvider([] { return std::vector<SubnetSeed>{{"home", Bytes(20, 0x42), std::nullopt, 2}}; });
}

// Only the table set last before the dial receives calls; the first gets none.
TEST(NetHostHooks, ASecondTableReplacesTheFirst) {
  auto a = start_host(home());
  auto b = start_host(home());
  auto first = std::make_shared<Table>(), second = std::make_shared<Table>();
  a->set_hooks(hooks_of(first));
  a->set_hooks(hooks_of(second));
  b->set_hooks(hooks_of(std::make_shared<Table>()));
  ASSERT_TRUE(b->dial(a->endpoint_addr()).has_value());
  // The snapshot may run after the dial has returned, hence the polling.
  ASSERT_TRUE(eventually([&] { return second->snapshots() == 1; }));
  EXPECT_EQ(second->asks(), 1);
  EXPECT_EQ(first->snapshots(), 0);
  EXPECT_EQ(first->asks(), 0);
}

// The table is replaced while an exchange is under way, on the dialer and on
// the acceptor: that exchange goes on with the table it started with, and
// the next connection takes the new one.
TEST(NetHostHooks, AnExchangeKeepsTheTableItStartedWith) {
  // First the dialer b replaces its table, then the acceptor a.
  for (bool replace_on_dialer : {true, false}) {
    SCOPED_TRACE(replace_on_dialer ? "dialer" : "acceptor");
    auto a = start_host(home());
    auto b = start_host(home());
    auto first = std::make_shared<Table>(), second = std::make_shared<Table>();
    first->gated = true;
    NetHost& replaced = replace_on_dialer ? *b : *a;
    NetHost& other = replace_on_dialer ? *a : *b;
    replaced.set_hooks(hooks_of(first));
    other.set_hooks(hooks_of(std::make_shared<Table>()));

    // The dial runs on its own thread because the gate holds it in is_revoked.
    auto dial = std::async(std::launch::async, [&] { return b->dial(a->endpoint_addr()); });
    // Replacing only after the first ask puts the swap inside the exchange; opening the gate
    // afterwards lets it finish with the first table.
    ASSERT_TRUE(eventually([&] { return first->asks() == 1; }));
    replaced.set_hooks(hooks_of(second));
    first->open_gate();
    auto r = dial.get();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_TRUE(eventually([&] { return first->snapshots() == 1; }));
    EXPECT_EQ(second->snapshots(), 0);
    EXPECT_EQ(second->asks(), 0);

    // A new connection takes the second table, and the first table's count stays at one.
    ASSERT_TRUE(b->dial(a->endpoint_addr()).has_value());
    ASSERT_TRUE(eventually([&] { return second->snapshots() == 1; }));
    EXPECT_EQ(first->snapshots(), 1);
  }
}

TEST(NetHostHooks, SnapshotIsGivenTheOwnAddress) {
  auto a = start_host(home());
  auto b = start_host(home());
  auto a_seen = std::make_shared<Table>(), b_seen = std::make_shared<Table>();
  a->set_hooks(hooks_of(a_seen));
  b->set_hooks(hooks_of(b_seen));
  ASSERT_TRUE(b->dial(a->endpoint_addr()).has_value());
  ASSERT_TRUE(eventually([&] { return a_seen->snapshots() == 1; }));
  // Locks both tables at once without risking deadlock, then reads the recorded addresses
  // directly.
  std::scoped_lock lock(a_seen->mu, b_seen->mu);
  const json::Value a_addr = endpoint::to_json(a->endpoint_addr());
  ASSERT_TRUE(a_addr.is_object());
  // Each host's snapshot receives its own address as JSON, not the peer's.
  EXPECT_EQ(a_seen->snapshot_addrs.at(0), a_addr);
  EXPECT_EQ(b_seen->snapshot_addrs.at(0), endpoint::to_json(b->endpoint_addr()));
  EXPECT_NE(a_seen->snapshot_addrs.at(0), b_seen->snapshot_addrs.at(0));
}

}  // namespace
}  // namespace vyr::nethost
