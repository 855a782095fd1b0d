// A connection's life: set-up, packet input, the ngtcp2 callbacks, timers
// and closing.
#include "connection.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <asio/bind_executor.hpp>
#include <asio/defer.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <cstring>
#include <utility>

#include "endpoint_impl.h"
#include "errors.h"
#include "transport.h"
#include "vyr/base/crypto.h"

namespace vyr::quic {

using detail::StreamState;

namespace detail {

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace detail

using detail::now_ts;

namespace {

std::atomic<std::uint64_t> g_stable{1};

// Whether a packet decrypted while this thread reads a datagram: ngtcp2's
// decrypt callback has no user data of its own.
thread_local bool* t_decrypted = nullptr;

}  // namespace

// The ngtcp2 and GnuTLS callbacks. Each runs inside an ngtcp2 call, that is
// with the connection's mutex held.
struct ConnCallbacks {
  static ConnectionImpl* self(void* ud) { return static_cast<ConnectionImpl*>(ud); }

  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { crypto::random_bytes({dest, len}); }

  static int get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
    auto* c = self(ud);
    std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> raw{};
    crypto::random_bytes({raw.data(), cidlen});
    ngtcp2_cid_init(cid, raw.data(), cidlen);
    const auto& secret = c->ep_->reset_secret();
    if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    auto key = detail::CidKey::of(cid->data, cid->datalen);
    c->cids_.push_back(key);
    c->ep_->register_cid(key, c->shared_from_this());
    return 0;
  }

  static int remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    auto* c = self(ud);
    auto key = detail::CidKey::of(cid->data, cid->datalen);
    c->ep_->unregister_cids({key});
    std::erase(c->cids_, key);
    return 0;
  }

