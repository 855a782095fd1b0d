// One admitted connection of a net host, as a session that owns what runs
// for it: the close watcher, the stream-accept loop and the readers of the
// streams its peer opens, all in one task group below the host's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "vyr/base/tasks.h"
#include "vyr/daemon/seedproofx.h"
#include "vyr/daemon/streams.h"
#include "vyr/quic/quic.h"

namespace vyr::nethost {

struct Shared;

// The session lives as long as one of its tasks runs or someone holds it,
// and its registrations (the connection's registry entry and its streams'
// entries) go with it at the latest. Its tasks end by themselves once the
// connection is gone: the watcher takes the entry out and logs
// "disconnected", the loop accepts no more streams and the readers read
// what is left. Stopping the session, or a group above it, ends them
// wherever they stand instead: no event is logged and no stream is ended.
class Session : public std::enable_shared_from_this<Session> {
 public:
  static std::shared_ptr<Session> make(std::shared_ptr<Shared> shared, TaskGroup& host_tasks,
                                       quic::Connection connection, std::uint64_t id, std::string peer_hex);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Enters the connection registry with its proven set, logs "connected",
  // then starts the close watcher and the stream-accept loop.
  void start(seedproofx::SubnetSet proven);
  void stop();

 private:
  Session(std::shared_ptr<Shared> shared, TaskGroup tasks, quic::Connection connection, std::uint64_t id,
          std::string peer_hex);
  void leave_registry();

  // Once the connection has closed: out of the registry, "disconnected".
  static asio::awaitable<void> watch_connection_closed(std::shared_ptr<Session> self);
  // Registers every stream the peer opens, while the connection is below
  // its entry bound, until the connection yields no further stream; then
  // the connection's ended streams leave the registry.
  static asio::awaitable<void> stream_accept_loop(std::shared_ptr<Session> self);
  static asio::awaitable<void> read_stream(std::shared_ptr<Session> self, asio::awaitable<void> reader);

  const std::shared_ptr<Shared> shared_;
  quic::Connection connection_;
  const std::uint64_t id_;
  const std::string peer_hex_;
  const std::shared_ptr<ConnBudget> budget_;
  TaskGroup tasks_;
};

}  // namespace vyr::nethost
