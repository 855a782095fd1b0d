// Every error text and kind name of the layer, in one place: the errors
// operations fail with, and the texts of how a connection or its handshake
// ended, which "connection lost: ..." and the handshake errors show.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vyr/quic/quic.h"

namespace vyr::quic::errors {

// ---- What operations fail with -------------------------------------------

Error cancelled();            // "operation cancelled"
Error connect_cancelled();    // "connect cancelled"
Error handshake_cancelled();  // "handshake cancelled"
Error stream_stopped();       // "stream stopped by peer"
Error stream_closed();        // "stream closed"
Error stream_already_finished();
Error stream_finished_early();
Error stream_longer_than(std::size_t limit);
Error stream_reset(std::uint64_t code);
// "connection lost: " and how it ended, with the close's code where it had one.
Error connection_lost(const CloseInfo& how, std::optional<std::uint64_t> code);
// The handshake's failure, in its own words.
Error handshake(std::string why);
Error no_address_to_dial(bool none_given);
Error no_socket_for_family();
Error endpoint_closed();
Error bind_failed(std::string_view addr, std::string_view why);
Error stream_open(int ngtcp2_rv);

// Set-up failures (kind Other).
Error no_protocol_identifiers();
Error no_bind_addresses();
Error reset_token();
Error quic_setup(int ngtcp2_rv);
Error tls_setup(int gnutls_rv);
Error tls_session_hooks();
// The endpoint's TLS identity: "certificate: ..." and the like.
Error tls_private_key(int gnutls_rv);
Error tls_certificate(int gnutls_rv);
Error tls_credentials(int gnutls_rv);
Error tls_priority(int gnutls_rv);

// ---- How a connection ended ----------------------------------------------

// How the connection ended, as "connection lost: " continues.
std::string lost_text(const CloseInfo& how);
std::string closed_by_peer(const ngtcp2_connection_close_error& e);
std::string timed_out();
std::string dropped(int ngtcp2_rv);
std::string tls_handshake_failed(int gnutls_err);  // 0: no GnuTLS error known
std::string quic_error(int ngtcp2_rv);
std::string no_protocol_negotiated();
std::string no_ed25519_key();
std::string id_mismatch(const Key32& proved, const Key32& dialed);
// A handshake that ended with no failure of its own.
std::string connection_failed();
// What a cancelled wait for the close gives.
CloseInfo wait_cancelled();

}  // namespace vyr::quic::errors
