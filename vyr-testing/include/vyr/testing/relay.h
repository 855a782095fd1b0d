// A slow link for tests and benchmarks: a UDP relay on 127.0.0.1 that holds
// every datagram a set time in each direction before passing it on, and may
// lose some at random, pace the large ones, drop all of one direction for a
// while, change a datagram on its way or give the dialer a new mapping, as a
// NAT that rebinds. It counts what each direction carried.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "vyr/quic/quic.h"

namespace vyr::testing {

// One direction of a link.
struct LinkWay {
  std::chrono::milliseconds delay{0};
  double loss = 0;  // the share of datagrams lost, drawn at random
  // Bytes per second for datagrams of kPacedSize bytes or more, which queue
  // behind each other; 0: no limit. Smaller ones only wait the delay, so they
  // overtake a queue of large ones (acknowledgements and probes pass data).
  std::size_t rate = 0;
  static constexpr std::size_t kPacedSize = 1000;
  // Datagrams larger than this are lost, as on a path of that MTU that does
  // not fragment; 0: no such bound.
  std::size_t mtu = 0;
};

struct LinkShape {
  LinkWay to_server, to_dialer;
  std::uint64_t seed = 1;  // the losses of a link with the same seed and traffic repeat
};

enum class Toward { Server, Dialer };

// What one direction was handed (lost ones included), and its largest datagram;
// and the largest it passed on.
struct WayCount {
  std::size_t datagrams = 0;
  std::size_t bytes = 0;
  std::size_t largest = 0;
  std::size_t largest_passed = 0;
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
  DelayRelay(const quic::SocketAddr& server, LinkShape shape);
  DelayRelay(const quic::SocketAddr& server, std::chrono::milliseconds delay)
      : DelayRelay(server, LinkShape{{delay}, {delay}}) {}
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  const quic::SocketAddr& address() const { return address_; }
  // The shape's losses apply only while this is on (from the start): a test
  // about what follows the handshake lets it finish first.
  void set_losing(bool on) { losing_ = on; }
  // Every datagram that reaches the relay in that direction within `window`
  // from now is lost, besides the shape's losses.
  void drop_for(Toward way, std::chrono::milliseconds window);
  // From now on datagrams larger than `mtu` bytes in that direction are lost
  // (0: no bound), in place of the shape's bound: a path whose MTU fell
  // with no ICMP reaching the sender.
  void set_mtu(Toward way, std::size_t mtu);
  // Datagrams of that direction lost for their size since its last set_mtu.
  std::size_t over_mtu(Toward way) const { return over_mtu_[static_cast<int>(way)].load(); }
  // Called on the relay's thread with each datagram toward the server and
  // its number in that direction (from 0), before the losses: it may change
  // the bytes. Set before the traffic it is for.
  void set_tamper(std::function<void(std::vector<std::uint8_t>&, std::size_t)> fn);
  WayCount count(Toward way) const;
  // A new mapping, as a NAT gives when it rebinds: from now on the dialer's
  // datagrams reach the server from a new port, on `from` (a loopback
  // address). The old mapping stays open and drops whatever the server still
  // sends to it, as a NAT does: nothing is refused, no ICMP goes back.
  // Returns the address the server now sees.
  quic::SocketAddr rebind(asio::ip::address_v4 from = asio::ip::address_v4::loopback());
  // Datagrams the server sent to mappings no longer in use.
  std::size_t dropped_at_old_mappings() const { return stale_.load(std::memory_order_relaxed); }

 private:
  struct Counter {
    std::atomic<std::size_t> datagrams{0}, bytes{0}, largest{0}, largest_passed{0};
    void add(std::size_t n);
  };
  void run();

  LinkShape shape_;
  quic::SocketAddr server_;
  std::atomic<bool> losing_{true};
  std::atomic<std::chrono::steady_clock::rep> drop_until_[2]{};
  std::atomic<std::size_t> mtu_[2]{}, over_mtu_[2]{};
  Counter counts_[2];
  std::mutex tamper_mu_;
  std::function<void(std::vector<std::uint8_t>&, std::size_t)> tamper_;
  int front_ = -1;  // faces the dialer
  int back_ = -1;   // connected to the server: the dialer's current mapping
  std::vector<int> old_backs_;  // mappings given up, read and dropped (the relay's thread only)
  std::atomic<int> next_back_{-1};  // a new mapping for the relay's thread to take up
  std::atomic<std::size_t> stale_{0};
  std::atomic<bool> stop_{false};
  int wake_ = -1;   // an eventfd: a new mapping, or the destructor's stop
  quic::SocketAddr address_;
  std::thread thread_;
};

}  // namespace vyr::testing
