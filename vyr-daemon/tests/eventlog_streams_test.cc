#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "fed_streams.h"
#include "frame_sinks.h"
#include "vyr/daemon/eventlog.h"
#include "vyr/daemon/streams.h"
#include "vyr/testing/runtime.h"

namespace vyr {
namespace {

using nethost::ClientSink;
using nethost::EventLog;
using nethost::kChunkWorth;
using nethost::StreamBuffer;
using testing::eventually;
using testing::read_frames;
using testing::ScriptedWriter;

std::pair<std::shared_ptr<ClientSink>, ScriptedWriter*> scripted_sink() {
  auto w = std::make_unique<ScriptedWriter>();
  auto* raw = w.get();
  return {std::make_shared<ClientSink>(std::move(w)), raw};
}


TEST(EventLog, KeepsTheNewestAndCountsOn) {
  EventLog log;
  auto [sink, w] = scripted_sink();
  log.sink = sink;
  for (std::uint64_t i = 0; i < 4097; ++i) nethost::push_presence_event(log, "connected", i + 1, "ab");
  ASSERT_EQ(log.events.size(), 4096u);
  EXPECT_EQ(log.events.front().seq, 1u);
  EXPECT_EQ(log.events.back().seq, 4096u);
  EXPECT_EQ(log.events.back(), (msg::NetPresenceEvent{4096, "connected", 4097, "ab"}));
  nethost::push_presence_event(log, "disconnected", 1, "ab");
  EXPECT_EQ(log.events.back().seq, 4097u);

  // Every event reached the sink, dropped ones included, in order.
  auto frames = read_frames(w->data);
  ASSERT_EQ(frames.size(), 4098u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(frames[i]["kind"], "net-presence-event");
    ASSERT_EQ(frames[i]["payload"]["seq"], i);
  }
  EXPECT_EQ(frames.back()["payload"]["kind"], "disconnected");
}

TEST(EventLog, FailingSinkStaysInUse) {
  EventLog log;
  auto [sink, w] = scripted_sink();
  w->fail_flush = true;
  log.sink = sink;
  for (int i = 0; i < 3; ++i) nethost::push_presence_event(log, "connected", 1, "ab");
  EXPECT_EQ(w->flushes, 3);
  EXPECT_EQ(read_frames(w->data).size(), 3u);
  EXPECT_EQ(log.events.size(), 3u);
}

TEST(EventLogDeathTest, SequenceOverflowIsFatal) {
  EventLog log;
  log.next_seq = std::numeric_limits<std::uint64_t>::max();
  EXPECT_DEATH(nethost::push_presence_event(log, "connected", 1, "ab"), "overflow");
  StreamBuffer b(1, 4);
  b.next_seq = std::numeric_limits<std::uint64_t>::max();
  EXPECT_DEATH(b.push(Bytes{1}), "overflow");
}

TEST(StreamBuffer, DropsOldestWithoutCreditAndNothingWithIt) {
  auto [sink, w] = scripted_sink();
  StreamBuffer b(9, nethost::kStreamCap);
  b.sink = sink;
  for (std::uint32_t i = 0; i < 5000; ++i) {
    Bytes chunk;
    put_u32_be(chunk, i);
    b.push(chunk);
  }
  b.close();
  ASSERT_EQ(b.chunks.size(), 4096u);
  EXPECT_EQ(b.chunks.front().seq, 904u);
  EXPECT_EQ(get_u32_be(b.chunks.front().data.data()), 904u);
  EXPECT_EQ(b.chunks.back().seq, 4999u);
  EXPECT_EQ(b.next_seq, 5000u);
  EXPECT_TRUE(b.eof);
  auto frames = read_frames(w->data);
  ASSERT_EQ(frames.size(), 5001u);
  EXPECT_EQ(frames[904]["payload"],
            (json::Value{{"stream_id", 9}, {"seq", 904}, {"data_b64", "AAADiA=="}}));
  EXPECT_EQ(frames.back(), json::parse_strict(R"({"protocol_version":1,"kind":"net-stream-eof",)"
                                              R"("payload":{"stream_id":9,"next_seq":5000}})"));

  StreamBuffer held(2, 4);
  held.credit_window = 3;
  for (int i = 0; i < 10; ++i) held.push(Bytes{1});
  EXPECT_EQ(held.chunks.size(), 10u);
  EXPECT_EQ(held.chunks.front().seq, 0u);
}

// Yields `chunks` chunks of `size` bytes (each filled with its number), then
// ends or fails.
struct FakeSource {
  std::shared_ptr<std::atomic<int>> reads;
  int chunks;
  bool fail_at_end;
  std::size_t size = 1;

