// One bound UDP socket: reads with receive offload (GRO), sends packet trains
// with segmentation offload (GSO), and tells senders when a full send buffer
// has room again, so that no thread ever waits for it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "vyr/quic/quic.h"

namespace vyr::quic::detail {

// Memory that the reads of one wake-up go into; datagrams are handed on as
// views into it, and it returns to its pool when the last view is gone.
struct Arena {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t used = 0;
};

class ArenaPool : public std::enable_shared_from_this<ArenaPool> {
 public:
  std::shared_ptr<Arena> acquire();

 private:
  void give_back(Arena* a);
  std::mutex mu_;
  std::vector<std::unique_ptr<Arena>> free_;
};

class UdpSocket : public std::enable_shared_from_this<UdpSocket> {
 public:
  // `strand` serialises every asynchronous wait on the socket.
  static Result<std::shared_ptr<UdpSocket>> open(asio::strand<asio::any_io_executor> strand, const SocketAddr& addr);

  const SocketAddr& local() const { return local_; }

  struct Read {
    std::size_t len = 0;  // 0: nothing more queued
    std::size_t seg = 0;  // datagram size within a coalesced read
    SocketAddr from;
  };
  // Takes one queued read into buf (at least kMaxRead bytes), never blocking.
  Read read(std::uint8_t* buf);
  // Completes when a read may succeed; an error once the socket is closed.
  asio::awaitable<std::error_code> wait_readable();

  // Sends `len` bytes as packets of `seg` bytes, the last possibly shorter.
  // Returns how many bytes went out: less than `len` only when the send
  // buffer is full; the caller keeps the rest and tries again after
  // when_writable. A send that fails for any other reason counts as sent:
  // QUIC treats the packets as lost. One refused as too large for the way
  // out also sets *too_large, where given: the caller's packets must shrink.
  std::size_t send(const SocketAddr& to, const std::uint8_t* data, std::size_t len, std::size_t seg,
                   bool* too_large = nullptr);
  // Calls `fn` once the send buffer has room (on the socket's strand).
  void when_writable(std::function<void()> fn);

  void close();

  // Tests only: `fault` is asked before every send (of so many bytes)
  // whether it finds the buffer full, or the packets are lost on the way.
  enum class Fault { None, Full, Lost };
  void inject_faults_for_testing(std::function<Fault(std::size_t)> fault) {
    std::lock_guard lock(mu_);
    faulty_ = static_cast<bool>(fault);
    fault_ = std::move(fault);
  }

 private:
  UdpSocket(asio::strand<asio::any_io_executor> strand);
  int send_one(const SocketAddr& to, const std::uint8_t* data, std::size_t len);  // 0, or the errno

  asio::strand<asio::any_io_executor> strand_;
  asio::ip::udp::socket sock_;
  int fd_ = -1;
  SocketAddr local_;
  std::atomic<bool> gso_ok_{true};
  std::atomic<bool> faulty_{false};

  std::mutex mu_;  // guards the three below
  std::vector<std::function<void()>> writable_waiters_;
  bool write_wait_started_ = false;
  std::function<Fault(std::size_t)> fault_;
};

}  // namespace vyr::quic::detail
