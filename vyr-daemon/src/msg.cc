/*
 * Renders the network messages (presence events, stream data chunks and stream end markers) as
 * JSON objects. Each one is wrapped in an envelope tagged with its message kind. Envelope::make
 * supplies the protocol version.
 */
#include "vyr/daemon/msg.h"

#include "vyr/base/crypto.h"

namespace vyr::msg {

json::Value NetPresenceEvent::to_json() const {
  json::Value v = json::Value::object();
  v["seq"] = seq;
  v["kind"] = kind;
  v["conn_id"] = conn_id;
  v["remote_id_hex"] = remote_id_hex;
  return v;
}

json::Value NetStreamData::to_json() const {
  json::Value v = json::Value::object();
  v["stream_id"] = stream_id;
  v["seq"] = seq;
  v["data_b64"] = data_b64;
  return v;
}

json::Value NetStreamEof::to_json() const {
  json::Value v = json::Value::object();
  v["stream_id"] = stream_id;
  v["next_seq"] = next_seq;
  return v;
}

frame::Envelope net_presence_envelope(const NetPresenceEvent& event) {
  return frame::Envelope::make(kNetPresenceEvent, event.to_json());
}

frame::Envelope net_stream_data_envelope(std::uint64_t stream_id, std::uint64_t seq, ByteView data) {
  return frame::Envelope::make(kNetStreamData,
                               NetStreamData{stream_id, seq, crypto::base64_encode(data)}.to_json());
}

frame::Envelope net_stream_eof_envelope(std::uint64_t stream_id, std::uint64_t next_seq) {
  return frame::Envelope::make(kNetStreamEof, NetStreamEof{stream_id, next_seq}.to_json());
}

}  // namespace vyr::msg
