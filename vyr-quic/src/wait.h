// Waiting for a condition that another thread makes true, as an awaitable
// operation that honours the awaiting coroutine's cancellation slot.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vyr::quic::detail {

class PendingOp {
 public:
  virtual ~PendingOp() = default;
  // Posts the completion to the waiter's executor; never runs it inline.
  virtual void complete(bool cancelled) = 0;
};

template <class Handler>
class PendingOpImpl final : public PendingOp {
 public:
  explicit PendingOpImpl(Handler h)
      : work_(asio::get_associated_executor(h)), handler_(std::move(h)) {}
  void complete(bool cancelled) override {
    auto ex = work_.get_executor();
    asio::post(ex, [h = std::move(handler_), cancelled]() mutable { std::move(h)(cancelled); });
    work_.reset();
  }

 private:
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
  Handler handler_;
};

// The waiters of one condition. Every member is called with the owner's
// mutex held.
class WaitList {
 public:
  void add(std::uint64_t id, std::unique_ptr<PendingOp> op) { ops_.emplace_back(id, std::move(op)); }
  void notify_all() {
    auto ops = std::move(ops_);
    ops_.clear();
    for (auto& [id, op] : ops) op->complete(false);
  }
  void cancel(std::uint64_t id) {
    for (auto it = ops_.begin(); it != ops_.end(); ++it) {
      if (it->first == id) {
        auto op = std::move(it->second);
        ops_.erase(it);
        op->complete(true);
        return;
      }
    }
  }
  bool empty() const { return ops_.empty(); }

 private:
  std::vector<std::pair<std::uint64_t, std::unique_ptr<PendingOp>>> ops_;
};

std::uint64_t next_wait_id();

// Completes at once when `ready()` holds (checked under `mu`), otherwise when
// `list` is notified. The result is true when the awaiting coroutine was
// cancelled. `owner` keeps `mu` and `list` alive for a late cancellation.
template <class Ready>
asio::awaitable<bool> wait_on(std::weak_ptr<void> owner, std::mutex& mu, WaitList& list,
                                         Ready ready) {
  auto init = [&](auto handler) {
    using H = decltype(handler);
    std::unique_lock lock(mu);
    if (ready()) {
      lock.unlock();
      PendingOpImpl<H>(std::move(handler)).complete(false);
      return;
    }
    auto id = next_wait_id();
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([owner, m = &mu, l = &list, id](asio::cancellation_type) {
        auto keep = owner.lock();
        if (!keep) return;
        std::lock_guard g(*m);
        l->cancel(id);
      });
    }
    list.add(id, std::make_unique<PendingOpImpl<H>>(std::move(handler)));
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      init, asio::use_awaitable);
}

}  // namespace vyr::quic::detail
