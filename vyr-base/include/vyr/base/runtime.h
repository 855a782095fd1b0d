// A runtime: an io_context run by named worker threads, and the ways a plain
// thread waits for a task on it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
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
    return take_locked();
  }
  // None when no answer came within the limit.
  std::optional<T> take_for(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return done_; })) return std::nullopt;
    return take_locked();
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
  T take_locked() {
    if (error_) std::rethrow_exception(error_);
    return std::move(*value_);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::optional<T> value_;
  std::exception_ptr error_;
};

namespace detail {
struct Unit {};

template <class T>
using Answered = std::conditional_t<std::is_void_v<T>, Unit, T>;

template <class T>
std::shared_ptr<FirstAnswer<Answered<T>>> spawn_answered(asio::io_context& io, asio::awaitable<T> task) {
  auto answer = std::make_shared<FirstAnswer<Answered<T>>>();
  // The answer comes from the task's own completion on the runtime, not
  // through a future, whose completion would go through asio's system
  // thread pool: the runtime stays the only place its tasks run.
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io, std::move(task), [answer](std::exception_ptr e) {
      if (e) {
        answer->fail(std::move(e));
      } else {
        answer->finish(Unit{});
      }
    });
  } else {
    asio::co_spawn(io, std::move(task), [answer](std::exception_ptr e, T value) {
      if (e) {
        answer->fail(std::move(e));
      } else {
        answer->finish(std::move(value));
      }
    });
  }
  return answer;
}
}  // namespace detail

// Runs the task on the runtime and blocks the calling thread (never one of
// the runtime's) until it ends; its exception is rethrown here.
template <class T>
T block_on(asio::io_context& io, asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    detail::spawn_answered(io, std::move(task))->take();
  } else {
    return detail::spawn_answered(io, std::move(task))->take();
  }
}

// The same within a limit: false or none when the task did not end in time
// (it is then left to the runtime).
template <class T>
std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> block_on_for(
    asio::io_context& io, asio::awaitable<T> task, std::chrono::steady_clock::duration limit) {
  auto answer = detail::spawn_answered(io, std::move(task))->take_for(limit);
  if constexpr (std::is_void_v<T>) {
    return answer.has_value();
  } else {
    return answer;
  }
}

}  // namespace vyr