  asio::awaitable<quic::Result<std::optional<Bytes>>> read_chunk(std::size_t max) {
    EXPECT_EQ(max, 65536u);
    const int n = reads->fetch_add(1);
    if (n < chunks) co_return std::optional<Bytes>(Bytes(size, static_cast<std::uint8_t>(n)));
    if (fail_at_end) co_return std::unexpected(quic::Error{"connection lost"});
    co_return std::optional<Bytes>();
  }
};

// A runtime driven from the test thread. The fake sources never suspend, so
// once settle() returns every reader is parked or done.
struct ManualRuntime {
  asio::io_context io;
  void settle() {
    io.restart();
    io.poll();
  }
};

struct PumpRun {
  testing::TestRuntime rt{1};
  std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);
  nethost::SharedStreamBuffer buffer = std::make_shared<Locked<StreamBuffer>>(5, nethost::kStreamCap);
  std::shared_ptr<nethost::CreditNotifier> credit =
      std::make_shared<nethost::CreditNotifier>(rt.executor());
  std::shared_ptr<ClientSink> sink;
  ScriptedWriter* writer;

  PumpRun() { std::tie(sink, writer) = scripted_sink(); buffer->with([&](StreamBuffer& b) { b.sink = sink; }); }
  void start(int chunks, bool fail_at_end) {
    asio::co_spawn(rt.executor(), nethost::pump_stream(FakeSource{reads, chunks, fail_at_end}, buffer, credit),
                   asio::detached);
  }
  ::testing::AssertionResult ended() {
    return eventually("the stream's end", [&] { return buffer->with([](StreamBuffer& b) { return b.eof; }); });
  }
};

TEST(PumpStream, EndAndReadErrorCloseTheStreamAlike) {
  struct Case {
    int chunks;
    bool fail;
  } cases[] = {{0, false}, {3, true}, {3, false}};
  for (const auto& c : cases) {
    PumpRun run;
    run.start(c.chunks, c.fail);
    ASSERT_TRUE(run.ended());
    run.buffer->with([&](StreamBuffer& b) {
      EXPECT_EQ(b.next_seq, static_cast<std::uint64_t>(c.chunks));
      EXPECT_EQ(b.chunks.size(), static_cast<std::size_t>(c.chunks));
    });
    auto frames = read_frames(run.writer->data);
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(c.chunks) + 1);
    EXPECT_EQ(frames.back()["kind"], "net-stream-eof");
    EXPECT_EQ(frames.back()["payload"]["next_seq"], c.chunks);
    EXPECT_EQ(run.reads->load(), c.chunks + 1);
  }
}

