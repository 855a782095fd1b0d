// Waiting on an observable condition in place of a sleep.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace vyr::testing {

inline constexpr std::chrono::milliseconds kPollInterval{5};

// Tries the condition every kPollInterval: true as soon as it holds, false
// after budget / kPollInterval failed tries (each followed by its pause).
// The default budget is generous so that tests under the sanitizers pass;
// a condition that must stay false is given a budget of its own.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds budget = std::chrono::seconds(15)) {
  const auto tries = std::max<std::chrono::milliseconds::rep>(1, budget / kPollInterval);
  for (std::chrono::milliseconds::rep i = 0; i < tries; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(kPollInterval);
  }
  return false;
}

}  // namespace vyr::testing
