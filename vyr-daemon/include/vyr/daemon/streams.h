// The streams that peers open on admitted connections: one bounded buffer
// per stream, the registry that holds them, the budgets that bound what
// peers can make a host hold, and the readers that pump their bytes into the
// buffers. A connection's session accepts the streams and runs the readers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "vyr/base/asynclock.h"
#include "vyr/base/byte_stream.h"
#include "vyr/base/bytes.h"
#include "vyr/base/locked.h"
#include "vyr/base/notifier.h"
#include "vyr/base/tasks.h"
#include "vyr/daemon/clientsink.h"
#include "vyr/quic/quic.h"

namespace vyr::nethost {

inline constexpr std::size_t kStreamCap = 4096;
inline constexpr std::size_t kMaxStreamChunk = 65536;
// What a queued chunk costs besides its bytes (its queue slot and its
// allocation). It is charged with the bytes, so that a peer sending tiny
// chunks pins no more than one sending large ones.
inline constexpr std::size_t kChunkOverhead = 64;
// A chunk's worth: what a full chunk is charged, the most one read adds to a
// budget, and the room a grant holds.
inline constexpr std::size_t kChunkWorth = kMaxStreamChunk + kChunkOverhead;

// The one place that bounds what the streams of peers can make a host hold.
//
// Every chunk a reader takes from a stream is charged, at its size plus
// kChunkOverhead, to its connection and to the host until a consumer takes
// it (NetHost::take_stream), the drop beyond the chunk cap (kStreamCap while
// no credit window is set) removes it, or its stream leaves the registry.
// A reader checks the budgets before each read: it may read while its
// connection holds less than `connection_bytes` and either less than its
// `connection_reserve` or the host's budget has room. The host's budget
// covers only what connections hold beyond their reserves, so no peer can
// take a connection's reserve from it, however many connections it opens.
// A reader that may not read stops, which leaves the bytes to QUIC flow
// control and so holds the peer back; nothing already buffered is dropped
// for it. Stopped readers queue for room in the order they stopped; freed
// room goes to them in that order, one chunk's worth (kChunkWorth) per
// reader, and a reader that did not wait does not pass them. Room handed
// to a reader stays counted as in flight from when the reader takes it
// until its read lands (the chunk is then charged, and what a smaller chunk
// left goes on) or the reader reads no more (all of it goes on), so nobody
// else is told of it meanwhile; a reader waiting for credit holds none. A
// reader that did not wait reads with nothing in flight: since its check
// comes before the read, a budget can be passed by at most one chunk per
// stream that was already waiting for data when it filled. With
// the defaults, a connection holds at most 16 MiB + 128 x 64 KiB = 24 MiB,
// and the host at most 256 MiB plus, per connection, its 1 MiB reserve and
// one chunk per stream that was reading when the budget filled. Once a
// connection has closed, its readers read what the QUIC layer still holds
// for them without waiting, and each stream then leaves with all it holds.
//
// Not covered here: the QUIC layer holds, per connection, up to its own
// flow-control window of received but unread bytes in addition (see the
// README), and every live registry entry costs about 4 KiB of bookkeeping
// (bounded by `connection_streams`).
struct StreamLimits {
  // Charged bytes buffered for the streams of one connection.
  std::size_t connection_bytes = std::size_t{16} << 20;
  // Charged bytes buffered for the streams of all connections of the host.
  std::size_t host_bytes = std::size_t{256} << 20;
  // Live registry entries per connection. At the bound the host accepts no
  // further stream of that connection (the peer's opens wait in the QUIC
  // layer) until an entry leaves: when a consumer has taken everything of an
  // ended stream, or when the connection has closed and the stream ended.
  std::size_t connection_streams = 128;
  // Charged bytes that each connection may buffer whatever the others hold.
  std::size_t connection_reserve = std::size_t{1} << 20;
};

struct StreamChunk {
  std::uint64_t seq;
  Bytes data;
};

// A stream's reader waits on one when credit is granted or budget is freed,
// a stream-accept loop when an entry leaves.
using CreditNotifier = Notifier;

class StreamBudget;
// Defined by the tests, which read the budgets' state through it.
struct StreamBudgetProbe;

// One connection's share of its host's budget: the bytes its buffers are
// charged for, its live registry entries, its stopped readers and its accept
// task parked for room. Its state is guarded by the host budget's lock, which
// is always taken last (inside a buffer lock, never around one).
class ConnBudget {
 public:
  ConnBudget(std::shared_ptr<StreamBudget> host, std::uint64_t conn_id);
  ~ConnBudget();
  ConnBudget(const ConnBudget&) = delete;
  ConnBudget& operator=(const ConnBudget&) = delete;

