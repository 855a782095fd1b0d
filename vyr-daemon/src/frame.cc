/*
 * Builds envelopes stamped with kProtocolVersion and renders them as JSON objects with
 * protocol_version, kind and payload fields.
 */
#include "vyr/daemon/frame.h"

#include <utility>

namespace vyr::frame {

Envelope Envelope::make(std::string_view kind, json::Value payload) {
  return Envelope{kProtocolVersion, std::string(kind), std::move(payload)};
}

json::Value Envelope::to_json() const {
  json::Value v = json::Value::object();
  v["protocol_version"] = protocol_version;
  v["kind"] = kind;
  v["payload"] = payload;
  return v;
}

}  // namespace vyr::frame
