// One QUIC connection on ngtcp2: packet input, packet output, timers,
// streams and closing. Everything here runs with the connection's mutex held.
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <asio/bind_executor.hpp>

#include <algorithm>
#include <cstring>

#include "internal.h"
#include "vyr/base/crypto.h"

namespace vyr::quic {

using detail::StreamState;

namespace {

std::atomic<std::uint64_t> g_stable{1};

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

ConnectionImpl* self_of(void* user_data) { return static_cast<ConnectionImpl*>(user_data); }

std::shared_ptr<StreamState> find_stream(ConnectionImpl* c, std::int64_t id) {
  auto it = c->streams.find(id);
  return it == c->streams.end() ? nullptr : it->second;
}

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  crypto::random_bytes({dest, len});
}

int get_new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
  auto* c = self_of(ud);
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> raw{};
  crypto::random_bytes({raw.data(), cidlen});
  ngtcp2_cid_init(cid, raw.data(), cidlen);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->ep->reset_secret.data(),
                                                   c->ep->reset_secret.size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  auto key = detail::CidKey::of(cid->data, cid->datalen);
  c->cids.push_back(key);
  c->ep->register_cid(key, c->shared_from_this());
  return 0;
}

int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = self_of(ud);
  auto key = detail::CidKey::of(cid->data, cid->datalen);
  c->ep->unregister_cids({key});
  std::erase(c->cids, key);
  return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* ud) {
  auto* c = self_of(ud);
  auto key = detail::peer_ed25519_key(c->tls);
  if (!key) {
    c->hs_error = "peer certificate carries no Ed25519 key";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (!c->server && *key != c->expected_id) {
    c->hs_error = "peer proved endpoint id " + hex_lower(*key) + ", not the dialed " + hex_lower(c->expected_id);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(c->tls, &proto) != 0 || proto.size == 0) {
    c->hs_error = "no protocol identifier negotiated";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  c->remote_id = *key;
  c->established = true;
  if (c->counted_handshake) {
    c->counted_handshake = false;
    c->ep->handshaking.fetch_sub(1, std::memory_order_relaxed);
  }
  c->hs_wait.notify_all();
  return 0;
}

int recv_stream_data_cb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* ud, void*) {
  auto* c = self_of(ud);
  auto st = find_stream(c, id);
  if (!st) return 0;
  if (st->recv_dropped) {
    // Nobody reads this stream any more: let the data go and keep the window open.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  if (len) {
    st->rbuf.emplace_back(data, data + len);
    st->rbytes += len;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st->fin_received = true;
  st->rwait.notify_all();
  return 0;
}

int stream_open_cb(ngtcp2_conn*, std::int64_t id, void* ud) {
  auto* c = self_of(ud);
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto st = c->new_stream(id);
  c->incoming_streams.push_back(std::move(st));
  c->accept_wait.notify_all();
  return 0;
}

int stream_close_cb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud,
                    void*) {
  auto* c = self_of(ud);
  auto st = find_stream(c, id);
  if (!st) return 0;
  st->closed = true;
  if (!st->fin_received && !st->reset_code) {
    st->reset_code = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : 0;
  }
  if (!st->fin_sent && !st->stop_code) st->stop_code = code;
  st->rwait.notify_all();
  st->swait.notify_all();
  c->streams.erase(id);
  if (!ngtcp2_conn_is_local_stream(conn, id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  return 0;
}

int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
  auto st = find_stream(self_of(ud), id);
  if (st) {
    st->reset_code = code;
    st->rwait.notify_all();
  }
  return 0;
}

int stream_stop_sending_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* ud, void*) {
  auto st = find_stream(self_of(ud), id);
  if (st) {
    st->stop_code = code;
    st->swait.notify_all();
  }
  return 0;
}

int acked_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud, void*) {
  auto st = find_stream(self_of(ud), id);
  if (!st) return 0;
  std::uint64_t upto = offset + len;
  while (!st->sbuf.empty() && st->sbuf_base + st->sbuf.front().size() <= upto) {
    st->sbuf_base += st->sbuf.front().size();
    st->sbuf.pop_front();
  }
  return 0;
}

int extend_streams_cb(ngtcp2_conn*, std::uint64_t, void* ud) {
  self_of(ud)->open_wait.notify_all();
  return 0;
}

int extend_stream_data_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  auto st = find_stream(self_of(ud), id);
  if (st) st->blocked = false;
  return 0;
}

ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) { return self_of(ref->user_data)->conn; }