  // After the handshake only session tickets can arrive, and nothing here
  // resumes sessions: they are read no more, and the TLS session goes.
  static int recv_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level, std::uint64_t offset,
                              const std::uint8_t* data, std::size_t len, void* ud) {
    if (self(ud)->tls_done_) return 0;
    return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, len, ud);
  }

  static int handshake_completed(ngtcp2_conn*, void* ud) {
    auto* c = self(ud);
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(c->tls_, &proto) != 0 || proto.size == 0) {
      c->hs_error_ = errors::no_protocol_negotiated();
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    c->alpn_.assign(reinterpret_cast<const char*>(proto.data), proto.size);
    c->established_ = true;
    // A server's handshake is confirmed once complete; ngtcp2 calls
    // handshake_confirmed for clients only.
    if (c->side_ == ConnectionImpl::Side::Server) c->confirmed_ = true;
    c->tls_done_ = true;  // the session itself goes once ngtcp2 has returned
    if (c->counted_handshake_) {
      c->counted_handshake_ = false;
      c->ep_->handshake_ended();
    }
    c->notify_handshake();
    return 0;
  }

  static int handshake_confirmed(ngtcp2_conn*, void* ud) {
    self(ud)->confirmed_ = true;
    return 0;
  }

  static int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t len, void* ud, void*) {
    auto* c = self(ud);
    auto st = c->find_stream(id);
    if (!st) return 0;
    if (st->recv_dropped) {
      // Nobody reads this stream any more: let the data go and keep the window open.
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      ngtcp2_conn_extend_max_offset(conn, len);
      return 0;
    }
    if (len) {
      st->recv.push(data, len);
      c->unread_ += len;
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st->fin_received = true;
    st->readers.notify_all();
    return 0;
  }

  static int stream_open(ngtcp2_conn*, std::int64_t id, void* ud) {
    auto* c = self(ud);
    if (!ngtcp2_is_bidi_stream(id)) return 0;
    if (auto early = c->find_stream(id)) {
      // Accepted before its first frame: what was written goes with the
      // next flush, which follows this input.
      early->known = true;
      if (early->recv_dropped) c->pending_stops_.push_back(id);
      return 0;
    }
    auto st = c->new_stream(id);
    if (c->lingering_) {
      st->recv_dropped = true;  // nothing will ever accept it
      return 0;
    }
    c->incoming_streams_.emplace(id, std::move(st));
    c->accept_wait_.notify_all();
    return 0;
  }

  static int stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud,
                          void*) {
    auto* c = self(ud);
    auto st = c->find_stream(id);
    if (!st) return 0;
    st->closed = true;
    // This side never resets its own send half: one that ends without its
    // FIN was reset for the peer's STOP_SENDING.
    if (!st->fin_sent) st->stopped = true;
    if (!st->fin_received && !st->reset_code) {
      st->reset_code = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : 0;
    }
    st->send.clear();
    st->readers.notify_all();
    st->writers.notify_all();
    c->streams_.erase(id);
    // An unaccepted one waits in the queue: the peer gets no new credit for
    // streams that nobody takes.
    if (!ngtcp2_conn_is_local_stream(conn, id) && st->accepted) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    c->check_linger();
    return 0;
  }

  static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
    if (auto st = self(ud)->find_stream(id)) {
      st->reset_code = code;
      st->readers.notify_all();
    }
    return 0;
  }

  static int acked_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud,
                               void*) {
    auto* c = self(ud);
    if (auto st = c->find_stream(id)) {
      st->on_acked(offset, len);
      c->check_linger();
    }
    return 0;
  }

  static int extend_max_streams(ngtcp2_conn*, std::uint64_t, void* ud) {
    self(ud)->open_wait_.notify_all();
    return 0;
  }

  // Only the peer can make a packet of this connection decrypt: one that
  // does is heard from it, whatever it carries.
  static int decrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                     const std::uint8_t* ciphertext, std::size_t ciphertextlen, const std::uint8_t* nonce,
                     std::size_t noncelen, const std::uint8_t* aad, std::size_t aadlen) {
    int rv = ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce, noncelen, aad, aadlen);
    if (rv == 0 && t_decrypted) *t_decrypted = true;
    return rv;
  }

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return self(ref->user_data)->conn_; }

  // The peer's certificate must carry an Ed25519 key; a dialer also requires
  // the key it dialed. GnuTLS checks the handshake signature against the
  // same certificate key. The key is kept: it is the remote id.
  static int verify_peer(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* c = self(ref->user_data);
    auto key = detail::peer_ed25519_key(session);
    if (!key) {
      c->hs_error_ = errors::no_ed25519_key();
      return -1;
    }
    if (c->side_ == ConnectionImpl::Side::Client && *key != c->expected_id_) {
      c->hs_error_ = errors::id_mismatch(*key, c->expected_id_);
      return -1;
    }
    c->remote_id_ = *key;
    return 0;
  }
};

gnutls_certificate_verify_function* detail::verify_function() { return &ConnCallbacks::verify_peer; }

ConnectionImpl::ConnectionImpl(std::shared_ptr<EndpointImpl> e, Side side, std::size_t sock_index, SocketAddr remote)
    : ep_(std::move(e)),
      side_(side),
      stable_(g_stable.fetch_add(1, std::memory_order_relaxed)),
      strand_(asio::make_strand(ep_->executor())),
      timer_(std::make_unique<asio::steady_timer>(ep_->executor())),
      sock_index_(sock_index),
      remote_(remote),
      first_remote_(remote) {}

ConnectionImpl::~ConnectionImpl() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
  if (counted_handshake_) ep_->handshake_ended();
}

