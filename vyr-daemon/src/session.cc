/*
 * Runs one peer connection once it has been set up. start records the connection in the shared map
 * and event log, then spawns a watcher for the connection's close and a loop that accepts
 * bidirectional streams and spawns a reader for each one. Every task holds the session by shared
 * pointer, so it lives until its tasks end. stop stops its task group, and the destructor removes
 * what is left in the registries.
 */
#include "vyr/daemon/session.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <optional>
#include <utility>

#include "vyr/daemon/nethost.h"

namespace vyr::nethost {

// Sessions are built only here, owned by a shared_ptr from the start, because start calls
// shared_from_this. The session's tasks form a child group of the host's tasks.
std::shared_ptr<Session> Session::make(std::shared_ptr<Shared> shared, TaskGroup& host_tasks,
                                       quic::Connection connection, std::uint64_t id, std::string peer_hex) {
  return std::shared_ptr<Session>(
      new Session(std::move(shared), host_tasks.child(), std::move(connection), id, std::move(peer_hex)));
}

Session::Session(std::shared_ptr<Shared> shared, TaskGroup tasks, quic::Connection connection, std::uint64_t id,
                 std::string peer_hex)
    : shared_(std::move(shared)),
      connection_(std::move(connection)),
      id_(id),
      peer_hex_(std::move(peer_hex)),
      budget_(shared_->streams.open_connection(id_)),
      tasks_(std::move(tasks)) {}

Session::~Session() {
  // Only what a stop cut off is still registered here.
  leave_registry();
  // Removes every stream of this connection still in the shared stream registry.
  shared_->streams.leave_all(id_);
}

void Session::leave_registry() {
  // The entry (and its handle) goes after the registry lock is released.
  std::optional<ConnEntry> removed = shared_->connections.with([&](ConnMap& m) {
    std::optional<ConnEntry> out;
    // An id no longer present extracts nothing and leaves out empty.
    if (auto node = m.extract(id_)) out = std::move(node.mapped());
    return out;
  });
}

// insert_or_assign replaces any entry already held under this id.
void Session::start(seedproofx::SubnetSet proven) {
  shared_->connections.with(
      [&](ConnMap& m) { m.insert_or_assign(id_, ConnEntry{connection_, peer_hex_, std::move(proven)}); });
  shared_->event_log.with([&](EventLog& log) { push_presence_event(log, "connected", id_, peer_hex_); });
  tasks_.spawn(watch_connection_closed(shared_from_this()));
  tasks_.spawn(stream_accept_loop(shared_from_this()));
}

void Session::stop() { tasks_.stop(); }

asio::awaitable<void> Session::watch_connection_closed(std::shared_ptr<Session> self) {
  co_await self->connection_.closed();
  // On an aborted wait it neither leaves the registry nor logs a disconnect; the destructor
  // removes the entry instead.
  if (co_await aborted()) co_return;
  self->leave_registry();
  self->shared_->event_log.with(
      [&](EventLog& log) { push_presence_event(log, "disconnected", self->id_, self->peer_hex_); });
}

asio::awaitable<void> Session::stream_accept_loop(std::shared_ptr<Session> self) {
  using namespace asio::experimental::awaitable_operators;
  const auto& executor = self->tasks_.executor();
  // An aliasing pointer: it points at the streams member but shares ownership of shared_, so the
  // registry outlives this loop.
  const auto registry = std::shared_ptr<StreamRegistry>(self->shared_, &self->shared_->streams);
  auto& connection = self->connection_;
  const auto room = std::make_shared<Notifier>(executor);
  for (;;) {
    // When the connection holds its full stream allowance, the loop parks until an entry leaves or
    // the connection closes. Index 1 of the result means the close came first, which ends the
    // loop.
    if (self->budget_->park_acceptor(room)) {
      auto woken = co_await (room->wait() || connection.closed());
      if (co_await aborted()) co_return;
      if (woken.index() == 1) break;
      continue;
    }
    // A failed accept that was not an abort ends the loop.
    auto stream = co_await connection.accept_bi();
    if (!stream) {
      if (co_await aborted()) co_return;
      break;
    }
    auto registered = register_stream(registry, self->budget_, executor, self->peer_hex_, std::move(stream->send),
                                      std::move(stream->recv), false);
    // Each reader task holds the session, so the session lives while any stream of it is still
    // read.
    self->tasks_.spawn(read_stream(self, std::move(registered.reader)));
  }
  // Closing the budget wakes parked readers and the acceptor; then the connection's streams that
  // have already ended leave the registry.
  self->budget_->close();
  registry->leave_ended(self->id_);
}

// The session lives while one of its readers runs: dropping it would stop
// them.
asio::awaitable<void> Session::read_stream(std::shared_ptr<Session> /*self*/, asio::awaitable<void> reader) {
  co_await std::move(reader);
}

}  // namespace vyr::nethost
