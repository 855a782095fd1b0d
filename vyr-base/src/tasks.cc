#include "vyr/base/tasks.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>

#include <algorithm>
#include <exception>
#include <mutex>
#include <vector>

namespace vyr {

struct TaskGroup::State {
  explicit State(asio::any_io_executor ex) : executor(std::move(ex)) {}

  struct Task {
    std::shared_ptr<StrandSignal> signal;
    // Until its start has taken the slot, a stop only marks the task, and
    // its start then sends the signal.
    bool starting = true;
    bool stop_when_started = false;
  };

  const asio::any_io_executor executor;
  std::mutex mu;
  bool stopped = false;
  std::vector<Task> running;
  std::vector<std::weak_ptr<State>> children;
  std::size_t sweep_at = 16;  // children's size at which the ended ones are swept

  std::vector<Task>::iterator find(const std::shared_ptr<StrandSignal>& signal) {
    return std::ranges::find(running, signal, &Task::signal);
  }

  void leave(const std::shared_ptr<StrandSignal>& signal) {
    std::lock_guard lock(mu);
    if (auto it = find(signal); it != running.end()) running.erase(it);
  }

  static void stop(const std::shared_ptr<State>& self, bool in_place) {
    std::vector<std::shared_ptr<StrandSignal>> tasks;
    std::vector<std::shared_ptr<State>> below;
    {
      std::lock_guard lock(self->mu);
      // A stop in place also goes out again: a stop before it may have been
      // posted to strands that no longer run.
      if (self->stopped && !in_place) return;
      self->stopped = true;
      for (auto& t : self->running) {
        if (t.starting && !in_place) {
          t.stop_when_started = true;
        } else {
          tasks.push_back(t.signal);
        }
      }
      for (const auto& c : self->children)
        if (auto s = c.lock()) below.push_back(std::move(s));
    }
    for (const auto& t : tasks) {
      if (in_place) {
        t->emit_here(asio::cancellation_type::terminal);
      } else {
        StrandSignal::emit(t, asio::cancellation_type::terminal);
      }
    }
    for (const auto& c : below) stop(c, in_place);
  }
};

TaskGroup::TaskGroup(asio::any_io_executor executor) : state_(std::make_shared<State>(std::move(executor))) {}

TaskGroup& TaskGroup::operator=(TaskGroup&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

TaskGroup::~TaskGroup() { stop(); }

const asio::any_io_executor& TaskGroup::executor() const { return state_->executor; }

TaskGroup TaskGroup::child() {
  auto c = std::make_shared<State>(state_->executor);
  std::lock_guard lock(state_->mu);
  c->stopped = state_->stopped;
  // Ended children are swept once the list has doubled since the last
  // sweep: a host with many sessions pays a constant share per new one.
  if (state_->children.size() >= state_->sweep_at) {
    std::erase_if(state_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
    state_->sweep_at = std::max<std::size_t>(16, 2 * state_->children.size());
  }
  state_->children.push_back(c);
  return TaskGroup(std::move(c));
}

void TaskGroup::spawn(asio::awaitable<void> task) {
  auto signal = std::make_shared<StrandSignal>(asio::make_strand(state_->executor));
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return;
    state_->running.push_back(State::Task{signal});
  }
  // The task may start right here, on this thread, where the executor
  // allows it; no lock is held meanwhile.
  asio::co_spawn(signal->strand(), std::move(task),
                 asio::bind_cancellation_slot(signal->slot(), [state = state_, signal](std::exception_ptr) {
                   signal->mark_done();
                   state->leave(signal);
                 }));
  bool stop_now = false;
  {
    std::lock_guard lock(state_->mu);
    if (auto it = state_->find(signal); it != state_->running.end()) {
      it->starting = false;
      stop_now = it->stop_when_started;
    }
  }
  if (stop_now) StrandSignal::emit(signal, asio::cancellation_type::terminal);
}

void TaskGroup::stop() {
  if (state_) State::stop(state_, false);
}

void TaskGroup::stop_in_place() {
  if (state_) State::stop(state_, true);
}

std::size_t TaskGroup::size() const {
  std::lock_guard lock(state_->mu);
  return state_->running.size();
}

}  // namespace vyr