Result<void> ConnectionImpl::init(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_path& path,
                                  std::uint32_t version, const ngtcp2_cid* odcid,
                                  const std::vector<std::string>& alpns, const detail::RetryProof* proof) {
  const bool server = side_ == Side::Server;
  ngtcp2_callbacks cb{};
  cb.client_initial = server ? nullptr : ngtcp2_crypto_client_initial_cb;
  cb.recv_client_initial = server ? ngtcp2_crypto_recv_client_initial_cb : nullptr;
  cb.recv_crypto_data = ConnCallbacks::recv_crypto_data;
  cb.handshake_completed = ConnCallbacks::handshake_completed;
  cb.handshake_confirmed = ConnCallbacks::handshake_confirmed;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ConnCallbacks::decrypt;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = ConnCallbacks::recv_stream_data;
  cb.acked_stream_data_offset = ConnCallbacks::acked_stream_data;
  cb.stream_open = ConnCallbacks::stream_open;
  cb.stream_close = ConnCallbacks::stream_close;
  cb.recv_retry = server ? nullptr : ngtcp2_crypto_recv_retry_cb;
  cb.extend_max_local_streams_bidi = ConnCallbacks::extend_max_streams;
  cb.rand = ConnCallbacks::rand;
  cb.get_new_connection_id = ConnCallbacks::get_new_cid;
  cb.remove_connection_id = ConnCallbacks::remove_cid;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.stream_reset = ConnCallbacks::stream_reset;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.max_tx_udp_payload_size = detail::kMaxUdpPayload;
  settings.initial_rtt = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(detail::kInitialRtt).count());
  // A dialer's callers bound their dials (transport.h).
  settings.handshake_timeout =
      server ? static_cast<ngtcp2_duration>(std::chrono::nanoseconds(detail::kServerHandshakeTimeout).count())
             : UINT64_MAX;
  // The token makes ngtcp2 take the address as validated, and drop the
  // attempt's Initials that do not carry it.
  if (proof) settings.token = proof->token;
  settings.max_window = detail::kMaxWindow;
  settings.max_stream_window = detail::kMaxStreamWindow;
  settings.ack_thresh = detail::kAckThreshold;

  next_peer_bidi_ = server ? 0 : 1;  // the peer's first bidirectional stream

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = detail::kInitialMaxStreamData;
  params.initial_max_stream_data_bidi_remote = detail::kInitialMaxStreamData;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = detail::kInitialMaxData;
  params.initial_max_streams_bidi = detail::kMaxStreamsBidi;
  params.initial_max_streams_uni = 0;
  params.active_connection_id_limit = detail::kActiveCidLimit;
  params.max_ack_delay = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(detail::kMaxAckDelay).count());
  params.max_idle_timeout =
      static_cast<ngtcp2_duration>(ep_->config().max_idle_timeout.count()) * NGTCP2_MILLISECONDS;
  if (server) {
    params.original_dcid = proof ? proof->original_dcid : *odcid;
    if (proof) {
      params.retry_scid = proof->retry_scid;
      params.retry_scid_present = 1;
    }
    params.stateless_reset_token_present = 1;
    const auto& secret = ep_->reset_secret();
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret.data(), secret.size(),
                                                     &scid) != 0) {
      return std::unexpected(errors::reset_token());
    }
  }

  // ngtcp2's own allocator: handing the untouched pages of its pool blocks
  // back with madvise saves about 7 KiB per idle connection end, but makes
  // every CPU that runs our threads flush its TLB, which costs more.
  int rv = server ? ngtcp2_conn_server_new(&conn_, &dcid, &scid, &path, version, &cb, &settings, &params,
                                           nullptr, this)
                  : ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, version, &cb, &settings, &params,
                                           nullptr, this);
  if (rv != 0) {
    conn_ = nullptr;
    return std::unexpected(errors::quic_setup(rv));
  }
  ngtcp2_conn_set_keep_alive_timeout(
      conn_, static_cast<ngtcp2_duration>(ep_->config().keep_alive_interval.count()) * NGTCP2_MILLISECONDS);

  // A client offers one key share (X25519, the first group): every QUIC
  // stack takes it, and a second share would cost a key generation each time.
  unsigned flags = server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET
                          : GNUTLS_CLIENT | GNUTLS_KEY_SHARE_TOP | GNUTLS_NO_TICKETS;
  if ((rv = gnutls_init(&tls_, flags | GNUTLS_NO_END_OF_EARLY_DATA)) != 0) {
    tls_ = nullptr;
    return std::unexpected(errors::tls_setup(rv));
  }
  alpn_storage_ = alpns;
  for (auto& a : alpn_storage_) {
    alpn_list_.push_back({reinterpret_cast<unsigned char*>(a.data()), static_cast<unsigned>(a.size())});
  }
  const auto& id = ep_->tls();
  if ((rv = gnutls_priority_set(tls_, id.priority)) != 0 ||
      (rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, id.cred)) != 0 ||
      (rv = gnutls_alpn_set_protocols(tls_, alpn_list_.data(), static_cast<unsigned>(alpn_list_.size()),
                                      GNUTLS_ALPN_MANDATORY | (server ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0))) != 0) {
    return std::unexpected(errors::tls_setup(rv));
  }
  rv = server ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
              : ngtcp2_crypto_gnutls_configure_client_session(tls_);
  if (rv != 0) return std::unexpected(errors::tls_session_hooks());
  if (server) gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
  conn_ref_.get_conn = ConnCallbacks::get_conn;
  conn_ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &conn_ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return {};
}

