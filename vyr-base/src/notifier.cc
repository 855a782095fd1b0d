/*
 * Waits for the next message on the channel and turns a failed receive into false instead of an
 * exception.
 */
#include "vyr/base/notifier.h"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace vyr {

asio::awaitable<bool> Notifier::wait() {
  asio::error_code ec;
  co_await channel_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

}  // namespace vyr