TEST(PumpStream, CreditWindowPausesTheReaderUntilNotified) {
  ManualRuntime rt;
  auto reads = std::make_shared<std::atomic<int>>(0);
  auto buffer = std::make_shared<Locked<StreamBuffer>>(5, nethost::kStreamCap);
  auto credit = std::make_shared<nethost::CreditNotifier>(rt.io.get_executor());
  buffer->with([](StreamBuffer& b) { b.credit_window = 2; });
  asio::co_spawn(rt.io, nethost::pump_stream(FakeSource{reads, 10, false}, buffer, credit), asio::detached);
  auto queued = [&] { return buffer->with([](StreamBuffer& b) { return b.chunks.size(); }); };
  rt.settle();
  EXPECT_EQ(queued(), 2u);
  EXPECT_EQ(reads->load(), 2);

  // A notification without room only wakes the reader to wait again.
  credit->notify();
  rt.settle();
  EXPECT_EQ(reads->load(), 2);

  buffer->with([](StreamBuffer& b) { b.take(1); });
  rt.settle();
  EXPECT_EQ(reads->load(), 2) << "the reader must wait for the notifier";
  credit->notify();
  rt.settle();
  EXPECT_EQ(reads->load(), 3);
  EXPECT_EQ(queued(), 2u);

  buffer->with([](StreamBuffer& b) { b.credit_window = 0; });
  credit->notify();
  rt.settle();
  buffer->with([](StreamBuffer& b) {
    EXPECT_TRUE(b.eof);
    EXPECT_EQ(b.next_seq, 10u);
    EXPECT_EQ(b.chunks.front().seq, 1u);  // nothing dropped below the cap
  });
}

FakeSource chunks_of(std::size_t size, int count) {
  return FakeSource{std::make_shared<std::atomic<int>>(0), count, false, size};
}

// Registers the stream and runs its reader, as a connection's session does.
std::uint64_t start_stream(const std::shared_ptr<nethost::StreamRegistry>& reg,
                           const std::shared_ptr<nethost::ConnBudget>& conn, const asio::any_io_executor& ex,
                           std::string_view peer_hex, FakeSource source) {
  auto s = nethost::register_stream(reg, conn, ex, peer_hex, {}, std::move(source), false);
  asio::co_spawn(ex, std::move(s.reader), asio::detached);
  return s.id;
}

std::vector<std::uint64_t> seqs(nethost::StreamRegistry& reg, std::uint64_t id) {
  return reg.find(id)->buffer->with([](StreamBuffer& b) {
    std::vector<std::uint64_t> out;
    for (const auto& c : b.chunks) out.push_back(c.seq);
    return out;
  });
}

TEST(StreamRegistry, IdsCountAcrossConnections) {
  testing::TestRuntime rt{1};
  auto reg = std::make_shared<nethost::StreamRegistry>();
  auto c1 = reg->open_connection(1);
  auto c2 = reg->open_connection(2);
  const auto ex = rt.executor();
  EXPECT_EQ(start_stream(reg, c1, ex, "aa", chunks_of(1, 1)), 1u);
  EXPECT_EQ(start_stream(reg, c2, ex, "bb", chunks_of(1, 1)), 2u);
  EXPECT_EQ(start_stream(reg, c1, ex, "aa", chunks_of(1, 1)), 3u);
  reg->with([](nethost::StreamMap& m) {
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m.at(2)->peer_hex, "bb");
    EXPECT_EQ(m.at(2)->conn_id, 2u);
    EXPECT_FALSE(m.at(2)->locally_opened);
    EXPECT_TRUE(m.at(2)->send->try_lock().has_value());
  });
  // Each reader runs on its own: every buffer ends with its one chunk.
  ASSERT_TRUE(eventually([&] {
    return reg->with([](nethost::StreamMap& m) {
      for (auto& [id, e] : m)
        if (!e->buffer->with([](StreamBuffer& b) { return b.eof && b.next_seq == 1; })) return false;
      return true;
    });
  }));
  EXPECT_EQ(reg->find(3)->buffer->with([](StreamBuffer& b) { return b.stream_id; }), 3u);
  EXPECT_EQ(c1->entries(), 2u);
}

TEST(StreamRegistryDeathTest, StreamIdOverflowIsFatal) {
  ManualRuntime rt;
  auto reg = std::make_shared<nethost::StreamRegistry>();
  auto conn = reg->open_connection(1);
  reg->next_id = std::numeric_limits<std::uint64_t>::max();
  EXPECT_DEATH(nethost::register_stream(reg, conn, rt.io.get_executor(), "aa", {}, chunks_of(1, 0), false),
               "stream id counter overflow");
}

// Chunks of 1000 bytes; a connection may hold 3 of them, the host 5.
constexpr std::size_t kChunk = 1000;
constexpr std::size_t kCost = kChunk + nethost::kChunkOverhead;

