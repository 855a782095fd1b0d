// The streams that peers open on admitted connections: one bounded buffer
// per stream, the registry that holds them, and the tasks that accept the
// streams and pump their bytes into the buffers.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>

#include "vyr/base/bytes.h"
#include "vyr/base/locked.h"
#include "vyr/daemon/asynclock.h"
#include "vyr/daemon/clientsink.h"
#include "vyr/quic/quic.h"

namespace vyr::nethost {

inline constexpr std::size_t kStreamCap = 4096;
inline constexpr std::size_t kMaxStreamChunk = 65536;

struct StreamChunk {
  std::uint64_t seq;
  Bytes data;
};

// The received data of one stream. Every operation expects the caller to
// hold the buffer's lock, which keeps a stream's frames whole and in order.
struct StreamBuffer {
  std::deque<StreamChunk> chunks;  // oldest first
  std::uint64_t stream_id;
  std::uint64_t next_seq = 0;  // after the end: the number of chunks received
  std::size_t cap;             // the most chunks kept while credit_window is 0
  std::shared_ptr<ClientSink> sink;
  // 0: the oldest chunks are dropped beyond cap. N > 0: the reader pauses
  // while N or more chunks are queued and nothing is dropped.
  std::size_t credit_window = 0;
  bool eof = false;

  StreamBuffer(std::uint64_t id, std::size_t capacity) : stream_id(id), cap(capacity) {}

  void push(ByteView data) { push(Bytes(data.begin(), data.end())); }
  void push(Bytes&& data);
  void close();
};

using SharedStreamBuffer = std::shared_ptr<Locked<StreamBuffer>>;

// Wakes a stream's reader when credit is granted. A notification with no
// reader waiting is kept for the next wait; several collapse into one.
class CreditNotifier {
 public:
  explicit CreditNotifier(asio::any_io_executor executor) : channel_(std::move(executor), 1) {}
  void notify() { channel_.try_send(asio::error_code{}, true); }
  // False when the wait was cancelled. Holds no lock while it waits.
  asio::awaitable<bool> wait();

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel_;
};

struct StreamEntry {
  std::string peer_hex;
  std::uint64_t conn_id;
  bool locally_opened;  // false for every stream a peer opened
  std::shared_ptr<AsyncLock<quic::SendStream>> send;
  SharedStreamBuffer buffer;
  std::shared_ptr<CreditNotifier> credit;
};

using StreamMap = std::map<std::uint64_t, std::shared_ptr<StreamEntry>>;

// Completes when the reader may read again: no credit window is set, or
// fewer chunks than the window are queued. False when cancelled meanwhile.
asio::awaitable<bool> wait_stream_credit(SharedStreamBuffer buffer, std::shared_ptr<CreditNotifier> credit);

// Anything that yields a stream's chunks like a QUIC receive half.
template <class S>
concept ChunkSource = requires(S s, std::size_t max) {
  { s.read_chunk(max) } -> std::same_as<asio::awaitable<quic::Result<std::optional<Bytes>>>>;
};

// Reads chunks of at most kMaxStreamChunk bytes into the buffer until the
// stream ends; a read error ends it the same way, unreported.
template <ChunkSource Source>
asio::awaitable<void> pump_stream(Source recv, SharedStreamBuffer buffer, std::shared_ptr<CreditNotifier> credit) {
  for (;;) {
    if (!co_await wait_stream_credit(buffer, credit)) co_return;
    auto chunk = co_await recv.read_chunk(kMaxStreamChunk);
    if (chunk && *chunk) {
      buffer->with([&](StreamBuffer& b) { b.push(std::move(**chunk)); });
      continue;
    }
    buffer->with([](StreamBuffer& b) { b.close(); });
    co_return;
  }
}

// What register_stream needs of the host's shared state: `next_stream_id`
// (atomic, from 1), `streams` (a Locked<StreamMap>) and `stream_cap`.
template <class S>
concept StreamHost = requires(S s) {
  { s.next_stream_id.fetch_add(1, std::memory_order_relaxed) } -> std::same_as<std::uint64_t>;
  s.streams.with([](StreamMap&) {});
  { s.stream_cap } -> std::convertible_to<std::size_t>;
};

// Gives the stream its id, buffer and registry entry and spawns its reader
// on the executor. Returns the stream id.
template <StreamHost Shared, ChunkSource Recv>
std::uint64_t register_stream(Shared& shared, const asio::any_io_executor& executor, std::uint64_t conn_id,
                              std::string_view peer_hex, quic::SendStream send, Recv recv, bool locally_opened) {
  const std::uint64_t id = shared.next_stream_id.fetch_add(1, std::memory_order_relaxed);
  auto buffer = std::make_shared<Locked<StreamBuffer>>(id, static_cast<std::size_t>(shared.stream_cap));
  auto credit = std::make_shared<CreditNotifier>(executor);
  auto entry = std::make_shared<StreamEntry>(StreamEntry{
      std::string(peer_hex), conn_id, locally_opened,
      std::make_shared<AsyncLock<quic::SendStream>>(executor, std::move(send)), buffer, credit});
  shared.streams.with([&](StreamMap& m) { m.insert_or_assign(id, std::move(entry)); });
  asio::co_spawn(executor, pump_stream(std::move(recv), std::move(buffer), std::move(credit)), asio::detached);
  return id;
}

// Registers every stream the peer opens until the connection yields no
// further stream.
template <StreamHost Shared>
asio::awaitable<void> stream_accept_loop(std::shared_ptr<Shared> shared, quic::Connection connection,
                                         std::uint64_t conn_id, std::string peer_hex) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream) co_return;
    register_stream(*shared, executor, conn_id, peer_hex, std::move(stream->send), std::move(stream->recv), false);
  }
}

}  // namespace vyr::nethost
