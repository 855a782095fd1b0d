// The envelope: one message of the client frame stream.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vyr/base/json.h"

namespace vyr::frame {

inline constexpr std::uint32_t kProtocolVersion = 1;

struct Envelope {
  std::uint32_t protocol_version = kProtocolVersion;
  std::string kind;
  json::Value payload;

  // Version 1, the kind and the payload, which it takes over.
  static Envelope make(std::string_view kind, json::Value payload);

  // {"protocol_version", "kind", "payload"}, in this order.
  json::Value to_json() const;
};

}  // namespace vyr::frame
