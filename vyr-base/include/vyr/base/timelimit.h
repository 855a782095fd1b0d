// A time limit on an asynchronous operation.
//
// A cancellation signal must go off on the thread that runs the operation it
// cancels (tasks.h). A limit raced against an operation on a runtime of
// several threads breaks that rule whenever the timer fires on one worker
// while the operation resumes on another. Here the operation and its timer
// run on one strand of their own, and a cancellation of the caller reaches
// them on that strand too.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "vyr/base/tasks.h"

namespace vyr {

namespace time_limit_detail {

template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

// Runs on the signal's strand: the operation and the timer, the first to
// finish wins and the other is cancelled; both have ended on return.
template <class T>
asio::awaitable<std::optional<T>> race(asio::awaitable<T> op, std::chrono::steady_clock::duration limit,
                                       std::shared_ptr<StrandSignal> signal) {
  struct Done {
    StrandSignal* s;
    ~Done() { s->mark_done(); }
  } done{signal.get()};
  // Every value the co_await below uses is a named local (see "Coroutines
  // and GCC 12" in tasks.h).
  const auto strand = signal->strand();
  asio::steady_timer timer(strand, limit);
  auto run = asio::co_spawn(strand, as_optional(std::move(op)), asio::experimental::deferred);
  auto expire = timer.async_wait(asio::experimental::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(run), std::move(expire));
  auto [order, failure, value, timer_error] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // Only a timer that ran out counts as the limit: one aborted by the
  // caller's cancellation leaves the outcome to the operation.
  if (order[0] == 1 && !timer_error) co_return std::nullopt;
  if (failure) std::rethrow_exception(failure);
  co_return std::move(value);
}

}  // namespace time_limit_detail

// The operation's result, or none when `limit` passed first; the operation
// is then cancelled and has ended (a result it still produced is dropped)
// by the time this returns. Cancelling the awaiting coroutine cancels both.
template <class T>
asio::awaitable<std::optional<T>> with_time_limit(asio::awaitable<T> op,
                                                  std::chrono::steady_clock::duration limit) {
  static_assert(!std::is_void_v<T>, "the operation must give a value");
  auto signal = std::make_shared<StrandSignal>(asio::make_strand(co_await asio::this_coro::executor));
  // The caller's slot is cleared again when the wait below completes.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  auto caller = state.slot();
  if (caller.is_connected())
    caller.assign([signal](asio::cancellation_type type) { StrandSignal::emit(signal, type); });
  // The spawned work keeps its cancellation state in the signal: the signal
  // goes on the strand, after that work has wound down there.
  struct Release {
    std::shared_ptr<StrandSignal> s;
    ~Release() {
      auto strand = s->strand();
      asio::post(strand, [keep = std::move(s)] {});
    }
  } release{signal};
  const auto strand = signal->strand();
  auto raced = time_limit_detail::race(std::move(op), limit, signal);
  auto token = asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable);
  co_return co_await asio::co_spawn(strand, std::move(raced), std::move(token));
}

}  // namespace vyr
