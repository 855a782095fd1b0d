#include "vyr/base/timelimit.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>

#include <atomic>
#include <future>

#include "vyr/testing/runtime.h"

namespace vyr {
namespace {

using namespace std::chrono_literals;
// Two workers, as the hosts run them: the operation and its timer would
// otherwise complete on different threads.
using vyr::testing::TestRuntime;

// Sleeps for `d`, then gives 7; `ended` is set when its frame goes,
// whether it finished or was cancelled.
asio::awaitable<int> sleeper(std::chrono::milliseconds d, std::shared_ptr<std::atomic<bool>> ended) {
  struct Mark {
    std::shared_ptr<std::atomic<bool>> e;
    ~Mark() { e->store(true); }
  } mark{std::move(ended)};
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return 7;
}

// The limit's result, and whether the operation had gone by then.
asio::awaitable<std::pair<std::optional<int>, bool>> limited(std::chrono::milliseconds op,
                                                             std::chrono::milliseconds limit) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto task = sleeper(op, ended);
  auto r = co_await with_time_limit(std::move(task), limit);
  co_return std::pair{r, ended->load()};
}

TEST(TimeLimit, GivesTheResultOrNoneWithTheOperationEnded) {
  TestRuntime rt;
  struct Case {
    std::chrono::milliseconds op, limit;
    std::optional<int> expected;
  };
  for (const Case& c : {Case{1ms, 10s, 7}, Case{10s, 5ms, std::nullopt}}) {
    auto r = rt.run(limited(c.op, c.limit), 5s);
    ASSERT_TRUE(r) << "limit " << c.limit.count() << " ms";
    EXPECT_EQ(r->first, c.expected);
    EXPECT_TRUE(r->second);
  }
}

TEST(TimeLimit, CancellingTheCallerCancelsTheOperation) {
  TestRuntime rt;
  auto strand = asio::make_strand(rt.executor());
  asio::cancellation_signal cancel;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::promise<bool> threw;
  asio::co_spawn(strand, with_time_limit(sleeper(10s, ended), 10s),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::optional<int>) {
                   threw.set_value(e != nullptr);
                 }));
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  auto f = threw.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());  // the sleeper's aborted wait
  EXPECT_TRUE(ended->load());
}

}  // namespace
}  // namespace vyr
