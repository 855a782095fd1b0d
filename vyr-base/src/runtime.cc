#include "vyr/base/runtime.h"

#include <pthread.h>

#include <system_error>

namespace vyr {

Runtime::Runtime(std::string name, int workers) : io_(workers), work_(io_.get_executor()) {
  try {
    for (int i = 0; i < workers; ++i) {
      threads_.emplace_back([this] { io_.run(); });
      // Named from here, so the name is set before the constructor returns.
      pthread_setname_np(threads_.back().native_handle(), name.c_str());
    }
  } catch (const std::system_error&) {
    stop();
    throw;
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

}  // namespace vyr
