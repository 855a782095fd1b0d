// Peer streams whose sending side the test drives, read by the real readers
// on a runtime the test polls from its own thread.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "vyr/daemon/streams.h"

namespace vyr::testing {

// What the peer has sent and the reader not yet read. A read waits while
// there is nothing.
struct Feed {
  enum class Item { Full, Small, End, Fail };

  explicit Feed(const asio::any_io_executor& ex) : wake(ex) {}
  void give(Item item, int times = 1) {
    for (int i = 0; i < times; ++i) items.push_back(item);
    wake.notify();
  }

  std::deque<Item> items;
  Notifier wake;
  bool reading = false;             // a read is under way
  int reads = 0;                    // reads begun
  std::function<void()> on_read;    // called as each read begins
};

// The receive half over a feed: a full chunk is kMaxStreamChunk bytes, a
// small one a byte. A cancelled wait fails the read, as a stopped QUIC read
// does.
struct FedSource {
  std::shared_ptr<Feed> feed;

  asio::awaitable<quic::Result<std::optional<Bytes>>> read_chunk(std::size_t max) {
    Feed& f = *feed;
    ++f.reads;
    if (f.on_read) f.on_read();
    f.reading = true;
    try {
      while (f.items.empty()) {
        if (!co_await f.wake.wait()) {
          f.reading = false;
          co_return std::unexpected(quic::Error{"read stopped"});
        }
      }
    } catch (...) {
      f.reading = false;
      throw;
    }
    f.reading = false;
    const Feed::Item item = f.items.front();
    f.items.pop_front();
    switch (item) {
      case Feed::Item::Full:
        co_return std::optional<Bytes>(Bytes(max, 0xf0));
      case Feed::Item::Small:
        co_return std::optional<Bytes>(Bytes(1, 0x0f));
      case Feed::Item::End:
        co_return std::optional<Bytes>();
      case Feed::Item::Fail:
        break;
    }
    co_return std::unexpected(quic::Error{"connection lost"});
  }
};

// Registered streams over feeds, each with its reader running as a
// connection's session runs it, and a cancellation signal of its own.
class FedStreams {
 public:
  struct Reader {
    std::uint64_t id = 0;
    std::uint64_t conn_id = 0;
    std::shared_ptr<Feed> feed;
    std::shared_ptr<nethost::CreditNotifier> credit;
    asio::cancellation_signal cancel;
    bool done = false;
    std::exception_ptr error;  // how it ended, when by an exception
  };

  explicit FedStreams(nethost::StreamLimits limits, std::size_t chunk_cap = nethost::kStreamCap)
      : reg(std::make_shared<nethost::StreamRegistry>(limits, chunk_cap)) {}
  FedStreams(const FedStreams&) = delete;
  FedStreams& operator=(const FedStreams&) = delete;
  ~FedStreams() {
    // What still runs goes with the context: the notifiers' channels must
    // go before it, the readers' signals after it.
    for (auto& r : readers) {
      r.feed.reset();
      r.credit.reset();
    }
    reg.reset();
  }

  asio::any_io_executor executor() { return io.get_executor(); }

  // Registers a stream of the connection (its first reads queued on its
  // feed) and starts its reader.
  Reader& start(const std::shared_ptr<nethost::ConnBudget>& conn, std::vector<Feed::Item> items = {},
                std::size_t credit_window = 0) {
    Reader& r = readers.emplace_back();
    r.feed = std::make_shared<Feed>(executor());
    for (auto i : items) r.feed->give(i);
    auto s = nethost::register_stream(reg, conn, executor(), "aa", {}, FedSource{r.feed}, false);
    r.id = s.id;
    r.conn_id = conn->conn_id();
    auto entry = reg->find(s.id);
    r.credit = entry->credit;
    entry->buffer->with([&](nethost::StreamBuffer& b) { b.credit_window = credit_window; });
    asio::co_spawn(io, std::move(s.reader), asio::bind_cancellation_slot(r.cancel.slot(), [&r](std::exception_ptr e) {
                     r.done = true;
                     r.error = e;
                   }));
    return r;
  }

  // Runs what is ready until nothing is: every reader then waits or is done.
  void settle() {
    io.restart();
    io.poll();
  }
  // Runs at most one ready handler.
  void step() {
    io.restart();
    io.poll_one();
  }

  // The chunks the stream holds; none once it has left.
  std::size_t held(std::uint64_t id) {
    auto entry = reg->find(id);
    return entry ? entry->buffer->with([](nethost::StreamBuffer& b) { return b.chunks.size(); }) : 0;
  }

  std::deque<Reader> readers;  // stable: a reader's handler holds its entry
  asio::io_context io;
  std::shared_ptr<nethost::StreamRegistry> reg;
};

}  // namespace vyr::testing
