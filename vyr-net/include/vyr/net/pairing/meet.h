// The meet endpoint: a short-lived endpoint whose identity anyone who knows
// a subnet's name and the current TOTP step can derive. It answers a
// joiner's probe with the address of this node's own net endpoint.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "vyr/net/endpoint.h"
#include "vyr/net/pairing/rendezvous.h"
#include "vyr/proto/identity.h"

namespace vyr::meet {

inline constexpr std::string_view kRendezvousIdentityLabel = "vyr-core/pairing/rendezvous-id/v1";
static_assert(kRendezvousIdentityLabel.size() == 33);
inline constexpr std::string_view kMeetAlpn = "vyr-core/pair-meet/0";
// The probe's content is ignored; anything longer is refused.
inline constexpr std::size_t kMaxProbeLen = 4096;

struct MeetError {
  enum class Kind { Endpoint, Protocol };
  Kind kind;
  endpoint::EndpointError endpoint;  // Endpoint only
  std::string protocol;              // Protocol only: step prefix and the library's text

  static MeetError of_endpoint(endpoint::EndpointError e) {
    return {Kind::Endpoint, std::move(e), {}};
  }
  static MeetError of_protocol(std::string text) {
    return {Kind::Protocol, endpoint::EndpointError::bind(std::string()), std::move(text)};
  }
  // "rendezvous meet: {}" / "rendezvous meet protocol error: {}"
  std::string display() const;
};

class MeetEndpoint {
 public:
  MeetEndpoint() = default;
  explicit MeetEndpoint(endpoint::Endpoint ep) : endpoint_(std::move(ep)) {}
  const endpoint::Endpoint& endpoint() const { return endpoint_; }

 private:
  endpoint::Endpoint endpoint_;
};

// SHA-256 of the identity label and the key, taken as an Ed25519 secret.
identity::NodeIdentity rendezvous_identity(const rendezvous::Key& key);

// Binds the meet endpoint of (subnet, step) with "vyr-core/pair-meet/0" alone.
asio::awaitable<endpoint::Result<MeetEndpoint>> bind_rendezvous(std::string_view subnet,
                                                                std::uint64_t step,
                                                                endpoint::RelayPolicy relay,
                                                                bool disable_local_discovery,
                                                                endpoint::BindMode bind);

// Serves one joiner from the accept to the close of its connection: reads
// its probe (at most 4096 bytes) and replies with the u32 big-endian length
// and compact JSON of own_addr. It succeeds once the connection has closed
// (the joiner's close or the idle timeout). Cancelled, it fails at whatever
// wait it was in, the one for the close included ("wait close: wait
// cancelled"); the caller's own cancellation state tells that it was stopped.
asio::awaitable<std::expected<void, MeetError>> answer_meet(const MeetEndpoint& meet,
                                                            const endpoint::EndpointAddr& own_addr);

}  // namespace vyr::meet
