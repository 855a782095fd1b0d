/*
 * Lets a node answer a rendezvous meet. An identity is derived from the rendezvous key for a
 * subnet and step, and an endpoint is bound with it under the meet ALPN. answer_meet then takes
 * one connection and reads the joiner's probe. It replies with the node's own address as
 * length-prefixed JSON text, finishes the stream, and waits for the peer to close. bind_rendezvous
 * must come first; every failing step becomes a protocol error named after that step.
 */
#include "vyr/net/pairing/meet.h"

#include <limits>

#include "vyr/base/bytes.h"
#include "vyr/base/crypto.h"
#include "vyr/base/tasks.h"

namespace vyr::meet {

namespace {

// Formats the message as "step: cause".
std::unexpected<MeetError> protocol(std::string_view step, const std::string& cause) {
  return std::unexpected(MeetError::of_protocol(std::string(step) + ": " + cause));
}

}  // namespace

std::string MeetError::display() const {
  if (kind == Kind::Endpoint) return "rendezvous meet: " + endpoint.display();
  return "rendezvous meet protocol error: " + protocol;
}

// The secret is SHA-256 of the label followed by the key, so the same key always yields the same
// identity. The secret is wiped once the identity is built.
identity::NodeIdentity rendezvous_identity(const rendezvous::Key& key) {
  identity::Key32 secret = crypto::Sha256().update(kRendezvousIdentityLabel).update(key).finish();
  auto id = identity::NodeIdentity::from_secret_bytes(secret);
  crypto::wipe(secret);
  return id;
}

asio::awaitable<endpoint::Result<MeetEndpoint>> bind_rendezvous(std::string_view subnet,
                                                                std::uint64_t step,
                                                                endpoint::RelayPolicy relay,
                                                                bool disable_local_discovery,
                                                                endpoint::BindMode bind) {
  auto id = rendezvous_identity(rendezvous::rendezvous_key(subnet, step));
  std::vector<std::string> alpns{std::string(kMeetAlpn)};
  auto ep =
      co_await endpoint::bind(id, std::move(relay), disable_local_discovery, std::move(alpns), bind);
  if (!ep) co_return std::unexpected(std::move(ep.error()));
  co_return MeetEndpoint(std::move(*ep));
}

asio::awaitable<std::expected<void, MeetError>> answer_meet(const MeetEndpoint& meet,
                                                            const endpoint::EndpointAddr& own_addr) {
  auto incoming = co_await endpoint::accept_incoming(meet.endpoint());
  // No incoming attempt means the endpoint has closed; this is reported as a Bind-kind endpoint
  // error.
  if (!incoming)
    co_return std::unexpected(
        MeetError::of_endpoint(endpoint::EndpointError::bind("meet endpoint closed")));
  // The library accepts the attempt and completes the handshake in one step;
  // a failure there is a failed handshake.
  auto conn = co_await incoming->accept();
  if (!conn) co_return protocol("connecting", conn.error().message);
  auto stream = co_await conn->accept_bi();
  if (!stream) co_return protocol("accept_bi", stream.error().message);
  // The probe is read, bounded by kMaxProbeLen, but its content is not inspected.
  auto probe = co_await stream->recv.read_to_end(kMaxProbeLen);
  if (!probe) co_return protocol("read probe", probe.error().message);

  std::string text = endpoint::to_json_text(own_addr);
  // The reply's length prefix is a u32, so longer text cannot be framed.
  if (text.size() > std::numeric_limits<std::uint32_t>::max())
    co_return protocol("encode addr", "address text too long");
  Bytes reply;
  reply.reserve(4 + text.size());
  // Writes the u32 length and then the text, which is why 4 extra bytes are reserved.
  put_field(reply, text);
  if (auto w = co_await stream->send.write_all(reply); !w)
    co_return protocol("write addr", w.error().message);
  if (auto f = co_await stream->send.finish(); !f) co_return protocol("finish", f.error().message);
  // closed() also returns when its wait is cancelled: only the stop tells
  // that the joiner has not let go.
  (void)co_await conn->closed();
  if (co_await aborted()) co_return protocol("wait close", "wait cancelled");
  co_return std::expected<void, MeetError>{};
}

}  // namespace vyr::meet
