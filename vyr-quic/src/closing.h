// What an endpoint keeps of its connections once they have closed, for a
// short while (RFC 9000, 10.2): of one that sent its CONNECTION_CLOSE, that
// packet and the connection's ids, so that packets the peer still sends
// (its close was lost) are answered with the close again; of one that
// received the peer's close, only the ids, so that its late packets are
// dropped and start nothing new. Plain data: the endpoint guards it with its
// own lock and sends the answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "cid.h"
#include "vyr/base/bytes.h"
#include "vyr/quic/quic.h"

namespace vyr::quic::detail {

class ClosingTable {
 public:
  using Clock = std::chrono::steady_clock;

  // How long an entry is kept, from the close: `ptos` probe timeouts of its
  // connection, and at least `floor`; and how many entries at the most.
  ClosingTable(int ptos, Clock::duration floor, std::size_t max_entries)
      : ptos_(ptos), floor_(floor), max_(max_entries) {}

  struct Answer {
    std::shared_ptr<const Bytes> packet;
    SocketAddr to;
    std::size_t sock = 0;
  };

  // A closed connection's ids and the close it sent (empty: it sent none).
  // An entry holding one of the ids is replaced; when the table is full, the
  // entry due to go first makes room.
  void add(const std::vector<CidKey>& ids, Bytes close_packet, const SocketAddr& remote, std::size_t sock,
           Clock::duration pto, Clock::time_point now);
  // Whether `id` is a closed connection's. `answer` is set when the packet
  // earns the close again: the first one does, then one at twice as many
  // packets as the last answered, and in any case one a probe timeout or
  // more after the last answer, so a flood costs little and a peer whose
  // probes back off is still told.
  bool on_packet(const CidKey& id, Clock::time_point now, std::optional<Answer>& answer);
  // Forgets the entries whose time is up.
  void expire(Clock::time_point now);
  std::optional<Clock::time_point> next_due() const;
  void clear();
  std::size_t size() const { return by_due_.size(); }

 private:
  struct Entry {
    std::vector<CidKey> ids;
    std::shared_ptr<const Bytes> packet;  // null: nothing is answered
    SocketAddr remote;
    std::size_t sock = 0;
    Clock::duration pto{};
    std::uint64_t received = 0;   // packets since the close
    std::uint64_t answer_at = 1;  // the count that earns the next answer
    Clock::time_point answered;   // the close, or its last repeat
  };
  using ByDue = std::multimap<Clock::time_point, Entry>;
  void erase(ByDue::iterator it);

  const int ptos_;
  const Clock::duration floor_;
  const std::size_t max_;
  ByDue by_due_;
  std::unordered_map<CidKey, ByDue::iterator, CidHash> by_id_;
};

}  // namespace vyr::quic::detail