// The peer's certificate must carry an Ed25519 key; a dialer also requires
// the key it dialed. The handshake signature is checked by GnuTLS against
// the same certificate key.
int verify_peer_cb(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = self_of(ref->user_data);
  auto key = detail::peer_ed25519_key(session);
  if (!key) {
    c->hs_error = "peer certificate carries no Ed25519 key";
    return -1;
  }
  if (!c->server && *key != c->expected_id) {
    c->hs_error = "peer proved endpoint id " + hex_lower(*key) + ", not the dialed " + hex_lower(c->expected_id);
    return -1;
  }
  return 0;
}

std::string transport_text(const ngtcp2_connection_close_error& e) {
  std::string s = "transport error " + std::to_string(e.error_code);
  if (e.error_code >= 0x100 && e.error_code <= 0x1ff) {
    s = "TLS alert " + std::to_string(e.error_code - 0x100);
  }
  if (e.reasonlen) s += " (" + std::string(reinterpret_cast<const char*>(e.reason), e.reasonlen) + ")";
  return s;
}

}  // namespace

gnutls_certificate_verify_function* detail::verify_function() { return &verify_peer_cb; }

ConnectionImpl::ConnectionImpl(std::shared_ptr<EndpointImpl> e, bool is_server)
    : ep(std::move(e)),
      server(is_server),
      stable(g_stable.fetch_add(1, std::memory_order_relaxed)),
      strand(asio::make_strand(ep->ex)),
      timer(std::make_unique<asio::steady_timer>(ep->ex)) {}

ConnectionImpl::~ConnectionImpl() {
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
  if (counted_handshake) ep->handshaking.fetch_sub(1, std::memory_order_relaxed);
}

Result<void> ConnectionImpl::init(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_path& path,
                                  std::uint32_t version, const ngtcp2_cid* odcid) {
  ngtcp2_callbacks cb{};
  cb.client_initial = server ? nullptr : ngtcp2_crypto_client_initial_cb;
  cb.recv_client_initial = server ? ngtcp2_crypto_recv_client_initial_cb : nullptr;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_cb;
  cb.stream_open = stream_open_cb;
  cb.stream_close = stream_close_cb;
  cb.recv_retry = server ? nullptr : ngtcp2_crypto_recv_retry_cb;
  cb.extend_max_local_streams_bidi = extend_streams_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.stream_reset = stream_reset_cb;
  cb.extend_max_stream_data = extend_stream_data_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.stream_stop_sending = stream_stop_sending_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.max_tx_udp_payload_size = 1452;
  settings.handshake_timeout = UINT64_MAX;  // none: callers bound their connects, the idle timeout ends a silent one
  settings.max_window = 24u << 20;
  settings.max_stream_window = 16u << 20;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = 1u << 20;
  params.initial_max_stream_data_bidi_remote = 1u << 20;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = 4u << 20;
  params.initial_max_streams_bidi = 128;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(ep->cfg.max_idle_timeout.count()) * NGTCP2_MILLISECONDS;
  if (server) {
    params.original_dcid = *odcid;
    params.stateless_reset_token_present = 1;
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, ep->reset_secret.data(),
                                                     ep->reset_secret.size(), &scid) != 0) {
      return std::unexpected(Error{"stateless reset token"});
    }
  }

  int rv = server ? ngtcp2_conn_server_new(&conn, &dcid, &scid, &path, version, &cb, &settings, &params,
                                           nullptr, this)
                  : ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, version, &cb, &settings, &params,
                                           nullptr, this);
  if (rv != 0) {
    conn = nullptr;
    return std::unexpected(Error{std::string("QUIC setup: ") + ngtcp2_strerror(rv)});
  }
  ngtcp2_conn_set_keep_alive_timeout(
      conn, static_cast<ngtcp2_duration>(ep->cfg.keep_alive_interval.count()) * NGTCP2_MILLISECONDS);

  unsigned flags = (server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET : GNUTLS_CLIENT) |
                   GNUTLS_NO_END_OF_EARLY_DATA;
  if ((rv = gnutls_init(&tls, flags)) != 0) {
    tls = nullptr;
    return std::unexpected(Error{std::string("TLS setup: ") + gnutls_strerror(rv)});
  }
  std::vector<gnutls_datum_t> protos;
  for (auto& a : offered_alpns) {
    protos.push_back({reinterpret_cast<unsigned char*>(a.data()), static_cast<unsigned>(a.size())});
  }
  if ((rv = gnutls_priority_set(tls, ep->tls->priority)) != 0 ||
      (rv = gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, ep->tls->cred)) != 0 ||
      (rv = gnutls_alpn_set_protocols(tls, protos.data(), static_cast<unsigned>(protos.size()),
                                      GNUTLS_ALPN_MANDATORY | (server ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0))) !=
          0) {
    return std::unexpected(Error{std::string("TLS setup: ") + gnutls_strerror(rv)});
  }
  rv = server ? ngtcp2_crypto_gnutls_configure_server_session(tls)
              : ngtcp2_crypto_gnutls_configure_client_session(tls);
  if (rv != 0) return std::unexpected(Error{"TLS setup: QUIC session hooks"});
  if (server) gnutls_certificate_server_set_request(tls, GNUTLS_CERT_REQUIRE);
  conn_ref.get_conn = get_conn_cb;
  conn_ref.user_data = this;
  gnutls_session_set_ptr(tls, &conn_ref);
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  return {};
}

