#include "vyr/base/tasks.h"

#include <gtest/gtest.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <mutex>

#include "vyr/testing/runtime.h"

namespace vyr {
namespace {

using namespace std::chrono_literals;
using vyr::testing::eventually;
using vyr::testing::TestRuntime;

// Counts the task once its frame is gone, however it ended.
asio::awaitable<void> wait_long(std::shared_ptr<std::atomic<int>> gone) {
  struct OnEnd {
    std::shared_ptr<std::atomic<int>> n;
    ~OnEnd() { ++*n; }
  } on_end{std::move(gone)};
  asio::steady_timer t(co_await asio::this_coro::executor, 1h);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(TaskGroup, StopEndsEveryTaskBelowAndStartsNoneAfter) {
  TestRuntime rt;
  auto gone = std::make_shared<std::atomic<int>>(0);
  TaskGroup root(rt.executor());
  TaskGroup below = root.child();
  TaskGroup further = below.child();
  for (TaskGroup* g : {&root, &below, &further})
    for (int i = 0; i < 3; ++i) g->spawn(wait_long(gone));
  ASSERT_TRUE(eventually([&] { return root.size() == 3 && below.size() == 3 && further.size() == 3; }));

  root.stop();
  ASSERT_TRUE(eventually([&] { return gone->load() == 9; }));
  EXPECT_TRUE(eventually([&] { return root.size() + below.size() + further.size() == 0; }));

  // Nothing starts in a stopped group, nor in a child made afterwards.
  auto late = std::make_shared<std::atomic<int>>(0);
  TaskGroup after = root.child();
  root.spawn(wait_long(late));
  after.spawn(wait_long(late));
  further.spawn(wait_long(late));
  // Dropped unstarted, at once: their frames, and what they held, are gone.
  EXPECT_EQ(late.use_count(), 1);
  EXPECT_EQ(late->load(), 0);
  EXPECT_EQ(root.size() + after.size() + further.size(), 0u);
}

TEST(TaskGroup, ReplacingOrDroppingAGroupStopsItsTasks) {
  TestRuntime rt;
  auto gone = std::make_shared<std::atomic<int>>(0);
  TaskGroup root(rt.executor());
  TaskGroup pass = root.child();
  pass.spawn(wait_long(gone));
  pass = root.child();  // as a loop moves on to its next pass
  ASSERT_TRUE(eventually([&] { return gone->load() == 1; }));
  pass.spawn(wait_long(gone));
  { TaskGroup dropped = std::move(pass); }
  ASSERT_TRUE(eventually([&] { return gone->load() == 2; }));
  // A task that ends by itself leaves its group.
  root.spawn([]() -> asio::awaitable<void> { co_return; }());
  EXPECT_TRUE(eventually([&] { return root.size() == 0; }));
}

// An object that keeps the handler of the operation waiting on it, as a
// QUIC connection keeps its readers: a task that holds the object and waits
// on it keeps itself alive until the wait is cancelled.
struct Waitable {
  std::mutex mu;
  std::function<void()> cancel_pending;

  asio::awaitable<void> wait() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto held = std::make_shared<decltype(handler)>(std::move(handler));
          std::lock_guard lock(mu);
          cancel_pending = [held]() mutable {
            auto ex = asio::get_associated_executor(*held);
            asio::post(ex, std::move(*held));
          };
          if (slot.is_connected()) {
            slot.assign([this](asio::cancellation_type) {
              std::function<void()> c;
              {
                std::lock_guard lock(mu);
                c = std::move(cancel_pending);
              }
              if (c) c();
            });
          }
        },
        asio::use_awaitable);
  }
};

asio::awaitable<void> hold_and_wait(std::shared_ptr<Waitable> w) { co_await w->wait(); }

// Without the stop the task and what it waits on would keep each other
// alive past the runtime.
TEST(TaskGroup, StopInPlaceLetsTasksGoWithTheirStoppedRuntime) {
  std::weak_ptr<Waitable> watched;
  auto rt = std::make_unique<TestRuntime>();
  {
    TaskGroup root(rt->executor());
    TaskGroup below = root.child();
    auto w = std::make_shared<Waitable>();
    watched = w;
    below.spawn(hold_and_wait(std::move(w)));
    ASSERT_TRUE(eventually([&] {
      auto s = watched.lock();
      std::lock_guard lock(s->mu);
      return bool(s->cancel_pending);
    }));
    rt->shutdown();
    root.stop_in_place();
  }
  rt.reset();
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace vyr
