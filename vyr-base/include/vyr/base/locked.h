// A value behind a plain mutex, reached only through a callback, so that the
// lock can never be held across a co_await and is always released on the
// thread that took it.
#pragma once

#include <mutex>
#include <utility>

namespace vyr {

template <class T>
class Locked {
 public:
  template <class... Args>
  explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard guard(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  std::mutex mutex_;
  T value_;
};

}  // namespace vyr