std::shared_ptr<StreamState> ConnectionImpl::new_stream(std::int64_t id) {
  auto st = std::make_shared<StreamState>();
  st->id = id;
  streams.emplace(id, st);
  return st;
}

bool ConnectionImpl::read_datagram(const std::uint8_t* data, std::size_t len, const ngtcp2_path& path) {
  if (closed || !conn) return false;
  int rv = ngtcp2_conn_read_pkt(conn, &path, nullptr, data, len, now_ts());
  if (rv != 0) {
    fail(rv);
    return false;
  }
  return true;
}

void ConnectionImpl::on_datagram(const std::uint8_t* data, std::size_t len, const ngtcp2_path& path) {
  if (read_datagram(data, len, path)) flush();
}

void ConnectionImpl::fail(int rv) {
  if (closed || !conn) return;
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error e;
    ngtcp2_conn_get_connection_close_error(conn, &e);
    CloseInfo info;
    info.application = e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
    info.code = e.error_code;
    info.reason.assign(reinterpret_cast<const char*>(e.reason), e.reasonlen);
    if (!info.application) info.reason = "closed by peer: " + transport_text(e);
    enter_closed(std::move(info));
    return;
  }
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY ||
      rv == NGTCP2_ERR_CLOSING) {
    CloseInfo info;
    info.reason = rv == NGTCP2_ERR_IDLE_CLOSE ? "timed out" : std::string("dropped: ") + ngtcp2_strerror(rv);
    enter_closed(std::move(info));
    return;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  std::string why;
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
    int tls_err = ngtcp2_conn_get_tls_error(conn);
    why = "TLS handshake failed";
    if (tls_err != 0) why += std::string(": ") + gnutls_strerror(tls_err);
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    why = "handshake timed out";
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    why = std::string("QUIC error: ") + ngtcp2_strerror(rv);
  }
  if (hs_error) why = *hs_error;
  if (rv != NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    send_close(ccerr);
  }
  CloseInfo info;
  info.reason = why;
  info.locally = true;
  enter_closed(std::move(info));
}

void ConnectionImpl::send_close(const ngtcp2_connection_close_error& ccerr) {
  std::array<std::uint8_t, 1500> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, nullptr, buf.data(), buf.size(), &ccerr, now_ts());
  if (n > 0) ep->send(sock_index, remote, buf.data(), static_cast<std::size_t>(n));
}

void ConnectionImpl::close_local(std::uint64_t code, std::string_view reason) {
  if (closed) return;
  if (conn) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    send_close(ccerr);
  }
  CloseInfo info;
  info.application = true;
  info.code = code;
  info.reason = std::string(reason);
  info.locally = true;
  enter_closed(std::move(info));
}

void ConnectionImpl::enter_closed(CloseInfo info) {
  if (closed) return;
  closed = true;
  close_info = std::move(info);
  if (!established && !hs_error) hs_error = lost_text();
  if (counted_handshake) {
    counted_handshake = false;
    ep->handshaking.fetch_sub(1, std::memory_order_relaxed);
  }
  ++timer_gen;
  timer.reset();
  ep->unregister_cids(cids);
  cids.clear();
  hs_wait.notify_all();
  closed_wait.notify_all();
  accept_wait.notify_all();
  open_wait.notify_all();
  for (auto& [id, st] : streams) {
    st->closed = true;
    st->rwait.notify_all();
    st->swait.notify_all();
  }
  streams.clear();
  incoming_streams.clear();
  if (conn) {
    ngtcp2_conn_del(conn);
    conn = nullptr;
  }
  if (tls) {
    gnutls_deinit(tls);
    tls = nullptr;
  }
}

std::string ConnectionImpl::lost_text() const {
  const auto& c = close_info;
  if (c.application) {
    std::string s = c.locally ? "closed locally" : "closed by peer";
    s += " with code " + std::to_string(c.code);
    if (!c.reason.empty()) s += " (" + c.reason + ")";
    return s;
  }
  return c.reason.empty() ? std::string("connection lost") : c.reason;
}