Result<void> ConnectionImpl::start_client(const Key32& expected_id, std::string alpn,
                                          std::weak_ptr<detail::HandshakeWatcher> watcher) {
  std::array<std::uint8_t, detail::kCidLen> raw_s, raw_d;
  crypto::random_bytes(raw_s);
  crypto::random_bytes(raw_d);
  ngtcp2_cid scid, dcid;
  ngtcp2_cid_init(&scid, raw_s.data(), raw_s.size());
  ngtcp2_cid_init(&dcid, raw_d.data(), raw_d.size());
  auto path = detail::make_path(ep_->socket(sock_index_).local(), remote_);
  std::lock_guard lock(mu_);
  expected_id_ = expected_id;
  watcher_ = std::move(watcher);
  if (auto r = init(dcid, scid, path, NGTCP2_PROTO_VER_V1, nullptr, {std::move(alpn)}); !r) return r;
  auto k = detail::CidKey::of(scid.data, scid.datalen);
  cids_.push_back(k);
  ep_->register_cid(k, shared_from_this());
  flush();
  if (closed_) return std::unexpected(errors::handshake(hs_error_.value_or(errors::connection_failed())));
  return {};
}

bool ConnectionImpl::start_server(const ngtcp2_pkt_hd& hd, const detail::Datagram& first,
                                  const detail::RetryProof* proof) {
  std::array<std::uint8_t, detail::kCidLen> raw;
  crypto::random_bytes(raw);
  ngtcp2_cid scid;
  ngtcp2_cid_init(&scid, raw.data(), raw.size());
  auto path = detail::make_path(ep_->socket(sock_index_).local(), remote_);
  std::lock_guard lock(mu_);
  if (closed_) return false;
  if (!init(hd.scid, scid, path, hd.version, &hd.dcid, ep_->config().alpns, proof)) return false;
  // Only the endpoint routes to the connection yet, so a first datagram that
  // ngtcp2 does not take in leaves nothing behind that the endpoint does not
  // undo: fail() sends nothing for one that did not decrypt, and keeps no
  // ids (there are none) for the close it sends when the peer's first flight
  // did decrypt but failed (its TLS).
  if (!read_datagram(sock_index_, first)) return false;
  counted_handshake_ = true;
  ep_->handshake_started();
  // The peer's first destination id routes its Initials until it has ours.
  for (const auto& k : {detail::CidKey::of(hd.dcid.data, hd.dcid.datalen), detail::CidKey::of(scid.data, scid.datalen)}) {
    cids_.push_back(k);
    ep_->register_cid(k, shared_from_this());
  }
  after_input();
  flush();
  return !closed_;
}

// ---- input --------------------------------------------------------------