  std::uint64_t conn_id() const { return conn_id_; }
  void charge(std::size_t n);
  void release(std::size_t n);
  void add_entry();
  void remove_entry();
  // The connection has closed: nothing of it waits for room any more.
  void close();
  bool closed() const;
  std::size_t bytes() const;
  std::size_t entries() const;

  // Whether the task must wait on `wake` before it tries again (then `wake`
  // is signalled once there may be room) or may go on now. A reader may read
  // while both budgets have room; an accept loop may accept while the
  // connection has fewer entries than its bound; both may go on once the
  // connection has closed. A reader handed room takes it here and holds it,
  // counted, until its next call (its read has landed) or unpark_reader.
  bool park_reader(const std::shared_ptr<Notifier>& wake);
  // The reader reads no more, or waits for credit rather than room (it was
  // cancelled, its read ended the stream, its stream left, its credit ran
  // out): its place, and room it was handed or holds for a read under way,
  // go to the next in line.
  void unpark_reader(const std::shared_ptr<Notifier>& wake);
  bool park_acceptor(const std::shared_ptr<Notifier>& wake);

 private:
  friend class StreamBudget;
  friend struct StreamBudgetProbe;
  // A stopped reader. Once granted, it was handed one chunk's worth of room,
  // which it takes at its next check and which stays counted until the
  // check after the read it made with it.
  struct Park {
    std::weak_ptr<Notifier> wake;
    std::uint64_t seq;  // when it stopped, host-wide
    bool granted = false;
    bool from_pool = false;  // the room granted is the host's, not the reserve
    bool reading = false;    // it took the room: its read is under way
  };
  using Parks = std::list<Park>;

  const std::shared_ptr<StreamBudget> host_;
  const std::uint64_t conn_id_;
  // Guarded by the host budget's lock.
  std::size_t bytes_ = 0;
  std::size_t entries_ = 0;
  bool closed_ = false;
  Parks waiting_;  // in the order they stopped
  Parks granted_;
  std::map<std::weak_ptr<Notifier>, Parks::iterator, std::owner_less<>> parks_;  // both lists' entries
  std::optional<std::uint64_t> pool_key_;  // its place in the host's queue for room
  std::weak_ptr<Notifier> acceptor_;
};

// The host's budget and the connections that share it.
//
// A connection's stopped readers wait in its own queue, in the order they
// stopped. Its first one is served from the connection's reserve when it is
// below it; otherwise, while the connection is below its own bound, the
// connection waits in the host's queue for room, by when that reader
// stopped. Freed room goes down that queue and ends at the first reader it
// cannot serve, so what a release costs does not grow with the number of
// readers waiting, only with the readers it wakes.
class StreamBudget : public std::enable_shared_from_this<StreamBudget> {
 public:
  explicit StreamBudget(StreamLimits limits) : limits_(limits) {}
  const StreamLimits& limits() const { return limits_; }
  std::shared_ptr<ConnBudget> open(std::uint64_t conn_id) {
    return std::make_shared<ConnBudget>(shared_from_this(), conn_id);
  }
  // Charged bytes of every connection together.
  std::size_t bytes() const;
  // Tasks now parked for room: readers, accept loops.
  std::pair<std::size_t, std::size_t> parked() const;