void ConnectionImpl::flush() {
  if (closed || !conn) return;
  // Packets of one burst go out as one train of equal segments (the last may
  // be shorter), a single system call where the kernel segments them.
  constexpr std::size_t kSlot = 1500;
  thread_local std::array<std::uint8_t, 64 * kSlot> burst;
  std::size_t used = 0, seg = 0;
  auto send_train = [&] {
    if (used) ep->send_train(sock_index, remote, burst.data(), used, seg);
    used = seg = 0;
  };
  std::size_t max_payload = std::min<std::size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn), kSlot);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto ts = now_ts();
  std::size_t quantum = ngtcp2_conn_get_send_quantum(conn);
  std::size_t max_pkts = std::clamp<std::size_t>(quantum / max_payload, 1, 64);

  std::vector<std::shared_ptr<StreamState>> cand;
  for (auto& [id, st] : streams) {
    if (st->has_pending_send() && !st->blocked && !st->stop_code) cand.push_back(st);
  }
  std::size_t si = 0;
  std::size_t pkts = 0;
  for (;;) {
    while (si < cand.size() && (!cand[si]->has_pending_send() || cand[si]->blocked || cand[si]->stop_code)) ++si;
    StreamState* st = si < cand.size() ? cand[si].get() : nullptr;
    std::int64_t sid = -1;
    std::array<ngtcp2_vec, 16> vec;
    std::size_t vcnt = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (st) {
      sid = st->id;
      // Gather the unsent bytes, starting inside the chunk that holds `sent`.
      std::uint64_t off = st->sbuf_base;
      bool all = true;
      for (auto& chunk : st->sbuf) {
        std::uint64_t end = off + chunk.size();
        if (end > st->sent) {
          if (vcnt == vec.size()) {
            all = false;
            break;
          }
          std::size_t skip = st->sent > off ? static_cast<std::size_t>(st->sent - off) : 0;
          vec[vcnt].base = chunk.data() + skip;
          vec[vcnt].len = chunk.size() - skip;
          ++vcnt;
        }
        off = end;
      }
      if (st->fin_queued && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    if (used + kSlot > burst.size()) send_train();
    ngtcp2_ssize ndatalen = -1;
    auto nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, burst.data() + used, max_payload, &ndatalen, flags,
                                            sid, vcnt ? vec.data() : nullptr, vcnt, ts);
    if (st && ndatalen >= 0) {
      st->sent += static_cast<std::uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->sent == st->queued) st->fin_sent = true;
    }
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED && st) {
        st->blocked = true;
        ++si;
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR && st) {
        if (!st->stop_code) st->stop_code = 0;
        st->swait.notify_all();
        ++si;
        continue;
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      send_train();
      fail(static_cast<int>(nwrite));
      return;
    }
    if (nwrite == 0) break;
    auto n = static_cast<std::size_t>(nwrite);
    if (seg != 0 && n > seg) {
      // A longer packet cannot follow in the train: it starts the next one.
      std::array<std::uint8_t, kSlot> tmp;
      std::memcpy(tmp.data(), burst.data() + used, n);
      send_train();
      std::memcpy(burst.data(), tmp.data(), n);
    }
    if (seg == 0) seg = n;
    used += n;
    if (n < seg) send_train();  // a shorter packet ends the train
    if (++pkts >= max_pkts) break;
  }
  send_train();
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  for (auto& st : cand) st->swait.notify_all();
  arm_timer();
}

void ConnectionImpl::arm_timer() {
  if (closed || !conn || !timer) return;
  ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn);
  if (exp == UINT64_MAX) return;
  // An armed wake-up that comes sooner re-reads the expiry anyway.
  if (armed != 0 && armed <= exp) return;
  armed = exp;
  auto now = now_ts();
  auto gen = ++timer_gen;
  timer->expires_after(std::chrono::nanoseconds(exp > now ? exp - now : 0));
  timer->async_wait(asio::bind_executor(strand, [w = weak_from_this(), gen](std::error_code ec) {
    if (ec) return;
    if (auto self = w.lock()) self->on_timer(gen);
  }));
}

void ConnectionImpl::on_timer(std::uint64_t gen) {
  std::lock_guard lock(mu);
  if (gen != timer_gen || closed || !conn) return;
  armed = 0;
  int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
  if (rv != 0) {
    fail(rv);
    return;
  }
  flush();
}

void ConnectionImpl::post_flush() {
  if (flush_posted || closed) return;
  flush_posted = true;
  asio::post(strand, [self = shared_from_this()] {
    std::lock_guard lock(self->mu);
    self->flush_posted = false;
    self->flush();
  });
}

void ConnectionImpl::consumed(StreamState& st, std::size_t n) {
  if (!conn || closed || n == 0) return;
  ngtcp2_conn_extend_max_stream_offset(conn, st.id, n);
  ngtcp2_conn_extend_max_offset(conn, n);
  post_flush();
}

}  // namespace vyr::quic
