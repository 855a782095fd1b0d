/*
 * Stamps a presence event with the log's next sequence number and appends it. The oldest entries
 * are dropped once the log exceeds cap, and the event is forwarded when a sink is set.
 */
#include "vyr/daemon/eventlog.h"

#include <limits>
#include <string>

#include "vyr/base/error.h"

namespace vyr::nethost {

void push_presence_event(EventLog& log, std::string_view kind, std::uint64_t conn_id,
                         std::string_view peer_hex) {
  // Stopping before the counter wraps keeps every sequence number unique and increasing.
  if (log.next_seq == std::numeric_limits<std::uint64_t>::max()) fatal("presence-event sequence overflow");
  msg::NetPresenceEvent event{log.next_seq, std::string(kind), conn_id, std::string(peer_hex)};
  ++log.next_seq;
  log.events.push_back(event);
  while (log.events.size() > log.cap) log.events.pop_front();
  if (log.sink) forward(log.sink, msg::net_presence_envelope(event));
}

}  // namespace vyr::nethost
