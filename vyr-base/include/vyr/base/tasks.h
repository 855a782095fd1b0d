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
//
// What runs in a net host, who owns it and where it runs. Every task below
// but the clock refresh runs on the host's runtime (runtime.h: two workers
// named "vyr-broker-net"), each on a strand of its own:
//
//   accept loop          the host's group; started with the host.
//   incoming connection  the host's group; one task per attempt, handed over
//                        by the accept loop. A pairing connection is served
//                        in it, under the pairing lock.
//   session              the session's group, a child of the host's: the
//                        close watcher, the stream-accept loop and a reader
//                        for each stream the peer opens. Started when the
//                        connection is registered; the tasks hold the
//                        session.
//   meet loop            the host's group; the meet-ups of each pass in a
//                        child group of the loop's, which the next pass
//                        replaces (that stops the last pass's meet-ups).
//   dial                 the host's group; the dialing thread (a plain
//                        thread) blocks on its answer, and the host's
//                        destructor waits for the dialing thread.
//   clock refresh        the process: its own thread ("vyr-ntp-clock",
//                        never joined) runs it; the task that asked waits on
//                        an eventfd of its own, so a refresh may outlive any
//                        runtime.
//
// Dropping a host: no dial starts or registers any more; the runtime stops
// and its workers are joined; the dials still waiting return "net host shut
// down" (so no hook runs after that); then every group's tasks are ended in
// place and go with the runtime.
//
// Locks, in the order they are taken: none is taken while one below it in
// this list is held.
//   1. The async locks (asynclock.h): the pairing lock, held for a whole
//      pairing, and a stream's send lock, held for a write. Taking one may
//      suspend, so no other lock is held meanwhile.
//   2. The dials' lock, on a dialing thread: a dial registers its connection
//      under it.
//   3. The host's tables, each taken alone and let go before the next: the
//      hook cell, the connection registry, the event log, the stream
//      registry. A stream's buffer is taken alone too, and under it the
//      stream budget.
//   4. Leaves, under which nothing is taken: a task group's lock, a
//      notifier's channel, the ceremony clock's lock, the operator log's, and
//      the QUIC layer's own (no QUIC call is made while a host table is
//      held).
//
// Coroutines and GCC 12. Two faults of GCC 12's coroutines shape code here;
// each place that works around one points to this note.
// - It mishandles non-trivial temporaries (braced ones among them) that live
//   across a suspension: every value a co_await expression uses is a named
//   local.
// - Once it has inlined both, it takes a coroutine frame, which asio
//   allocates with aligned_alloc and frees with free, for a mismatched new
//   and delete. The warning is wrong; -Wmismatched-new-delete is turned off
//   around the functions it fires for, and only those.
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