void ConnectionImpl::receive(std::size_t sock_index, const detail::Datagram* dgrams, std::size_t count) {
  // Waiters that these packets wake resume on this thread once the lock is
  // released, and once the handshake is done the answer waits for them: what
  // they write goes out in the same packets as the acknowledgements.
  detail::DeferredCompletions resume;
  {
    std::lock_guard lock(mu_);
    const bool was_established = established_;
    for (std::size_t i = 0; i < count; ++i) {
      if (!read_datagram(sock_index, dgrams[i])) return;
    }
    follow_path();
    after_input();
    // The handshake's own packets go at once.
    if (!resume.pending() || !was_established) {
      flush();
      if (!resume.pending()) return;
    }
  }
  resume.run();
  std::lock_guard lock(mu_);
  flush();
}

void ConnectionImpl::post_receive(std::size_t sock_index, std::shared_ptr<detail::Arena> arena,
                                  std::vector<detail::Datagram> dgrams, bool inline_ok) {
  auto work = [self = shared_from_this(), sock_index, arena = std::move(arena), dgrams = std::move(dgrams)] {
    self->receive(sock_index, dgrams.data(), dgrams.size());
  };
  if (inline_ok) {
    asio::dispatch(strand_, std::move(work));
  } else {
    asio::post(strand_, std::move(work));
  }
}

bool ConnectionImpl::read_datagram(std::size_t sock_index, const detail::Datagram& d) {
  if (closed_ || !conn_) return false;
  auto path = detail::make_path(ep_->socket(sock_index).local(), d.from);
  const auto ts = now_ts();
  bool decrypted = false;
  t_decrypted = &decrypted;
  int rv = ngtcp2_conn_read_pkt(conn_, &path, nullptr, d.data, d.len, ts);
  t_decrypted = nullptr;
  if (decrypted) {
    heard_ = ts;
    linger_probes_ = 0;
  }
  if (rv != 0) {
    fail(rv);
    return false;
  }
  return true;
}

// What the callbacks could not do from inside ngtcp2.
void ConnectionImpl::after_input() {
  if (tls_done_ && tls_) finish_handshake_cleanup();
  for (auto id : std::exchange(pending_stops_, {})) {
    if (find_stream(id)) ngtcp2_conn_shutdown_stream_read(conn_, id, 0);
  }
  if (linger_done_) close_now(0, "", true);
}

void ConnectionImpl::finish_handshake_cleanup() {
  ngtcp2_conn_set_tls_native_handle(conn_, nullptr);
  gnutls_deinit(tls_);
  tls_ = nullptr;
  alpn_list_.clear();
  alpn_list_.shrink_to_fit();
  alpn_storage_.clear();
  alpn_storage_.shrink_to_fit();
}

// ---- timers -------------------------------------------------------------

void ConnectionImpl::arm_timer() {
  if (closed_ || !conn_ || !timer_) return;
  ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn_);
  auto now = now_ts();
  if (exp <= now && !lingering_ && expiry_depth_ < kInlineExpiries) {
    // Due already (an unpaced burst's pacing deadline, mostly): handled
    // here rather than by a wake-up of its own.
    ++expiry_depth_;
    int rv = expire(now);
    if (rv != 0) {
      fail(rv);
    } else {
      flush();
    }
    --expiry_depth_;
    return;
  }
  if (lingering_) exp = std::min(exp, linger_end_);
  if (lingering_ && !linger_judging_) exp = std::min(exp, linger_deadline());
  if (exp == UINT64_MAX) return;
  // An armed wake-up that comes sooner reads the expiry again anyway.
  if (armed_ != 0 && armed_ <= exp) return;
  armed_ = exp;
  auto gen = ++timer_gen_;
  timer_->expires_after(std::chrono::nanoseconds(exp > now ? exp - now : 0));
  // The connection's lock serialises the wake-up with everything else; it
  // needs no strand hop of its own.
  timer_->async_wait([w = weak_from_this(), gen](std::error_code ec) {
    if (ec) return;
    if (auto self = w.lock()) self->on_timer(gen);
  });
}

