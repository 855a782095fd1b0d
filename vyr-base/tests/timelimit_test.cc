#include "vyr/base/timelimit.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace vyr {
namespace {

using namespace std::chrono_literals;

// Two workers, as the hosts run them: the operation and its timer would
// otherwise complete on different threads.
class TwoWorkers {
 public:
  TwoWorkers() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~TwoWorkers() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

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

TEST(TimeLimit, GivesTheResultOrNoneWithTheOperationEnded) {
  TwoWorkers rt;
  struct Case {
    std::chrono::milliseconds op, limit;
    std::optional<int> expected;
  };
  for (const Case& c : {Case{1ms, 10s, 7}, Case{10s, 5ms, std::nullopt}}) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto f = asio::co_spawn(
        rt.io(),
        [&]() -> asio::awaitable<bool> {
          auto r = co_await with_time_limit(sleeper(c.op, ended), c.limit);
          // The operation has gone by the time the limit returns.
          co_return r == c.expected && ended->load();
        },
        asio::use_future);
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(f.get()) << "limit " << c.limit.count() << " ms";
  }
}

TEST(TimeLimit, CancellingTheCallerCancelsTheOperation) {
  TwoWorkers rt;
  auto strand = asio::make_strand(rt.io());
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
