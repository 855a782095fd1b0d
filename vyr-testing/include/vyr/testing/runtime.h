// A runtime for tests: the host's kind of runtime, and bounded blocking
// waits for tasks on it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "vyr/base/runtime.h"
#include "vyr/testing/eventually.h"

namespace vyr::testing {

class TestRuntime {
 public:
  explicit TestRuntime(int threads = Runtime::kDefaultWorkers) : rt_("vyr-test-rt", threads) {}
  TestRuntime(const TestRuntime&) = delete;
  TestRuntime& operator=(const TestRuntime&) = delete;

  asio::any_io_executor executor() { return rt_.executor(); }
  asio::io_context& io() { return rt_.io(); }

  // Stops the runtime and joins its threads; the pending tasks are dropped
  // with the io_context.
  void shutdown() { rt_.stop(); }

  // The task's result, or none when it did not end within the limit (the
  // task is then left to the runtime's shutdown).
  template <class T>
  std::optional<T> run(asio::awaitable<T> task,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto f = asio::co_spawn(rt_.io(), std::move(task), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return f.get();
  }
  bool run(asio::awaitable<void> task, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto f = asio::co_spawn(rt_.io(), std::move(task), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) return false;
    f.get();
    return true;
  }

  // The task's result, for tasks that must end: one that did not end within
  // the limit fails the test and ends the program, as there is nothing to
  // return and the task still holds what the test would release.
  template <class T>
  T complete(asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto r = run(std::move(task), limit);
    if (!r) {
      ADD_FAILURE() << "operation did not finish";
      std::abort();
    }
    return std::move(*r);
  }

 private:
  Runtime rt_;
};

}  // namespace vyr::testing