 private:
  friend class ConnBudget;
  friend struct StreamBudgetProbe;
  using Wakes = std::vector<std::shared_ptr<Notifier>>;
  // Where a connection's next chunk would come from: its reserve, the host's
  // room, or nowhere (it is at its own bound).
  enum class Source { Reserve, Pool, None };
  Source source_for(const ConnBudget& c) const;
  bool pool_has_room() const;
  void set_bytes(ConnBudget& c, std::size_t n);
  std::size_t beyond_reserve(std::size_t conn_bytes) const;
  // After a change of what the connection holds: serves its readers what
  // they may have now, then hands the host's room down its queue. `self` is
  // the caller's own wake, which needs no signal.
  void hand_out(ConnBudget& c, Wakes& out, const Notifier* self = nullptr);
  // Serves the connection's first readers while they may read, and queues
  // the connection for the host's room when the first must wait for it.
  void serve(ConnBudget& c, Wakes& out, const Notifier* self);
  void grant(ConnBudget& c, bool from_pool, Wakes& out, const Notifier* self);
  // Forgets the entry and what it counts for; the caller then hands out.
  void drop(ConnBudget& c, ConnBudget::Parks::iterator it);
  // Forgets every reader of the connection; `out` gets those that waited.
  void drop_all(ConnBudget& c, Wakes* waiting);
  void leave_queue(ConnBudget& c);
  void take_acceptor(ConnBudget& c, Wakes& out);
  bool acceptor_may_go(const ConnBudget& c) const;

  const StreamLimits limits_;
  mutable std::mutex mu_;
  std::size_t bytes_ = 0;
  std::size_t pool_ = 0;          // charged bytes beyond the reserves
  std::size_t pool_granted_ = 0;  // grants taken from the host's room
  std::size_t waiting_ = 0;       // readers parked and not yet granted
  std::uint64_t next_seq_ = 0;
  // Connections whose first reader waits for the host's room, by when it
  // stopped. One at its own bound may stay in it until its turn comes.
  std::set<std::pair<std::uint64_t, ConnBudget*>> queue_;
  std::vector<ConnBudget*> conns_;  // every live ConnBudget of the host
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
  // The stream has left the registry: its reader is cut off, and what it
  // still reads is dropped.
  bool left = false;
  // Where the queued chunks are charged; none: nowhere.
  std::shared_ptr<ConnBudget> budget;
  std::size_t charged = 0;  // what the queued chunks are charged for

  StreamBuffer(std::uint64_t id, std::size_t capacity, std::shared_ptr<ConnBudget> account = nullptr)
      : stream_id(id), cap(capacity), budget(std::move(account)) {}

  void push(ByteView data) { push(Bytes(data.begin(), data.end())); }
  void push(Bytes&& data);
  void close();
  // Takes up to max of the oldest chunks.
  std::vector<StreamChunk> take(std::size_t max);
  void drop_all();

 private:
  void pop_front();
};

using SharedStreamBuffer = std::shared_ptr<Locked<StreamBuffer>>;

struct StreamEntry {
  std::string peer_hex;
  std::uint64_t conn_id;
  bool locally_opened;  // false for every stream a peer opened
  std::shared_ptr<AsyncLock<quic::SendStream>> send;
  SharedStreamBuffer buffer;
  std::shared_ptr<CreditNotifier> credit;
};

using StreamMap = std::map<std::uint64_t, std::shared_ptr<StreamEntry>>;

// What a consumer took from a stream.
struct StreamTake {
  std::vector<StreamChunk> chunks;  // oldest first
  // The stream has ended and nothing of it is left; its entry has left the
  // registry.
  bool ended = false;
};

// The streams of one host, by id, with the budget they are charged to.
class StreamRegistry {
 public:
  explicit StreamRegistry(StreamLimits limits = {}, std::size_t chunk_cap = kStreamCap)
      : budget_(std::make_shared<StreamBudget>(limits)), chunk_cap_(chunk_cap) {}
  StreamRegistry(const StreamRegistry&) = delete;
  StreamRegistry& operator=(const StreamRegistry&) = delete;

  // Ids start at 1 and are never reused; the last value of the counter is
  // never handed out.
  std::uint64_t take_id();
  std::size_t chunk_cap() const { return chunk_cap_; }
  StreamBudget& budget() const { return *budget_; }
  std::shared_ptr<ConnBudget> open_connection(std::uint64_t conn_id) { return budget_->open(conn_id); }

  void insert(std::uint64_t id, std::shared_ptr<StreamEntry> entry);
  std::shared_ptr<StreamEntry> find(std::uint64_t id);
  std::size_t size();
  // Takes up to max_chunks of the stream's oldest chunks, which frees their
  // budget and credit; none when the id is not (or no longer) registered.
  std::optional<StreamTake> take(std::uint64_t id, std::size_t max_chunks);
  // The stream has ended: it leaves if its connection has closed.
  void leave_if_closed(std::uint64_t id);
  // The connection has closed: its ended streams leave, with what they hold.
  void leave_ended(std::uint64_t conn_id);
  // Every stream of the connection leaves, ended or not, with what it holds;
  // a reader still running is cut off and reads no more.
  void leave_all(std::uint64_t conn_id);

