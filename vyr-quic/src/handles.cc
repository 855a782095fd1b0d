// The public handles: thin owners of the implementation objects. A
// connection closes when its last handle (connection or stream) goes, an
// endpoint when its last handle goes.
#include "endpoint_impl.h"

namespace vyr::quic {

using detail::Access;
using detail::StreamState;

// One half of a bidirectional stream. It holds a Connection handle, so the connection stays open
// while any stream half lives.
class StreamImpl {
 public:
  StreamImpl(Connection conn, std::shared_ptr<StreamState> st, bool send_half)
      : conn_(std::move(conn)), st_(std::move(st)), send_half_(send_half) {}
  // The Connection member is destroyed only after this body, so the connection is still reachable
  // while it is told which half went.
  ~StreamImpl() {
    auto& c = *Access::impl(conn_);
    if (send_half_) {
      c.drop_send(*st_);
    } else {
      c.drop_recv(*st_);
    }
  }
  ConnectionImpl& conn() const { return *Access::impl(conn_); }
  const std::shared_ptr<StreamState>& state() const { return st_; }

 private:
  Connection conn_;
  std::shared_ptr<StreamState> st_;
  bool send_half_;
};

class IncomingImpl {
 public:
  Connection conn;
  SocketAddr remote;
};

namespace {

// The owner behind every handle of one object: when the last handle goes,
// so does this, and `last` runs (a connection is released, an endpoint
// closed). The handles point at the object through it.
template <class T, void (T::*last)()>
std::shared_ptr<T> with_last_handle_action(std::shared_ptr<T> object) {
  // Built once by `make_shared` and never copied. Its destructor runs `last` while `p` still holds
  // the object, so the object outlives its own last action.
  struct Owner {
    explicit Owner(std::shared_ptr<T> o) : p(std::move(o)) {}
    Owner(const Owner&) = delete;
    ~Owner() { (p.get()->*last)(); }
    std::shared_ptr<T> p;
  };
  T* raw = object.get();
  // With the aliasing constructor, handles point at the object but share ownership of the Owner.
  // Internal pointers such as `shared_from_this` keep the object alive without delaying `last`.
  return std::shared_ptr<T>(std::make_shared<Owner>(std::move(object)), raw);
}

}  // namespace

Connection Access::make_connection(std::shared_ptr<ConnectionImpl> c) {
  Connection out;
  out.impl_ = with_last_handle_action<ConnectionImpl, &ConnectionImpl::release>(std::move(c));
  return out;
}

BiStream Access::make_bi(const Connection& c, std::shared_ptr<StreamState> st) {
  BiStream b;
  // Both halves share one StreamState, and each holds its own copy of the Connection handle. `st`
  // is copied here before it is moved into the receive half.
  b.send.impl_ = std::make_shared<StreamImpl>(c, st, true);
  b.recv.impl_ = std::make_shared<StreamImpl>(c, std::move(st), false);
  return b;
}

Incoming Access::make_incoming(Connection c, SocketAddr remote) {
  Incoming in;
  in.impl_ = std::make_shared<IncomingImpl>(IncomingImpl{std::move(c), remote});
  return in;
}

Endpoint Access::make_endpoint(std::shared_ptr<EndpointImpl> e) {
  Endpoint out;
  out.impl_ = with_last_handle_action<EndpointImpl, &EndpointImpl::close>(std::move(e));
  return out;
}

// ---- streams ------------------------------------------------------------

asio::awaitable<Result<void>> SendStream::write_all(ByteView data) {
  // This is not a coroutine: it hands back the connection's own awaitable.
  return impl_->conn().write(impl_->state(), data);
}

asio::awaitable<Result<void>> SendStream::finish() {
  // As a coroutine, it makes the `finish` call only once the returned awaitable is awaited.
  auto r = impl_->conn().finish(*impl_->state());
  co_return r;
}

std::uint64_t SendStream::id() const { return static_cast<std::uint64_t>(impl_->state()->id); }

asio::awaitable<Result<Bytes>> RecvStream::read_exact(std::size_t n) {
  return impl_->conn().read_exact(impl_->state(), n);
}

asio::awaitable<Result<std::optional<Bytes>>> RecvStream::read_chunk(std::size_t max) {
  return impl_->conn().read_chunk(impl_->state(), max);
}

asio::awaitable<Result<Bytes>> RecvStream::read_to_end(std::size_t limit) {
  return impl_->conn().read_to_end(impl_->state(), limit);
}

std::uint64_t RecvStream::id() const { return static_cast<std::uint64_t>(impl_->state()->id); }

// ---- connections --------------------------------------------------------

const Key32& Connection::remote_id() const { return impl_->remote_id(); }
std::string Connection::alpn() const { return impl_->alpn(); }
std::vector<PathInfo> Connection::paths() const { return impl_->paths(); }
std::uint64_t Connection::stable_id() const { return impl_->stable_id(); }

// Waiting holds the implementation, not a handle: it must not keep the
// connection open.
asio::awaitable<Result<BiStream>> Connection::open_bi() {
  // Holding the implementation across the suspension keeps its memory alive without counting as a
  // handle.
  std::shared_ptr<ConnectionImpl> keep = impl_->shared_from_this();
  auto st = co_await keep->open_bi();
  if (!st) co_return std::unexpected(st.error());
  // Each stream half holds a copy of this handle, so each half counts as a handle.
  co_return Access::make_bi(*this, std::move(*st));
}

asio::awaitable<Result<BiStream>> Connection::accept_bi() {
  std::shared_ptr<ConnectionImpl> keep = impl_->shared_from_this();
  auto st = co_await keep->accept_bi();
  if (!st) co_return std::unexpected(st.error());
  co_return Access::make_bi(*this, std::move(*st));
}

void Connection::close(std::uint64_t code, std::string_view reason) { impl_->close(code, reason); }

asio::awaitable<CloseInfo> Connection::closed() {
  std::shared_ptr<ConnectionImpl> keep = impl_->shared_from_this();
  auto info = co_await keep->closed();
  co_return info;
}

bool Connection::is_closed() const { return impl_->is_closed(); }
std::size_t Connection::unread_bytes() const { return impl_->unread_bytes(); }

// ---- incoming -----------------------------------------------------------

asio::awaitable<Result<Connection>> Incoming::accept() {
  // The copy keeps the IncomingImpl alive across the handshake, even if the Incoming handle goes
  // meanwhile.
  auto in = impl_;
  auto r = co_await Access::impl(in->conn)->handshake();
  if (!r) co_return std::unexpected(r.error());
  // The caller gets a copy of the stored handle. On failure, the handle stays in IncomingImpl
  // until the Incoming goes.
  co_return in->conn;
}

SocketAddr Incoming::remote_address() const { return impl_->remote; }

}  // namespace vyr::quic