TEST(StreamBudget, ReadersStopAtEitherBudgetAndGoOnWhenChunksAreTaken) {
  ManualRuntime rt;
  auto reg = std::make_shared<nethost::StreamRegistry>(nethost::StreamLimits{3 * kCost, 5 * kCost, 8, 0});
  auto c1 = reg->open_connection(1);
  auto c2 = reg->open_connection(2);
  const auto ex = rt.io.get_executor();
  const auto a = start_stream(reg, c1, ex, "aa", chunks_of(kChunk, 100));
  const auto b = start_stream(reg, c1, ex, "aa", chunks_of(kChunk, 100));
  const auto c = start_stream(reg, c2, ex, "bb", chunks_of(kChunk, 100));
  rt.settle();
  auto& budget = reg->budget();
  auto held = [&](std::uint64_t id) { return seqs(*reg, id).size(); };
  // Connection 1 filled its own budget; connection 2 then filled the host's.
  EXPECT_EQ(c1->bytes(), 3 * kCost);
  EXPECT_EQ(held(a) + held(b), 3u);
  EXPECT_EQ(held(c), 2u);
  EXPECT_EQ(budget.bytes(), 5 * kCost);
  EXPECT_EQ(budget.parked(), std::make_pair(std::size_t{3}, std::size_t{0}));

  // Room on the host lets only the connection with room of its own read.
  ASSERT_EQ(reg->take(c, 1)->chunks.size(), 1u);
  rt.settle();
  EXPECT_EQ(held(c), 2u);
  EXPECT_EQ(held(a) + held(b), 3u);
  EXPECT_EQ(budget.bytes(), 5 * kCost);

  // Draining connection 1 lets its readers go on, up to the budgets again.
  auto took = reg->take(a, SIZE_MAX);
  ASSERT_TRUE(took && !took->ended);
  const std::size_t taken = took->chunks.size();
  ASSERT_GT(taken, 0u);
  EXPECT_EQ(took->chunks.front().seq, 0u);
  reg->take(b, SIZE_MAX);
  rt.settle();
  EXPECT_GT(c1->bytes(), 0u);
  EXPECT_LE(c1->bytes(), 3 * kCost);
  EXPECT_EQ(budget.bytes(), 5 * kCost);
  EXPECT_EQ(budget.parked().first, 3u);
  // What a reader buffers continues where the taken chunks ended: nothing
  // was dropped for the budget.
  auto rest = seqs(*reg, a);
  if (!rest.empty()) {
    EXPECT_EQ(rest.front(), taken);
  }

  // A closed connection's readers read their streams to the end, which
  // then leave with what they hold; its budget goes to the other one.
  c1->close();
  rt.settle();
  EXPECT_EQ(reg->size(), 1u);
  EXPECT_EQ(c1->bytes(), 0u);
  EXPECT_EQ(c1->entries(), 0u);
  EXPECT_EQ(seqs(*reg, c), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(budget.bytes(), 3 * kCost);
}

TEST(StreamBudget, ChunkCapStillDropsTheOldestAndATakenEndLeaves) {
  ManualRuntime rt;
  auto reg = std::make_shared<nethost::StreamRegistry>();
  auto conn = reg->open_connection(1);
  const auto id = start_stream(reg, conn, rt.io.get_executor(), "aa", chunks_of(1, 5000));
  rt.settle();
  auto s = seqs(*reg, id);
  ASSERT_EQ(s.size(), 4096u);
  EXPECT_EQ(s.front(), 904u);
  EXPECT_EQ(reg->budget().bytes(), 4096 * (1 + nethost::kChunkOverhead));

  // An open connection keeps an ended stream until its chunks are taken.
  auto part = reg->take(id, 4000);
  ASSERT_TRUE(part && !part->ended);
  EXPECT_EQ(part->chunks.back().seq, 4903u);
  EXPECT_EQ(conn->entries(), 1u);
  auto last = reg->take(id, SIZE_MAX);
  ASSERT_TRUE(last && last->ended);
  EXPECT_EQ(last->chunks.size(), 96u);
  EXPECT_FALSE(reg->take(id, SIZE_MAX).has_value());
  EXPECT_EQ(conn->entries(), 0u);
  EXPECT_EQ(reg->budget().bytes(), 0u);
}


// Readers parked for the host's room get it one chunk at a time, the
// longest-waiting first, and a reader that comes later does not pass them.
TEST(StreamBudget, FreedRoomGoesToParkedReadersInTurn) {
  ManualRuntime rt;
  constexpr std::size_t kBig = nethost::kMaxStreamChunk;
  constexpr std::size_t kBigCost = kBig + nethost::kChunkOverhead;
  auto reg = std::make_shared<nethost::StreamRegistry>(nethost::StreamLimits{SIZE_MAX, 4 * kBigCost, 8, 0});
  const auto ex = rt.io.get_executor();
  std::vector<std::shared_ptr<nethost::ConnBudget>> conns;
  for (std::uint64_t i = 1; i <= 4; ++i) conns.push_back(reg->open_connection(i));
  const auto full = start_stream(reg, conns[0], ex, "aa", chunks_of(kBig, 100));
  rt.settle();
  ASSERT_EQ(reg->budget().bytes(), 4 * kBigCost);
  std::vector<std::uint64_t> waiting;
  for (std::size_t i = 1; i <= 3; ++i) {
    waiting.push_back(start_stream(reg, conns[i], ex, "bb", chunks_of(kBig, 100)));
    rt.settle();
  }
  auto held = [&] {
    std::vector<std::size_t> n;
    for (auto id : waiting) n.push_back(seqs(*reg, id).size());
    return n;
  };
  EXPECT_EQ(reg->budget().parked().first, 4u);

  // The first reader to park was the one that filled the host.
  ASSERT_EQ(reg->take(full, 1)->chunks.size(), 1u);
  rt.settle();
  EXPECT_EQ(held(), (std::vector<std::size_t>{0, 0, 0}));
  EXPECT_EQ(seqs(*reg, full).size(), 4u);

  ASSERT_EQ(reg->take(full, 1)->chunks.size(), 1u);
  rt.settle();
  EXPECT_EQ(held(), (std::vector<std::size_t>{1, 0, 0}));

  // A newcomer queues behind the readers already waiting.
  conns.push_back(reg->open_connection(5));
  waiting.push_back(start_stream(reg, conns.back(), ex, "cc", chunks_of(kBig, 100)));
  rt.settle();
  EXPECT_EQ(held(), (std::vector<std::size_t>{1, 0, 0, 0}));

  ASSERT_EQ(reg->take(full, 2)->chunks.size(), 2u);
  rt.settle();
  EXPECT_EQ(held(), (std::vector<std::size_t>{1, 1, 1, 0}));
  EXPECT_EQ(reg->budget().bytes(), 4 * kBigCost);
  EXPECT_EQ(reg->budget().parked().first, 5u);
}

using Item = testing::Feed::Item;

// Room handed to a reader stays spoken for while its read waits for data:
// nobody else is told of it until the read lands (what a small chunk left
// goes on) or ends (all of it goes on), and then the next in line is served
// with no further event. For the host's room and for a connection's reserve.
TEST(StreamBudget, RoomHandedToAReaderStaysItsUntilItsReadLandsOrEnds) {
  struct Case {
    const char* name;
    nethost::StreamLimits limits;
    std::size_t first_chunks;  // what the first stream reads before it must wait
    bool one_connection;
  } cases[] = {
      {"the host's room", {SIZE_MAX, 3 * kChunkWorth, 8, 0}, 3, false},
      {"a connection's reserve", {kChunkWorth, 3 * kChunkWorth, 8, kChunkWorth}, 1, true},
  };
  const struct {
    Item item;
    std::size_t next_holds;
  } endings[] = {{Item::Full, 0}, {Item::Small, 1}, {Item::End, 1}};
  for (const auto& c : cases) {
    for (const auto& e : endings) {
      SCOPED_TRACE(std::string(c.name) + ", the read gives item " + std::to_string(static_cast<int>(e.item)));
      testing::FedStreams s(c.limits);
      std::vector<std::shared_ptr<nethost::ConnBudget>> conns;
      for (std::uint64_t i = 1; i <= 3; ++i) conns.push_back(s.reg->open_connection(i));
      auto conn = [&](std::size_t i) { return conns[c.one_connection ? 0 : i]; };
      auto& first = s.start(conn(0), std::vector<Item>(c.first_chunks, Item::Full));
      s.settle();
      ASSERT_EQ(s.held(first.id), c.first_chunks);
      auto& next = s.start(conn(1), {Item::Full});
      s.settle();
      ASSERT_EQ(s.reg->budget().parked().first, 2u);

      // The first in line is handed the chunk's worth taken; its read waits.
      ASSERT_EQ(s.reg->take(first.id, 1)->chunks.size(), 1u);
      s.settle();
      ASSERT_TRUE(first.feed->reading);
      // Another reader stopping is no reason to hand that room out again.
      auto& late = s.start(conn(2), {Item::Full});
      s.settle();
      EXPECT_EQ(s.held(next.id), 0u);
      EXPECT_EQ(s.reg->budget().parked().first, 2u);

      first.feed->give(e.item);
      s.settle();
      EXPECT_EQ(s.held(next.id), e.next_holds);
      EXPECT_EQ(s.held(late.id), 0u);
    }
  }
}

// Room granted to a reader that then does not use it goes to the next
// reader in line at once: when the granted reader's connection closes before
// it resumes (it then reads to its end without a grant), when its read leaves
// it out of credit, and when the reader is cancelled, whether while it waits
// its turn, once it was handed room, or once it was woken without any.
TEST(StreamBudget, RoomAReaderDoesNotUseGoesToTheNextInLine) {
  enum class How { Close, CreditRunsOut, CancelWaiting, CancelGranted, CancelWoken };
  for (How how : {How::Close, How::CreditRunsOut, How::CancelWaiting, How::CancelGranted, How::CancelWoken}) {
    const char* const names[] = {"the connection closes", "its credit runs out", "cancelled while it waits",
                                 "cancelled once handed room", "cancelled once woken without room"};
    SCOPED_TRACE(names[static_cast<int>(how)]);
    testing::FedStreams s(nethost::StreamLimits{SIZE_MAX, 2 * kChunkWorth, 8, 0});
    auto z = s.reg->open_connection(1);
    auto x = s.reg->open_connection(2);
    auto y = s.reg->open_connection(3);
    z->charge(2 * kChunkWorth);  // unread chunks of z's fill the host
    const bool credit = how == How::CreditRunsOut;  // a small chunk fills its window
    auto& rx = s.start(x, credit ? std::vector{Item::Small} : std::vector{Item::Full, Item::End}, credit ? 1 : 0);
    s.settle();
    auto& ry = s.start(y, {Item::Full, Item::Full});
    s.settle();
    ASSERT_EQ(s.reg->budget().parked().first, 2u);

    constexpr auto kStop = asio::cancellation_type::terminal;
    switch (how) {
      case How::Close:  // the room goes to x's reader, first in line
        z->release(kChunkWorth);
        x->close();
        break;
      case How::CreditRunsOut:
        z->release(kChunkWorth);
        break;
      case How::CancelWaiting:
        rx.cancel.emit(kStop);
        z->release(kChunkWorth);
        break;
      case How::CancelGranted:
        z->release(kChunkWorth);
        rx.cancel.emit(kStop);
        break;
      case How::CancelWoken:  // as a take of its stream would wake it
        rx.credit->notify();
        rx.cancel.emit(kStop);
        s.settle();
        EXPECT_EQ(s.reg->budget().parked().first, 1u) << "the cancelled reader kept its place";
        z->release(kChunkWorth);
        break;
    }
    s.settle();
    if (how == How::Close) {
      EXPECT_EQ(s.reg->find(rx.id), nullptr) << "x's stream read to its end and left";
    } else if (credit) {
      EXPECT_EQ(s.held(rx.id), 1u);
    } else {
      EXPECT_TRUE(rx.done);
      EXPECT_EQ(s.held(rx.id), 0u);
    }
    EXPECT_EQ(s.held(ry.id), 1u) << "y's reader was not handed the room";
    EXPECT_EQ(s.reg->budget().bytes(), 2 * kChunkWorth + (credit ? 1 + nethost::kChunkOverhead : 0));
    EXPECT_EQ(s.reg->budget().parked().first, 1u);  // y's reader, in line again
  }
}

// A stream that leaves while its reader waits cuts the reader off first: the
// reader is not handed the room the stream's chunks leave and reads nothing
// more (a read already under way lands nowhere), and that room goes to the
// next in line.
TEST(StreamBudget, AStreamThatLeavesCutsItsReaderOffFirst) {
  for (bool reading : {false, true}) {
    SCOPED_TRACE(reading ? "its read under way" : "waiting its turn");
    testing::FedStreams s(nethost::StreamLimits{SIZE_MAX, 2 * kChunkWorth, 8, 0});
    auto x = s.reg->open_connection(1);
    auto y = s.reg->open_connection(2);
    // x's stream fills the host and waits first in line, one chunk unread
    // unless its read is to wait for data.
    auto& rx = s.start(x, std::vector<Item>(reading ? 2 : 3, Item::Full));
    s.settle();
    auto& ry = s.start(y, std::vector<Item>(3, Item::Full));
    s.settle();
    ASSERT_EQ(s.reg->budget().parked().first, 2u);
    if (reading) {
      ASSERT_EQ(s.reg->take(rx.id, 1)->chunks.size(), 1u);
      s.settle();
      ASSERT_TRUE(rx.feed->reading);
    }

    s.reg->leave_all(x->conn_id());
    if (reading) rx.feed->give(Item::Full);
    s.settle();
    EXPECT_TRUE(rx.done && !rx.error);
    EXPECT_EQ(rx.feed->items.size(), reading ? 0u : 1u);
    EXPECT_EQ(x->bytes(), 0u);
    EXPECT_EQ(x->entries(), 0u);
    EXPECT_EQ(s.held(ry.id), 2u);
    EXPECT_EQ(s.reg->budget().bytes(), 2 * kChunkWorth);
    EXPECT_EQ(s.reg->budget().parked().first, 1u);
  }
}

// A connection holding less than its reserve reads whatever the others hold;
// what lies beyond the reserves stays within the host's budget.
TEST(StreamBudget, AConnectionBelowItsReserveReadsWhileOthersFillTheHost) {
  ManualRuntime rt;
  auto reg =
      std::make_shared<nethost::StreamRegistry>(nethost::StreamLimits{8 * kCost, 4 * kCost, 8, 2 * kCost});
  const auto ex = rt.io.get_executor();
  auto c1 = reg->open_connection(1);
  auto c2 = reg->open_connection(2);
  auto c3 = reg->open_connection(3);
  start_stream(reg, c1, ex, "aa", chunks_of(kChunk, 100));
  start_stream(reg, c2, ex, "aa", chunks_of(kChunk, 100));
  rt.settle();
  // Each holds its reserve; the host's budget covers what lies beyond.
  EXPECT_EQ(c1->bytes() + c2->bytes(), 4 * kCost + 4 * kCost);
  const auto late = start_stream(reg, c3, ex, "bb", chunks_of(kChunk, 100));
  rt.settle();
  EXPECT_EQ(seqs(*reg, late).size(), 2u);
  EXPECT_EQ(reg->budget().bytes(), 3 * 2 * kCost + 4 * kCost);

  // Chunks taken from within a reserve free nothing of the host's budget:
  // the others keep waiting, and the reserve is the taker's again.
  reg->take(late, SIZE_MAX);
  rt.settle();
  EXPECT_EQ(seqs(*reg, late).size(), 2u);
  EXPECT_EQ(reg->budget().bytes(), 3 * 2 * kCost + 4 * kCost);
}
}  // namespace
}  // namespace vyr