  template <class F>
  decltype(auto) with(F&& f) {
    return map_.with(std::forward<F>(f));
  }

  std::atomic<std::uint64_t> next_id{1};

 private:
  std::vector<std::uint64_t> ids_of(std::uint64_t conn_id);
  void remove(std::uint64_t id);

  Locked<StreamMap> map_;
  const std::shared_ptr<StreamBudget> budget_;
  const std::size_t chunk_cap_;
};

// Completes when the reader may read again: the credit window (if one is set)
// and the budgets have room, or the stream's connection has closed. False
// when cancelled meanwhile or once the stream has left the registry; the
// caller then gives up the reader's place (ConnBudget::unpark_reader).
asio::awaitable<bool> wait_stream_credit(SharedStreamBuffer buffer, std::shared_ptr<CreditNotifier> credit);

// Reads chunks of at most kMaxStreamChunk bytes into the buffer until the
// stream ends; a read error ends it the same way, unreported. A reader that
// is stopped ends where it stands: its stream is cut off, not ended. However
// it ends (an exception or a cancellation included), it gives up its place
// and the room it holds here, once: in the code after the catch, which runs
// only when the reader is resumed, never while a dropped host's runtime
// destroys it, when no notifier may be signalled.
template <stream::ChunkSource Source>
asio::awaitable<void> pump_stream(Source recv, SharedStreamBuffer buffer, std::shared_ptr<CreditNotifier> credit) {
  bool ended = false;
  std::exception_ptr failed;
  try {
    for (;;) {
      if (!co_await wait_stream_credit(buffer, credit)) break;
      auto chunk = co_await recv.read_chunk(kMaxStreamChunk);
      if (chunk && *chunk) {
        buffer->with([&](StreamBuffer& b) { b.push(std::move(**chunk)); });
        continue;
      }
      ended = !co_await aborted();
      break;
    }
  } catch (...) {
    failed = std::current_exception();
  }
  if (auto budget = buffer->with([](const StreamBuffer& b) { return b.budget; })) budget->unpark_reader(credit);
  if (failed) std::rethrow_exception(failed);
  if (ended) buffer->with([](StreamBuffer& b) { b.close(); });
}

// A registered stream's reader: pumps, then lets the stream leave when its
// connection is already gone. The receive half is released first.
template <stream::ChunkSource Source>
asio::awaitable<void> read_registered_stream(Source recv, std::shared_ptr<StreamRegistry> registry,
                                             std::uint64_t id, SharedStreamBuffer buffer,
                                             std::shared_ptr<CreditNotifier> credit) {
  co_await pump_stream(std::move(recv), std::move(buffer), std::move(credit));
  registry->leave_if_closed(id);
}

struct RegisteredStream {
  std::uint64_t id;
  asio::awaitable<void> reader;  // read_registered_stream, for the caller to run
};

// Gives the stream its id, buffer and registry entry, charged to its
// connection's budget; the caller runs its reader.
template <stream::ChunkSource Recv>
RegisteredStream register_stream(const std::shared_ptr<StreamRegistry>& registry,
                                 const std::shared_ptr<ConnBudget>& conn, const asio::any_io_executor& executor,
                                 std::string_view peer_hex, quic::SendStream send, Recv recv, bool locally_opened) {
  const std::uint64_t id = registry->take_id();
  auto buffer = std::make_shared<Locked<StreamBuffer>>(id, registry->chunk_cap(), conn);
  auto credit = std::make_shared<CreditNotifier>(executor);
  registry->insert(id, std::make_shared<StreamEntry>(StreamEntry{
                           std::string(peer_hex), conn->conn_id(), locally_opened,
                           std::make_shared<AsyncLock<quic::SendStream>>(executor, std::move(send)), buffer,
                           credit}));
  return {id, read_registered_stream(std::move(recv), registry, id, std::move(buffer), std::move(credit))};
}

}  // namespace vyr::nethost
