// A runtime: an io_context run by named worker threads, and the ways a plain
// thread waits for a task on it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vyr {

class Runtime {
 public:
  // The net host's, and the test runtime's unless told otherwise.
  static constexpr int kDefaultWorkers = 2;

  // Starts the workers, each named `name` (at most 15 characters) before
  // this returns. Throws std::system_error when a thread cannot start; those
  // started are stopped and joined first.
  explicit Runtime(std::string name, int workers = kDefaultWorkers);
  // Stops the runtime first; the pending tasks go with the io_context.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  // Stops the runtime and joins its workers: from here on nothing of it
  // runs. Call from a plain thread; again does nothing.
  void stop();

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// The answer a plain thread waits for: the first one given counts, a value
// or an exception. Shared with whoever answers, who may outlive the waiter.
template <class T>
class FirstAnswer {
 public:
  void finish(T value) { answer(std::move(value), nullptr); }
  void fail(std::exception_ptr e) { answer(std::nullopt, std::move(e)); }

  T take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    if (error_) std::rethrow_exception(error_);
    return std::move(*value_);
  }

 private:
  void answer(std::optional<T> value, std::exception_ptr e) {
    std::lock_guard lock(mu_);
    if (done_) return;
    value_ = std::move(value);
    error_ = std::move(e);
    done_ = true;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::optional<T> value_;
  std::exception_ptr error_;
};

// Runs the task on the runtime and blocks the calling thread (never one of
// the runtime's) until it ends; its exception is rethrown here. The answer
// comes from the task's own completion on the runtime, not through a future,
// whose completion would go through asio's system thread pool: the runtime
// stays the only place its tasks run.
template <class T>
T block_on(asio::io_context& io, asio::awaitable<T> task) {
  auto answer = std::make_shared<FirstAnswer<T>>();
  asio::co_spawn(io, std::move(task), [answer](std::exception_ptr e, T value) {
    if (e) {
      answer->fail(std::move(e));
    } else {
      answer->finish(std::move(value));
    }
  });
  return answer->take();
}

}  // namespace vyr
