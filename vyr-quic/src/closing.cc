/*
 * Keeps closed connections in a multimap ordered by due time, plus a hash index from each id to
 * its entry, so a packet finds its entry by id and expiry pops from the front. Every removal goes
 * through erase, which keeps both structures in step.
 */
#include "closing.h"

#include <algorithm>

namespace vyr::quic::detail {

void ClosingTable::add(const std::vector<CidKey>& ids, Bytes close_packet, const SocketAddr& remote,
                       std::size_t sock, Clock::duration pto, Clock::time_point now) {
  // A zero maximum turns the table off.
  if (max_ == 0 || ids.empty()) return;
  for (const auto& id : ids) {
    // Entries sharing any id are dropped first, so each id indexes exactly one entry.
    if (auto it = by_id_.find(id); it != by_id_.end()) erase(it->second);
  }
  while (by_due_.size() >= max_) erase(by_due_.begin());
  Entry e;
  e.ids = ids;
  if (!close_packet.empty()) e.packet = std::make_shared<const Bytes>(std::move(close_packet));
  e.remote = remote;
  e.sock = sock;
  e.pto = pto;
  e.answered = now;
  // With ptos 3, a 100 ms probe timeout and a 1 s floor, the entry is due 1 s after the close.
  auto it = by_due_.emplace(now + std::max(ptos_ * pto, floor_), std::move(e));
  for (const auto& id : it->second.ids) by_id_[id] = it;
}

bool ClosingTable::on_packet(const CidKey& id, Clock::time_point now, std::optional<Answer>& answer) {
  auto found = by_id_.find(id);
  if (found == by_id_.end()) return false;
  auto it = found->second;
  if (it->first <= now) {
    // Its time is up: the packet is nobody's.
    erase(it);
    return false;
  }
  Entry& e = it->second;
  ++e.received;
  if (e.packet && (e.received >= e.answer_at || now - e.answered >= e.pto)) {
    // Answers fall at packets 1, 2, 4, 8 and so on.
    e.answer_at = e.received * 2;
    e.answered = now;
    answer = Answer{e.packet, e.remote, e.sock};
  }
  return true;
}

void ClosingTable::expire(Clock::time_point now) {
  while (!by_due_.empty() && by_due_.begin()->first <= now) erase(by_due_.begin());
}

std::optional<ClosingTable::Clock::time_point> ClosingTable::next_due() const {
  if (by_due_.empty()) return std::nullopt;
  return by_due_.begin()->first;
}

void ClosingTable::clear() {
  by_id_.clear();
  by_due_.clear();
}

void ClosingTable::erase(ByDue::iterator it) {
  for (const auto& id : it->second.ids) {
    // Only index entries that still point at this entry are removed.
    if (auto f = by_id_.find(id); f != by_id_.end() && f->second == it) by_id_.erase(f);
  }
  by_due_.erase(it);
}

}  // namespace vyr::quic::detail