// ngtcp2's timers. A probe timeout of a client's handshake (none of the
// application space is armed before the confirmation) has its probe sent
// twice by the next flush (transport.h says why).
int ConnectionImpl::expire(ngtcp2_tstamp now) {
  // Only a client's handshake probes are doubled: no other expiry pays for
  // the stats.
  if (side_ != Side::Client || confirmed_) return ngtcp2_conn_handle_expiry(conn_, now);
  ngtcp2_conn_stat before;
  ngtcp2_conn_get_conn_stat(conn_, &before);
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv != 0) return rv;
  ngtcp2_conn_stat after;
  ngtcp2_conn_get_conn_stat(conn_, &after);
  if (after.pto_count > before.pto_count) repeat_probe_ = true;
  return 0;
}

void ConnectionImpl::on_timer(std::uint64_t gen) {
  std::lock_guard lock(mu_);
  if (gen != timer_gen_ || closed_ || !conn_) return;
  armed_ = 0;
  auto now = now_ts();
  if (lingering_ && now >= linger_end_) {
    close_now(0, "", true);
    return;
  }
  if (lingering_ && !linger_judging_ && linger_silent(now)) {
    // The peer's packets may be waiting in the socket while this process was
    // not scheduled: the endpoint reads them before the silence is judged.
    linger_judging_ = true;
    ep_->after_queued_input([w = weak_from_this()] {
      if (auto self = w.lock()) asio::post(self->strand_, [self] { self->judge_linger(); });
    });
  }
  int rv = expire(now);
  if (rv != 0) {
    fail(rv);
    return;
  }
  after_input();
  flush();
}

void ConnectionImpl::judge_linger() {
  std::lock_guard lock(mu_);
  linger_judging_ = false;
  if (closed_ || !conn_ || !lingering_) return;
  if (linger_silent(now_ts())) {
    close_now(0, "", true);
    return;
  }
  arm_timer();
}

// The flush runs once the current handler of this thread is done (after the
// writing coroutine suspended, say), on this thread: writes and a FIN made
// in one go leave in the same packets, and no other thread is woken for it.
void ConnectionImpl::request_flush() {
  if (flush_requested_ || closed_) return;
  flush_requested_ = true;
  asio::defer(ep_->executor(), [self = shared_from_this()] {
    std::lock_guard lock(self->mu_);
    self->flush_requested_ = false;
    self->flush();
  });
}

// ---- closing ------------------------------------------------------------

void ConnectionImpl::fail(int rv) {
  if (closed_ || !conn_) return;
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error e;
    ngtcp2_conn_get_connection_close_error(conn_, &e);
    CloseInfo info;
    info.application = e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
    info.code = e.error_code;
    info.reason.assign(reinterpret_cast<const char*>(e.reason), e.reasonlen);
    if (!info.application) info.reason = errors::closed_by_peer(e);
    enter_closed(std::move(info), true);
    return;
  }
  // A handshake past its time limit ends silently too: its peer stopped.
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT || rv == NGTCP2_ERR_DROP_CONN ||
      rv == NGTCP2_ERR_RETRY || rv == NGTCP2_ERR_CLOSING) {
    CloseInfo info;
    info.reason = rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT ? errors::timed_out()
                                                                                     : errors::dropped(rv);
    enter_closed(std::move(info));
    return;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  std::string why;
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    int tls_err = ngtcp2_conn_get_tls_error(conn_);
    why = errors::tls_handshake_failed(tls_err);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    why = errors::quic_error(rv);
  }
  if (hs_error_) why = *hs_error_;
  send_close(ccerr);
  CloseInfo info;
  info.reason = why;
  info.locally = true;
  enter_closed(std::move(info));
}

void ConnectionImpl::send_close(const ngtcp2_connection_close_error& ccerr) {
  std::array<std::uint8_t, detail::kPacketSlot> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, nullptr, buf.data(), buf.size(), &ccerr, now_ts());
  if (n <= 0) return;
  // When the socket is full it is lost like any packet: the endpoint keeps
  // it for the closing period and answers the peer's next packets with it.
  const auto len = static_cast<std::size_t>(n);
  const auto dest = destination(ps.path);
  (void)ep_->socket(dest.sock).send(dest.to, buf.data(), len, buf.size());
  close_packet_.assign(buf.data(), buf.data() + len);
}

