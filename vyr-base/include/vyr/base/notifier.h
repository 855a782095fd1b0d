// Wakes one parked task. A notification with no task waiting is kept for the
// next wait; several collapse into one.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <utility>

namespace vyr {

class Notifier {
 public:
  explicit Notifier(asio::any_io_executor executor) : channel_(std::move(executor), 1) {}
  void notify() { channel_.try_send(asio::error_code{}, true); }
  // False when the wait was cancelled. Holds no lock while it waits.
  asio::awaitable<bool> wait();

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel_;
};

}  // namespace vyr
