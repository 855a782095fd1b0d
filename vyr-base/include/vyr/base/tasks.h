// Tasks that have an owner, and the cancellation signal they are ended with.
//
// Asio's cancellation slots are not thread-safe: a signal must be emitted on
// the thread that runs the operation it cancels. So every task here runs on
// a strand of its own and its signal is emitted on that strand, whatever
// thread asks for it. Once a runtime has been stopped and its threads
// joined, nothing runs any more and a signal may be emitted in place: that
// is how an owner that outlived its runtime's threads still makes every
// operation its tasks wait on let go of them, so that they go with the
// runtime instead of keeping each other alive.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include <cstddef>
#include <memory>
#include <utility>

namespace vyr {

// A cancellation signal that is emitted only on its strand, and no more
// once the work it cancels has ended.
class StrandSignal {
 public:
  explicit StrandSignal(asio::strand<asio::any_io_executor> strand) : strand_(std::move(strand)) {}
  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }
  asio::cancellation_slot slot() { return signal_.slot(); }
  // On the strand only.
  void mark_done() { done_ = true; }

  // From any thread: the signal goes off on the strand.
  static void emit(const std::shared_ptr<StrandSignal>& self, asio::cancellation_type type) {
    asio::post(self->strand_, [self, type] { self->emit_here(type); });
  }
  // At once: only on the strand, or once no thread runs its runtime.
  void emit_here(asio::cancellation_type type) {
    if (!done_) signal_.emit(type);
  }

 private:
  asio::strand<asio::any_io_executor> strand_;
  asio::cancellation_signal signal_;
  bool done_ = false;
};

// The tasks of one owner. Each runs on a strand of its own and leaves the
// group when it ends; stop() cancels those still running wherever they wait,
// and those of every group made with child(), so that an owner's stop
// reaches every task below it. Dropping or replacing a group stops it. Like
// any holder of strands, a group must go before its runtime is destroyed.
class TaskGroup {
 public:
  // Owns nothing: it can be stopped (which does nothing) or assigned to.
  TaskGroup() = default;
  explicit TaskGroup(asio::any_io_executor executor);
  TaskGroup(TaskGroup&&) noexcept = default;
  TaskGroup& operator=(TaskGroup&& other) noexcept;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  const asio::any_io_executor& executor() const;
  // A group on the same executor that this one's stops reach; stopped from
  // the start when this one is.
  TaskGroup child();
  // Starts the task; a stopped group drops it unstarted.
  void spawn(asio::awaitable<void> task);
  // From any thread: cancels every task still running here and below, and
  // starts none any more.
  void stop();
  // The same once the runtime was stopped and its threads joined: the
  // cancellations go off at once, and the tasks then go with the runtime.
  void stop_in_place();
  // Tasks here that have not ended.
  std::size_t size() const;

 private:
  struct State;
  explicit TaskGroup(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Whether the running task has been cancelled. A wait that its stop cut
// off returns as a failure (an accept gives none): that is the stop, not an
// outcome to act on.
inline asio::awaitable<bool> aborted() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace vyr
