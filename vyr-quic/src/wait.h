// Waiting for a condition that another thread makes true, as an awaitable
// operation that honours the awaiting coroutine's cancellation slot.
//
// A wake-up only means "look again": every wait re-checks its condition
// under the owner's mutex and waits again while it does not hold.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vyr::quic::detail {

enum class Wake { Notified, Cancelled };

class PendingOp {
 public:
  virtual ~PendingOp() = default;
  // Posts the completion to the waiter's executor; never runs it inline, so
  // it may be called with any lock held.
  virtual void complete(Wake how) = 0;
  // Runs the completion at once when the waiter's executor allows it on
  // this thread (dispatch); only where no lock is held.
  virtual void run(Wake how) = 0;
};

template <class Handler>
class PendingOpImpl final : public PendingOp {
 public:
  explicit PendingOpImpl(Handler h) : work_(asio::get_associated_executor(h)), handler_(std::move(h)) {}
  void complete(Wake how) override {
    auto ex = work_.get_executor();
    asio::post(ex, [h = std::move(handler_), how]() mutable { std::move(h)(how); });
    work_.reset();
  }
  void run(Wake how) override {
    auto ex = work_.get_executor();
    asio::dispatch(ex, [h = std::move(handler_), how]() mutable { std::move(h)(how); });
    work_.reset();
  }

 private:
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
  Handler handler_;
};

// Completions made on this thread while a scope is open wait for its end,
// when the locks taken inside it are released: then each waiter resumes on
// this thread where its executor allows, instead of waking another one.
// Scopes nest; the outermost one runs what gathered.
class DeferredCompletions {
 public:
  DeferredCompletions() : outer_(active_ == nullptr) {
    if (outer_) active_ = this;
  }
  ~DeferredCompletions() { run(); }
  DeferredCompletions(const DeferredCompletions&) = delete;
  DeferredCompletions& operator=(const DeferredCompletions&) = delete;

  // Whether this (outermost) scope holds completions.
  bool pending() const { return outer_ && !ops_.empty(); }
  // Runs what gathered and closes the scope; call with no lock held.
  void run() {
    if (!outer_) return;
    outer_ = false;
    active_ = nullptr;
    for (auto& [op, how] : ops_) op->run(how);
    ops_.clear();
  }

  // False when no scope is open on this thread.
  static bool defer(std::unique_ptr<PendingOp>& op, Wake how) {
    if (!active_) return false;
    active_->ops_.emplace_back(std::move(op), how);
    return true;
  }

 private:
  static inline thread_local DeferredCompletions* active_ = nullptr;
  bool outer_;
  std::vector<std::pair<std::unique_ptr<PendingOp>, Wake>> ops_;
};

// One waiter. It completes once: by a notification or by its cancellation,
// whichever comes first; it has a lock of its own, so a cancellation needs
// no lock of the object waited on.
class WaitNode {
 public:
  explicit WaitNode(std::unique_ptr<PendingOp> op) : op_(std::move(op)) {}
  void complete(Wake how) {
    std::unique_ptr<PendingOp> op;
    {
      std::lock_guard lock(mu_);
      op = std::move(op_);
    }
    if (op && !DeferredCompletions::defer(op, how)) op->complete(how);
  }
  bool pending() {
    std::lock_guard lock(mu_);
    return op_ != nullptr;
  }

 private:
  std::mutex mu_;
  std::unique_ptr<PendingOp> op_;
};

// The waiters of one condition. Every member is called with the owner's
// mutex held.
class WaitList {
 public:
  void add(std::shared_ptr<WaitNode> node) {
    std::erase_if(nodes_, [](const auto& n) { return !n->pending(); });  // cancelled ones
    nodes_.push_back(std::move(node));
  }
  void notify_all() {
    auto nodes = std::move(nodes_);
    nodes_.clear();
    for (auto& n : nodes) n->complete(Wake::Notified);
  }
  bool empty() const { return nodes_.empty(); }

 private:
  std::vector<std::shared_ptr<WaitNode>> nodes_;
};

// Completes when `ready()` holds, checked under `mu`; `list` is notified
// whenever it may have become true. True when the awaiting coroutine was
// cancelled first. The caller keeps `mu` and `list` alive while it waits.
template <class Ready>
asio::awaitable<bool> wait_on(std::mutex& mu, WaitList& list, Ready ready) {
  for (;;) {
    auto init = [&](auto handler) {
      using H = decltype(handler);
      std::unique_lock lock(mu);
      if (ready()) {
        lock.unlock();
        PendingOpImpl<H>(std::move(handler)).complete(Wake::Notified);
        return;
      }
      auto slot = asio::get_associated_cancellation_slot(handler);
      auto node = std::make_shared<WaitNode>(std::make_unique<PendingOpImpl<H>>(std::move(handler)));
      if (slot.is_connected()) {
        slot.assign([w = std::weak_ptr<WaitNode>(node)](asio::cancellation_type) {
          if (auto n = w.lock()) n->complete(Wake::Cancelled);
        });
      }
      list.add(std::move(node));
    };
    {
      std::lock_guard lock(mu);
      if (ready()) co_return false;
    }
    // A cancellation that came while no wait was registered is kept here.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return true;
    Wake how = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Wake)>(init, asio::use_awaitable);
    if (how == Wake::Cancelled) co_return true;
  }
}

}  // namespace vyr::quic::detail
