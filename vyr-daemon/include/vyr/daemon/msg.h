// The messages a net host hands to its local client, and their envelopes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vyr/base/bytes.h"
#include "vyr/base/json.h"
#include "vyr/daemon/frame.h"

namespace vyr::msg {

inline constexpr std::string_view kNetPresenceEvent = "net-presence-event";
inline constexpr std::string_view kNetStreamData = "net-stream-data";
inline constexpr std::string_view kNetStreamEof = "net-stream-eof";

// A connection was registered ("connected") or has closed ("disconnected").
// Also the record of the host's presence-event log.
struct NetPresenceEvent {
  std::uint64_t seq = 0;
  std::string kind;
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;

  json::Value to_json() const;
  bool operator==(const NetPresenceEvent&) const = default;
};

struct NetStreamData {
  std::uint64_t stream_id = 0;
  std::uint64_t seq = 0;
  std::string data_b64;  // standard base64, padded

  json::Value to_json() const;
};

struct NetStreamEof {
  std::uint64_t stream_id = 0;
  std::uint64_t next_seq = 0;

  json::Value to_json() const;
};

frame::Envelope net_presence_envelope(const NetPresenceEvent& event);
frame::Envelope net_stream_data_envelope(std::uint64_t stream_id, std::uint64_t seq, ByteView data);
frame::Envelope net_stream_eof_envelope(std::uint64_t stream_id, std::uint64_t next_seq);

}  // namespace vyr::msg