void ConnectionImpl::close_now(std::uint64_t code, std::string_view reason, bool application) {
  if (closed_) return;
  if (conn_) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    if (application) {
      ngtcp2_connection_close_error_set_application_error(
          &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    }
    send_close(ccerr);
  }
  CloseInfo info;
  info.application = application;
  info.code = code;
  info.reason = std::string(reason);
  info.locally = true;
  enter_closed(std::move(info));
}

void ConnectionImpl::close(std::uint64_t code, std::string_view reason) {
  std::lock_guard lock(mu_);
  close_now(code, reason, true);
}

bool ConnectionImpl::all_delivered() const {
  return std::all_of(streams_.begin(), streams_.end(), [](const auto& kv) { return kv.second->delivered(); });
}

void ConnectionImpl::check_linger() {
  if (lingering_ && !linger_done_ && all_delivered()) linger_done_ = true;
}

void ConnectionImpl::count_probes(const ngtcp2_conn_stat& stat) {
  // Whatever space the packet went in: before the confirmation a window
  // that the peer cannot acknowledge may leave only Handshake probes.
  ngtcp2_tstamp sent = 0;
  for (auto ts : stat.last_tx_pkt_ts) {
    if (ts != UINT64_MAX) sent = std::max(sent, ts);
  }
  if (sent <= heard_) return;
  if (linger_probes_ > 0 && sent < linger_probe_ts_ + ngtcp2_conn_get_pto(conn_)) return;
  ++linger_probes_;
  linger_probe_ts_ = sent;
}

void ConnectionImpl::linger_keep_alive() {
  // ngtcp2 sends a PING once nothing went or came for this long: a probe
  // timeout, but no more often than the silence needs its probes.
  const auto spacing = std::chrono::nanoseconds(detail::kLingerSilence).count() / detail::kLingerProbes;
  ngtcp2_conn_set_keep_alive_timeout(conn_, std::max(ngtcp2_conn_get_pto(conn_), static_cast<ngtcp2_duration>(spacing)));
}

ngtcp2_tstamp ConnectionImpl::linger_quiet_end() const {
  const auto floor = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(detail::kLingerSilence).count());
  return heard_ + std::max(detail::kLingerPtos * ngtcp2_conn_get_pto(conn_), floor);
}

bool ConnectionImpl::linger_silent(ngtcp2_tstamp now) const {
  if (now < linger_quiet_end()) return false;
  // The last probe has not had its probe timeout yet.
  const bool last_pending = linger_probes_ > 0 && now < linger_probe_ts_ + ngtcp2_conn_get_pto(conn_);
  return linger_probes_ - (last_pending ? 1 : 0) >= detail::kLingerProbes;
}

ngtcp2_tstamp ConnectionImpl::linger_deadline() const {
  // Probes still missing go on ngtcp2's own timers, which wake the
  // connection anyway.
  if (linger_probes_ < detail::kLingerProbes) return UINT64_MAX;
  // With just enough probes, the last one counts once its timeout passed.
  if (linger_probes_ == detail::kLingerProbes) {
    return std::max(linger_quiet_end(), linger_probe_ts_ + ngtcp2_conn_get_pto(conn_));
  }
  return linger_quiet_end();
}

