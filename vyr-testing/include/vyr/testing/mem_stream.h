// An in-memory stream direction for coroutine tests on one io_context: the
// same shape as the QUIC layer's stream halves.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "vyr/base/bytes.h"
#include "vyr/quic/quic.h"

namespace vyr::testing {

// One direction of an in-memory stream. MemSend appends to it and MemRecv consumes it. Consumed
// bytes are not erased; only read_pos moves.
struct Pipe {
  // The timer expires at the far end of time, so a wait ends only when a write or finish cancels
  // it.
  explicit Pipe(asio::any_io_executor ex) : signal(ex, std::chrono::steady_clock::time_point::max()) {}
  Bytes data;
  std::size_t read_pos = 0;
  bool fin = false;
  // For example, with 1 the first write succeeds and drops this to 0, and every later write fails.
  int writes_left = -1;  // writes that succeed before every write fails; -1: no limit
  asio::steady_timer signal;

  std::size_t available() const { return data.size() - read_pos; }
  asio::awaitable<void> wait() {
    std::error_code ec;
    // A cancel ends the wait with an error that is discarded here; callers loop and re-check the
    // data.
    co_await signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
};

class MemSend {
 public:
  explicit MemSend(Pipe& p) : p_(&p) {}
  asio::awaitable<quic::Result<void>> write_all(ByteView bytes) {
    // A write after finish, or once the write budget is spent, fails with StreamStopped and
    // appends nothing.
    if (p_->fin || p_->writes_left == 0) {
      co_return std::unexpected(quic::Error{"stream stopped", quic::ErrorKind::StreamStopped});
    }
    if (p_->writes_left > 0) --p_->writes_left;
    p_->data.insert(p_->data.end(), bytes.begin(), bytes.end());
    // Wakes a reader blocked in wait.
    p_->signal.cancel();
    co_return quic::Result<void>{};
  }
  asio::awaitable<quic::Result<void>> finish() {
    p_->fin = true;
    p_->signal.cancel();
    co_return quic::Result<void>{};
  }

 private:
  Pipe* p_;
};

class MemRecv {
 public:
  explicit MemRecv(Pipe& p) : p_(&p) {}
  asio::awaitable<quic::Result<Bytes>> read_exact(std::size_t n) {
    while (p_->available() < n && !p_->fin) co_await p_->wait();
    // The stream finished with fewer than n bytes; nothing is consumed.
    if (p_->available() < n) {
      co_return std::unexpected(quic::Error{"stream finished early", quic::ErrorKind::StreamEnded});
    }
    Bytes out(p_->data.begin() + p_->read_pos, p_->data.begin() + p_->read_pos + n);
    p_->read_pos += n;
    co_return out;
  }
  asio::awaitable<quic::Result<std::optional<Bytes>>> read_chunk(std::size_t max) {
    while (p_->available() == 0 && !p_->fin) co_await p_->wait();
    // An empty optional marks the end of the stream, distinct from an error.
    if (p_->available() == 0) co_return std::optional<Bytes>{};
    // Returns whatever is buffered, up to max, without waiting for more.
    std::size_t n = std::min(max, p_->available());
    Bytes out(p_->data.begin() + p_->read_pos, p_->data.begin() + p_->read_pos + n);
    p_->read_pos += n;
    co_return std::optional<Bytes>{std::move(out)};
  }

 private:
  Pipe* p_;
};

}  // namespace vyr::testing
