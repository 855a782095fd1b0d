// A value behind an asynchronous lock: waiting for it suspends the task
// instead of blocking its thread, so a holder may co_await while holding it.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace vyr {

template <class T>
class AsyncLock {
  // The lock is one token in a channel of capacity 1: taking it locks.
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->tokens_.try_send(asio::error_code{}, true);
    }
    T& operator*() const { return lock_->value_; }
    T* operator->() const { return &lock_->value_; }

   private:
    friend class AsyncLock;
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    AsyncLock* lock_;
  };

  AsyncLock(asio::any_io_executor executor, T value) : tokens_(executor, 1), value_(std::move(value)) {
    tokens_.try_send(asio::error_code{}, true);
  }
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  std::optional<Guard> try_lock() {
    if (!tokens_.try_receive([](asio::error_code, bool) {})) return std::nullopt;
    return Guard(this);
  }

  // None when the wait was cancelled.
  asio::awaitable<std::optional<Guard>> lock() {
    asio::error_code ec;
    co_await tokens_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    co_return Guard(this);
  }

 private:
  Channel tokens_;
  T value_;
};

}  // namespace vyr
