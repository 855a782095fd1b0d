// The host's presence-event log: the most recent "connected" and
// "disconnected" events, numbered from 0 for the life of the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>

#include "vyr/daemon/clientsink.h"
#include "vyr/daemon/msg.h"

namespace vyr::nethost {

inline constexpr std::size_t kEventLogCap = 4096;

struct EventLog {
  std::deque<msg::NetPresenceEvent> events;  // oldest first
  std::uint64_t next_seq = 0;
  std::size_t cap;
  std::shared_ptr<ClientSink> sink;

  explicit EventLog(std::size_t capacity = kEventLogCap) : cap(capacity) {}
};

// Appends an event, drops the oldest beyond the cap and writes the event to
// the attached sink. The caller holds the log's lock, which keeps the sink's
// frames in sequence order.
void push_presence_event(EventLog& log, std::string_view kind, std::uint64_t conn_id,
                         std::string_view peer_hex);

}  // namespace vyr::nethost