void ConnectionImpl::release() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  if (!established_ || !conn_) {
    close_now(0, "", true);
    return;
  }
  // Nobody reads any more: arrivals are let go.
  for (auto& [id, st] : streams_) {
    if (!st->recv_dropped) {
      st->recv_dropped = true;
      consumed(*st, st->recv.clear());
    }
  }
  for (auto& [id, st] : incoming_streams_) consumed(*st, st->recv.clear());  // closed ones are here only
  incoming_streams_.clear();
  if (all_delivered()) {
    close_now(0, "", true);
    return;
  }
  lingering_ = true;
  // A peer that had nothing to say before the release was not silent: its
  // silence counts from here at the earliest. One that still owes the
  // confirmation had: its silence, and the probes it left unanswered, count
  // from when it was last heard.
  const auto now = now_ts();
  if (confirmed_) {
    heard_ = now;
    linger_probes_ = 0;
  }
  const auto idle = std::chrono::nanoseconds(ep_->config().max_idle_timeout).count();
  linger_end_ = idle > 0 ? now + static_cast<ngtcp2_tstamp>(idle) : UINT64_MAX;
  flush();
}

void ConnectionImpl::enter_closed(CloseInfo info, bool draining) {
  if (closed_) return;
  closed_ = true;
  close_info_ = std::move(info);
  if (!established_ && !hs_error_) hs_error_ = lost_text();
  if (counted_handshake_) {
    counted_handshake_ = false;
    ep_->handshake_ended();
  }
  ++timer_gen_;
  timer_.reset();
  follow_path();
  const bool remember = conn_ && (draining || !close_packet_.empty());
  const std::chrono::nanoseconds pto(conn_ ? ngtcp2_conn_get_pto(conn_) : 0);
  ep_->retire_cids(cids_, remember, std::move(close_packet_), remote_, sock_index_, pto);
  cids_.clear();
  close_packet_.clear();
  hs_wait_.notify_all();
  closed_wait_.notify_all();
  accept_wait_.notify_all();
  open_wait_.notify_all();
  // ngtcp2 goes before the send buffers it points into.
  if (conn_) {
    ngtcp2_conn_del(conn_);
    conn_ = nullptr;
  }
  for (auto& [id, st] : streams_) {
    st->closed = true;
    st->send.clear();
    st->readers.notify_all();
    st->writers.notify_all();
  }
  streams_.clear();
  // The peer's streams queued before the close can still be accepted and
  // read to their end: the peer may have been told they were delivered.
  blocked_.clear();
  blocked_.shrink_to_fit();
  notify_handshake();
  if (tls_) {
    gnutls_deinit(tls_);
    tls_ = nullptr;
  }
}

void ConnectionImpl::notify_handshake() {
  hs_wait_.notify_all();
  if (auto w = watcher_.lock()) w->changed();
}

std::string ConnectionImpl::lost_text() const { return errors::lost_text(close_info_); }

// ---- queries ------------------------------------------------------------

std::string ConnectionImpl::alpn() const {
  std::lock_guard lock(mu_);
  return alpn_;
}

std::vector<PathInfo> ConnectionImpl::paths() const {
  std::lock_guard lock(mu_);
  if (conn_) return {PathInfo{destination(*ngtcp2_conn_get_path(conn_)).to, closed_}};
  return {PathInfo{remote_, closed_}};
}

bool ConnectionImpl::is_closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool ConnectionImpl::is_established() const {
  std::lock_guard lock(mu_);
  return established_;
}

std::string ConnectionImpl::handshake_error() const {
  std::lock_guard lock(mu_);
  return hs_error_.value_or(lost_text());
}

std::size_t ConnectionImpl::unread_bytes() const {
  std::lock_guard lock(mu_);
  return unread_;
}

std::shared_ptr<StreamState> ConnectionImpl::new_stream(std::int64_t id) {
  auto st = std::make_shared<StreamState>(id);
  streams_.emplace(id, st);
  return st;
}

std::shared_ptr<StreamState> ConnectionImpl::find_stream(std::int64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void ConnectionImpl::consumed(StreamState& st, std::size_t n) {
  unread_ -= n;
  if (!conn_ || closed_ || n == 0) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, st.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  // ngtcp2 announces new credit once about half a window was read. Small
  // reads ride with the next packet that goes out anyway; a flush of its
  // own is only worth it once that much may be due.
  unflushed_credit_ += n;
  if (unflushed_credit_ >= detail::kCreditFlush) request_flush();
}

}  // namespace vyr::quic
