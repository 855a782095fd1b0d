// A slow link for tests: a UDP relay on 127.0.0.1 that holds every datagram
// a fixed time in each direction before passing it on.
#pragma once

#include <chrono>
#include <thread>

#include "vyr/quic/quic.h"

namespace vyr::quic {

// The dialer sends to address(); the relay passes that on to `server` from a
// socket of its own, and the server's answers back to wherever the dialer's
// datagrams last came from. Datagrams keep their boundaries and order. It
// runs on a thread of its own, so the test's runtime cannot hold it up.
class DelayRelay {
 public:
  // Throws std::invalid_argument unless `server` is on IPv4 loopback, and
  // std::system_error when a socket cannot be set up.
  DelayRelay(const SocketAddr& server, std::chrono::milliseconds delay);
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  const SocketAddr& address() const { return address_; }

 private:
  void run();

  std::chrono::milliseconds delay_;
  int front_ = -1;  // faces the dialer
  int back_ = -1;   // connected to the server
  int wake_ = -1;   // an eventfd: the destructor's stop
  SocketAddr address_;
  std::thread thread_;
};

}  // namespace vyr::quic
