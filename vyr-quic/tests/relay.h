// A slow link for tests: a UDP relay on 127.0.0.1 that holds every datagram
// a set time in each direction before passing it on, and may lose some at
// random or pace the large ones.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "vyr/quic/quic.h"

namespace vyr::quic {

// One direction of a link.
struct LinkWay {
  std::chrono::milliseconds delay{0};
  double loss = 0;  // the share of datagrams lost, drawn at random
  // Bytes per second for datagrams of kPacedSize bytes or more, which queue
  // behind each other; 0: no limit. Smaller ones only wait the delay, so they
  // overtake a queue of large ones (acknowledgements and probes pass data).
  std::size_t rate = 0;
  static constexpr std::size_t kPacedSize = 1000;
};

struct LinkShape {
  LinkWay to_server, to_dialer;
  std::uint64_t seed = 1;  // the losses of a link with the same seed and traffic repeat
};

// The dialer sends to address(); the relay passes that on to `server` from a
// socket of its own, and the server's answers back to wherever the dialer's
// datagrams last came from. Datagrams keep their boundaries; they keep their
// order unless a rate lets small ones pass. Several connections of one
// dialer's socket may share it. It runs on a thread of its own, so the
// test's runtime cannot hold it up.
class DelayRelay {
 public:
  // Throws std::invalid_argument unless `server` is on IPv4 loopback, and
  // std::system_error when a socket cannot be set up.
  DelayRelay(const SocketAddr& server, LinkShape shape);
  DelayRelay(const SocketAddr& server, std::chrono::milliseconds delay)
      : DelayRelay(server, LinkShape{{delay}, {delay}}) {}
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  const SocketAddr& address() const { return address_; }
  // The shape's losses apply only while this is on (from the start): a test
  // about what follows the handshake lets it finish first.
  void set_losing(bool on) { losing_ = on; }

 private:
  void run();

  LinkShape shape_;
  std::atomic<bool> losing_{true};
  int front_ = -1;  // faces the dialer
  int back_ = -1;   // connected to the server
  int wake_ = -1;   // an eventfd: the destructor's stop
  SocketAddr address_;
  std::thread thread_;
};

}  // namespace vyr::quic
