// Waiting on an observable condition in place of a sleep.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>

namespace vyr::testing {

inline constexpr std::chrono::milliseconds kPollInterval{5};

namespace detail {
inline thread_local bool in_wait = false;
}

// Tries the condition every kPollInterval: a success as soon as it holds, a
// failure once the budget (wall time, however slow the machine) has passed,
// saying what was waited for (`what`, else the condition's text that
// ASSERT_TRUE shows) and for how long.
// The default budget is generous so that tests under the sanitizers pass;
// a condition that must stay false is given a budget of its own.
// A wait inside another wait's condition fails at once: its budget would be
// spent again at every try of the outer one.
template <class F>
::testing::AssertionResult eventually(std::string_view what, F&& done,
                                      std::chrono::milliseconds budget = std::chrono::seconds(15)) {
  if (detail::in_wait) {
    ADD_FAILURE() << "a wait inside another wait's condition: " << (what.empty() ? "(unnamed)" : what);
    return ::testing::AssertionFailure() << "nested wait";
  }
  struct Scope {
    Scope() { detail::in_wait = true; }
    ~Scope() { detail::in_wait = false; }
  } scope;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + budget;
  for (;;) {
    if (done()) return ::testing::AssertionSuccess();
    const auto now = Clock::now();
    if (now >= deadline) {
      auto failure = ::testing::AssertionFailure() << "not within " << budget.count() << " ms";
      if (!what.empty()) failure << ": " << what;
      return failure;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(kPollInterval, deadline - now));
  }
}

template <class F>
::testing::AssertionResult eventually(F&& done, std::chrono::milliseconds budget = std::chrono::seconds(15)) {
  return eventually(std::string_view{}, std::forward<F>(done), budget);
}

}  // namespace vyr::testing
