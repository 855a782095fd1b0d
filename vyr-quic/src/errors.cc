/*
 * Builds the Error values the library returns and the reason strings stored for closed
 * connections. Each errors:: function pairs a message with an ErrorKind, some with a numeric code;
 * texts from gnutls and ngtcp2 come from their strerror functions. lost_text and closed_by_peer
 * turn close details into readable reasons, which connection_lost then wraps.
 */
#include "errors.h"

#include <gnutls/gnutls.h>

namespace vyr::quic {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Other: return "Other";
    case ErrorKind::Bind: return "Bind";
    case ErrorKind::Unreachable: return "Unreachable";
    case ErrorKind::Handshake: return "Handshake";
    case ErrorKind::ConnectionLost: return "ConnectionLost";
    case ErrorKind::StreamReset: return "StreamReset";
    case ErrorKind::StreamStopped: return "StreamStopped";
    case ErrorKind::StreamEnded: return "StreamEnded";
    case ErrorKind::TooLong: return "TooLong";
    case ErrorKind::Cancelled: return "Cancelled";
  }
  // A value outside the listed kinds falls through to "Other".
  return "Other";
}

namespace errors {

Error cancelled() { return Error{"operation cancelled", ErrorKind::Cancelled}; }
Error connect_cancelled() { return Error{"connect cancelled", ErrorKind::Cancelled}; }
Error handshake_cancelled() { return Error{"handshake cancelled", ErrorKind::Cancelled}; }
Error stream_stopped() { return Error{"stream stopped by peer", ErrorKind::StreamStopped}; }
Error stream_closed() { return Error{"stream closed", ErrorKind::StreamEnded}; }
Error stream_already_finished() { return Error{"stream already finished", ErrorKind::StreamEnded}; }
Error stream_finished_early() { return Error{"stream finished early", ErrorKind::StreamEnded}; }

Error stream_longer_than(std::size_t limit) {
  return Error{"stream longer than " + std::to_string(limit) + " bytes", ErrorKind::TooLong};
}

Error stream_reset(std::uint64_t code) {
  // The peer's reset code is kept as the Error's third field, so callers can read it without
  // parsing the text.
  return Error{"stream reset by peer with code " + std::to_string(code), ErrorKind::StreamReset, code};
}

Error connection_lost(const CloseInfo& how, std::optional<std::uint64_t> code) {
  return Error{"connection lost: " + lost_text(how), ErrorKind::ConnectionLost, code};
}

Error handshake(std::string why) { return Error{std::move(why), ErrorKind::Handshake}; }

Error no_address_to_dial(bool none_given) {
  // none_given separates an empty address list from one where no address matched a bound socket's
  // family.
  return Error{none_given ? "no IP address to dial (relays are not supported)" : "no usable IP address to dial",
               ErrorKind::Unreachable};
}

Error no_socket_for_family() { return Error{"no socket for the address family of the peer", ErrorKind::Unreachable}; }
Error endpoint_closed() { return Error{"endpoint closed", ErrorKind::Unreachable}; }

Error bind_failed(std::string_view addr, std::string_view why) {
  return Error{"failed to bind " + std::string(addr) + ": " + std::string(why), ErrorKind::Bind};
}

Error stream_open(int ngtcp2_rv) { return Error{ngtcp2_strerror(ngtcp2_rv), ErrorKind::Other}; }

Error no_protocol_identifiers() { return Error{"no protocol identifiers"}; }
Error no_bind_addresses() { return Error{"no bind addresses"}; }
Error reset_token() { return Error{"stateless reset token", ErrorKind::Other}; }
Error quic_setup(int ngtcp2_rv) { return Error{std::string("QUIC setup: ") + ngtcp2_strerror(ngtcp2_rv)}; }
Error tls_setup(int gnutls_rv) { return Error{std::string("TLS setup: ") + gnutls_strerror(gnutls_rv)}; }
Error tls_session_hooks() { return Error{"TLS setup: QUIC session hooks"}; }

namespace {
Error tls_identity(const char* what, int gnutls_rv) {
  return Error{std::string(what) + ": " + gnutls_strerror(gnutls_rv)};
}
}  // namespace

Error tls_private_key(int gnutls_rv) { return tls_identity("private key", gnutls_rv); }
Error tls_certificate(int gnutls_rv) { return tls_identity("certificate", gnutls_rv); }
Error tls_credentials(int gnutls_rv) { return tls_identity("credentials", gnutls_rv); }
Error tls_priority(int gnutls_rv) { return tls_identity("priority", gnutls_rv); }

std::string lost_text(const CloseInfo& c) {
  // An application close names its side and code. For example, locally, code 7, reason "bye" gives
  // "closed locally with code 7 (bye)". Other closes use their reason, or "connection lost" when
  // it is empty.
  if (c.application) {
    std::string s = c.locally ? "closed locally" : "closed by peer";
    s += " with code " + std::to_string(c.code);
    if (!c.reason.empty()) s += " (" + c.reason + ")";
    return s;
  }
  return c.reason.empty() ? std::string("connection lost") : c.reason;
}

std::string closed_by_peer(const ngtcp2_connection_close_error& e) {
  std::string s = "transport error " + std::to_string(e.error_code);
  // Codes 0x100 to 0x1ff carry a TLS alert in the low byte, so 0x12a becomes "TLS alert 42".
  if (e.error_code >= 0x100 && e.error_code <= 0x1ff) s = "TLS alert " + std::to_string(e.error_code - 0x100);
  // The reason is copied by its length, since it is not null-terminated.
  if (e.reasonlen) s += " (" + std::string(reinterpret_cast<const char*>(e.reason), e.reasonlen) + ")";
  return "closed by peer: " + s;
}

std::string timed_out() { return "timed out"; }
std::string dropped(int ngtcp2_rv) { return std::string("dropped: ") + ngtcp2_strerror(ngtcp2_rv); }

std::string tls_handshake_failed(int gnutls_err) {
  std::string why = "TLS handshake failed";
  // A zero error adds no detail, leaving just "TLS handshake failed".
  if (gnutls_err != 0) why += std::string(": ") + gnutls_strerror(gnutls_err);
  return why;
}

std::string quic_error(int ngtcp2_rv) { return std::string("QUIC error: ") + ngtcp2_strerror(ngtcp2_rv); }
std::string no_protocol_negotiated() { return "no protocol identifier negotiated"; }
std::string no_ed25519_key() { return "peer certificate carries no Ed25519 key"; }

std::string id_mismatch(const Key32& proved, const Key32& dialed) {
  // Both ids are shown in lowercase hex so the proved and dialed keys can be compared by eye.
  return "peer proved endpoint id " + hex_lower(proved) + ", not the dialed " + hex_lower(dialed);
}

std::string connection_failed() { return "connection failed"; }

CloseInfo wait_cancelled() { return CloseInfo{false, 0, "wait cancelled", true}; }

}  // namespace errors
}  // namespace vyr::quic
