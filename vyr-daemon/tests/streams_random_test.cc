// The stream budget under random sequences of reads, takes, cancels,
// leaves and closes on small hosts, checked against the promises of
// streams.h after every event.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <asio/error.hpp>

#include "fed_streams.h"
#include "vyr/daemon/streams.h"

namespace vyr::nethost {

// The budgets' state as it is, read under the host budget's lock.
struct StreamBudgetProbe {
  struct Place {
    const Notifier* wake;  // null once its reader's notifier has gone
    std::uint64_t seq;
    bool granted;
    bool from_pool;
    bool reading;
  };
  struct Conn {
    std::uint64_t id;
    std::size_t bytes;
    bool closed;
    std::vector<Place> places;  // those waiting, in line, then those granted
    std::size_t keyed;          // entries of its map of places
  };
  struct Host {
    std::size_t bytes, pool, pool_granted, waiting;
    std::uint64_t next_seq;
    std::vector<Conn> conns;
  };

  static Host look(const StreamBudget& h) {
    std::lock_guard lock(h.mu_);
    Host out{h.bytes_, h.pool_, h.pool_granted_, h.waiting_, h.next_seq_, {}};
    for (const ConnBudget* c : h.conns_) {
      Conn v{c->conn_id_, c->bytes_, c->closed_, {}, c->parks_.size()};
      for (const auto* list : {&c->waiting_, &c->granted_}) {
        for (const auto& p : *list) v.places.push_back({p.wake.lock().get(), p.seq, p.granted, p.from_pool, p.reading});
      }
      out.conns.push_back(std::move(v));
    }
    return out;
  }
};

namespace {

using testing::FedStreams;
using Item = testing::Feed::Item;
using Probe = StreamBudgetProbe;


std::size_t cost(const StreamChunk& c) { return c.data.size() + kChunkOverhead; }

// One seeded run: a small host, a few connections, streams opened on them
// over time, and random operations, each followed by some or all of what it
// made ready. Every promise is checked after each operation and each
// handler that runs; those about waiting once nothing can run.
class RandomRun {
 public:
  explicit RandomRun(std::uint64_t seed) : rng_(seed) {
    limits_.host_bytes = between(2, 6) * kChunkWorth;
    limits_.connection_reserve = between(0, 1) * kChunkWorth;
    limits_.connection_bytes = coin(4) ? SIZE_MAX : between(1, 4) * kChunkWorth;
    limits_.connection_streams = 8;
    const std::size_t cap = coin(3) ? 2 : kStreamCap;
    s_ = std::make_unique<FedStreams>(limits_, cap);
    note("limits: connection " + worth(limits_.connection_bytes) + ", host " + worth(limits_.host_bytes) +
         ", reserve " + worth(limits_.connection_reserve) + ", chunk cap " + std::to_string(cap));
    for (std::size_t n = between(2, 5); n > 0; --n) open_connection();
    before_ = look();
  }

  // One operation and what runs after it; false once a promise is broken.
  bool step() {
    operate();
    event();
    const bool quiet = advance(coin(2) ? SIZE_MAX : between(0, 2));
    if (quiet && !failure_) check_waiting();
    return !failure_;
  }

  std::string report() const {
    std::string out = *failure_ + "\noperations:\n";
    for (const auto& line : log_) out += "  " + line + "\n";
    out += "then:\n";
    for (const auto& c : before_.host.conns) {
      out += "  c" + std::to_string(c.id) + (c.closed ? " (closed)" : "") + ": " + std::to_string(c.bytes) +
             " bytes, in line:";
      for (const auto& p : c.places) {
        const auto* r = reader_of(p.wake);
        out += " " + (r ? name(*r) : std::string("?")) + "#" + std::to_string(p.seq) +
               (p.granted ? (p.from_pool ? " granted (host)" : " granted (reserve)") : "") +
               (p.reading ? " reading" : "");
      }
      out += "\n";
    }
    return out;
  }

 private:
  struct Conn {
    std::uint64_t id;
    std::shared_ptr<ConnBudget> budget;  // none once the session went
    bool closed = false;
    std::size_t max_streams;  // at once
  };
  // The registry and the budget as one event left them.
  struct State {
    Probe::Host host;
    std::map<std::uint64_t, std::size_t> charged;  // by connection
    std::map<std::uint64_t, std::size_t> streams;  // registered, by connection
  };

  std::size_t between(std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_);
  }
  bool coin(std::size_t one_in) { return between(1, one_in) == 1; }
  static std::string worth(std::size_t n) {
    return n == SIZE_MAX ? "none" : std::to_string(n / kChunkWorth) + (n % kChunkWorth ? "+" : "");
  }
  void note(std::string line) { log_.push_back(std::move(line)); }
  void fail(const std::string& why) {
    if (!failure_) failure_ = why;
  }
  std::string name(const FedStreams::Reader& r) const {
    return "r" + std::to_string(r.id) + "@c" + std::to_string(r.conn_id);
  }

  void open_connection() {
    Conn c{next_conn_++, nullptr, false, between(1, 6)};
    c.budget = s_->reg->open_connection(c.id);
    note("open c" + std::to_string(c.id));
    conns_.push_back(std::move(c));
  }

  std::size_t streams_of(std::uint64_t conn_id) {
    return s_->reg->with([&](StreamMap& m) {
      std::size_t n = 0;
      for (const auto& [id, e] : m) n += e->conn_id == conn_id ? 1 : 0;
      return n;
    });
  }

  Item random_item() {
    const std::size_t n = between(1, 100);
    return n <= 60 ? Item::Full : n <= 88 ? Item::Small : n <= 96 ? Item::End : Item::Fail;
  }

  FedStreams::Reader* live_reader() {
    std::vector<FedStreams::Reader*> live;
    for (auto& r : s_->readers)
      if (!r.done) live.push_back(&r);
    return live.empty() ? nullptr : live[between(0, live.size() - 1)];
  }
  Conn* some_conn(bool open_only) {
    std::vector<Conn*> out;
    for (auto& c : conns_)
      if (c.budget && !(open_only && c.closed)) out.push_back(&c);
    return out.empty() ? nullptr : out[between(0, out.size() - 1)];
  }

  void operate() {
    const std::size_t op = between(1, 100);
    if (op <= 40) {
      if (auto* r = live_reader()) {
        std::string line = "feed " + name(*r) + ":";
        for (std::size_t n = between(1, 3); n > 0; --n) {
          const Item item = random_item();
          line += item == Item::Full ? " full" : item == Item::Small ? " small" : item == Item::End ? " end" : " fail";
          r->feed->give(item);
        }
        note(line);
        return;
      }
    } else if (op <= 60) {
      const auto ids = s_->reg->with([](StreamMap& m) {
        std::vector<std::uint64_t> out;
        for (const auto& [id, e] : m) out.push_back(id);
        return out;
      });
      if (!ids.empty()) {
        const std::uint64_t id = ids[between(0, ids.size() - 1)];
        const std::size_t n = between(1, 3);
        auto took = s_->reg->take(id, n);
        note("take " + std::to_string(n) + " of s" + std::to_string(id) + ": " +
             std::to_string(took ? took->chunks.size() : 0) + (took && took->ended ? ", ended" : ""));
        return;
      }
    } else if (op <= 80) {
      if (auto* r = live_reader()) {
        if (op <= 66) {
          note("cancel " + name(*r));
          r->cancel.emit(asio::cancellation_type::terminal);
        } else {
          note("wake " + name(*r));  // as a take of its stream does
          r->credit->notify();
        }
        return;
      }
    } else if (op <= 90) {
      if (auto* c = some_conn(true); c && streams_of(c->id) < c->max_streams) {
        std::vector<Item> items;
        for (std::size_t n = between(0, 2); n > 0; --n) items.push_back(random_item());
        const std::size_t window = coin(4) ? between(1, 2) : 0;
        auto& r = s_->start(c->budget, items, window);
        r.feed->on_read = [this, &r] { read_begins(r); };
        note("start " + name(r) + " with " + std::to_string(items.size()) + " items, window " +
             std::to_string(window));
        return;
      }
    } else if (auto* c = some_conn(false)) {
      if (op <= 94) {
        note("leave all of c" + std::to_string(c->id));
        s_->reg->leave_all(c->id);
      } else if (op <= 97 && !c->closed) {
        // As the stream-accept loop ends at a close.
        note("close c" + std::to_string(c->id));
        c->budget->close();
        c->closed = true;
        s_->reg->leave_ended(c->id);
      } else {
        // As a session goes.
        note("drop c" + std::to_string(c->id));
        c->budget->close();
        s_->reg->leave_all(c->id);
        c->budget.reset();
        open_connection();
      }
      return;
    }
    note("poll");
  }

  // Runs up to n ready handlers, checking after each; true once nothing was
  // left to run.
  bool advance(std::size_t n) {
    for (; n > 0 && !failure_; --n) {
      s_->io.restart();
      if (s_->io.poll_one() == 0) return true;
      event();
    }
    return false;
  }

  State look() {
    State s{Probe::look(s_->reg->budget()), {}, {}};
    s_->reg->with([&](StreamMap& m) {
      for (const auto& [id, e] : m) {
        e->buffer->with([&](StreamBuffer& b) {
          std::size_t sum = 0;
          for (const auto& c : b.chunks) sum += cost(c);
          if (sum != b.charged) fail("s" + std::to_string(id) + " is charged for other than what it holds");
          if (b.left) fail("s" + std::to_string(id) + " is registered but has left");
          s.charged[e->conn_id] += b.charged;
        });
        ++s.streams[e->conn_id];
      }
    });
    return s;
  }

  const Probe::Conn* conn_of(const State& s, std::uint64_t id) const {
    for (const auto& c : s.host.conns)
      if (c.id == id) return &c;
    return nullptr;
  }
  static std::size_t held(const Probe::Conn& c) {
    std::size_t grants = 0;
    for (const auto& p : c.places) grants += p.granted ? 1 : 0;
    return c.bytes + grants * kChunkWorth;
  }
  std::size_t beyond_reserve(std::size_t n) const {
    return n > limits_.connection_reserve ? n - limits_.connection_reserve : 0;
  }
  // What the host counts against its budget: what connections hold beyond
  // their reserves (or only the open ones) and the room granted from it.
  std::size_t pool(const State& s, bool open_only = false) const {
    std::size_t n = 0;
    for (const auto& c : s.host.conns) {
      if (open_only && c.closed) continue;
      n += beyond_reserve(c.bytes);
      for (const auto& p : c.places) n += p.granted && p.from_pool ? kChunkWorth : 0;
    }
    return n;
  }
  static const Probe::Place* first_waiting(const Probe::Conn& c) {
    return !c.places.empty() && !c.places.front().granted ? &c.places.front() : nullptr;
  }
  // A connection whose first waiting reader waits only for the host's room.
  bool waits_for_host(const Probe::Conn& c) const {
    const std::size_t h = held(c);
    return !c.closed && first_waiting(c) && h >= limits_.connection_reserve && h < limits_.connection_bytes;
  }
  const FedStreams::Reader* reader_of(const Notifier* wake) const {
    for (const auto& r : s_->readers)
      if (r.credit.get() == wake) return &r;
    return nullptr;
  }

  // After every event: the charges, the counts, the bounds, and that room
  // went out in the order readers stopped.
  void event() {
    State now = look();
    const auto& h = now.host;
    std::size_t bytes = 0, pool_all = 0, granted_pool = 0, waiting = 0, open_streams = 0;
    for (const auto& c : h.conns) {
      bytes += c.bytes;
      pool_all += beyond_reserve(c.bytes);
      if (c.bytes != now.charged[c.id]) {
        fail("c" + std::to_string(c.id) + " is charged " + std::to_string(c.bytes) + " but its streams hold " +
             std::to_string(now.charged[c.id]));
      }
      if (c.keyed != c.places.size()) fail("c" + std::to_string(c.id) + "'s places and their keys differ");
      if (c.closed && !c.places.empty()) fail("closed c" + std::to_string(c.id) + " keeps places in line");
      for (const auto& p : c.places) {
        waiting += p.granted ? 0 : 1;
        granted_pool += p.granted && p.from_pool ? 1 : 0;
      }
      if (c.closed) continue;
      open_streams += now.streams[c.id];
      // A budget is passed by at most one chunk per stream.
      if (limits_.connection_bytes != SIZE_MAX &&
          held(c) >= limits_.connection_bytes + kChunkWorth * std::max<std::size_t>(now.streams[c.id], 1)) {
        fail("c" + std::to_string(c.id) + " holds " + std::to_string(held(c)) + " beyond its bound");
      }
    }
    if (h.bytes != bytes || h.pool != pool_all || h.pool_granted != granted_pool || h.waiting != waiting) {
      fail("the host's counts differ from its connections'");
    }
    if (pool(now, true) >= limits_.host_bytes + kChunkWorth * std::max<std::size_t>(open_streams, 1)) {
      fail("the host holds " + std::to_string(pool(now, true)) + " beyond its budget");
    }

    // Room handed out by this event went to the first in line.
    for (const auto& c : h.conns) {
      for (const auto& g : c.places) {
        if (!g.granted || granted_before(g)) continue;
        for (const auto& w : c.places) {
          if (!w.granted && w.seq < g.seq) fail("c" + std::to_string(c.id) + " handed room past its first in line");
        }
        if (!g.from_pool) continue;
        for (const auto& other : before_.host.conns) {
          const auto* w = first_waiting(other);
          if (other.id == c.id || !w || w->seq > g.seq || !waits_for_host(other)) continue;
          const auto* later = conn_of(now, other.id);
          if (later && first_waiting(*later) && first_waiting(*later)->wake == w->wake &&
              first_waiting(*later)->seq == w->seq && !later->closed) {
            fail("the host's room went to c" + std::to_string(c.id) + " past c" + std::to_string(other.id) +
                 "'s reader, which stopped first");
          }
        }
      }
    }
    before_ = std::move(now);
  }
  bool granted_before(const Probe::Place& g) const {
    for (const auto& c : before_.host.conns)
      for (const auto& p : c.places)
        if (p.wake == g.wake && p.seq == g.seq && p.granted) return true;
    return false;
  }

  // As a read begins: with the room its reader was handed, or without
  // waiting, which it may only do where nobody waits before it.
  void read_begins(const FedStreams::Reader& r) {
    const State s = look();
    const auto* c = conn_of(s, r.conn_id);
    if (!c) return fail(name(r) + " reads on a connection that has gone");
    granted_reads_[&r] = false;
    for (const auto& p : c->places) {
      if (p.wake != r.credit.get()) continue;
      if (!p.granted || !p.reading) return fail(name(r) + " reads while it waits its turn");
      granted_reads_[&r] = true;
      return;
    }
    if (c->closed) return;  // the rest of its stream is read at once
    if (first_waiting(*c)) fail(name(r) + " reads past a reader of its connection that waits");
    const std::size_t h = held(*c);
    if (h >= limits_.connection_bytes) fail(name(r) + " reads with its connection at its bound");
    if (h < limits_.connection_reserve) return;
    if (pool(s) >= limits_.host_bytes) fail(name(r) + " reads with the host's budget full");
    for (const auto& other : s.host.conns) {
      if (other.id != c->id && waits_for_host(other)) {
        fail(name(r) + " reads past c" + std::to_string(other.id) + "'s reader waiting for the host's room");
      }
    }
  }

  // Once nothing can run: every place belongs to a live reader of a
  // registered stream, every reader waits for a reason, and none waits
  // while its connection and the host have room for it.
  void check_waiting() {
    const State& s = before_;
    std::map<const Notifier*, const Probe::Place*> placed;
    for (const auto& c : s.host.conns) {
      for (const auto& p : c.places) {
        const auto* r = reader_of(p.wake);
        if (!r) {
          fail("c" + std::to_string(c.id) + " keeps a place of a reader that has gone");
          continue;
        }
        if (r->done || r->conn_id != c.id || !s_->reg->find(r->id)) {
          fail(name(*r) + " keeps its place after it " +
               (r->done ? "ended" : "left the registry"));
        }
        if (placed.count(p.wake)) fail(name(*r) + " has two places");
        placed[p.wake] = &p;
        if (p.granted && !(p.reading && r->feed->reading)) fail(name(*r) + " was handed room it does not use");
        if (!p.granted && r->feed->reading) fail(name(*r) + " reads and waits in line at once");
      }
      if (c.closed) continue;
      const auto* w = first_waiting(c);
      if (!w) continue;
      const std::size_t h = held(c);
      if (h < limits_.connection_bytes && h < limits_.connection_reserve) {
        fail("c" + std::to_string(c.id) + "'s first reader waits with room in its reserve");
      }
      if (waits_for_host(c) && pool(s) < limits_.host_bytes) {
        fail("c" + std::to_string(c.id) + "'s first reader waits while the host has room");
      }
    }
    for (const auto& r : s_->readers) {
      if (r.done) {
        if (r.error) check_ended_by_cancel(r);
        continue;
      }
      if (r.feed->reading) {
        auto g = granted_reads_.find(&r);
        const bool left = !s_->reg->find(r.id);
        const auto* c = conn_of(s, r.conn_id);
        if (g != granted_reads_.end() && g->second && !placed.count(r.credit.get()) && !left && c && !c->closed) {
          fail(name(r) + " gave up the room of its read before the read landed");
        }
        continue;
      }
      auto entry = s_->reg->find(r.id);
      if (!entry) {
        fail(name(r) + " still waits after its stream left");
        continue;
      }
      const bool credit_out = entry->buffer->with(
          [](StreamBuffer& b) { return b.credit_window > 0 && b.chunks.size() >= b.credit_window; });
      if (!placed.count(r.credit.get()) && !credit_out) fail(name(r) + " waits with no place in line");
    }
  }
  void check_ended_by_cancel(const FedStreams::Reader& r) {
    try {
      std::rethrow_exception(r.error);
    } catch (const std::system_error& e) {
      if (e.code() != asio::error::operation_aborted) fail(name(r) + " failed: " + e.what());
    } catch (...) {
      fail(name(r) + " failed");
    }
  }

  std::mt19937_64 rng_;
  StreamLimits limits_;
  std::unique_ptr<FedStreams> s_;
  std::vector<Conn> conns_;
  std::uint64_t next_conn_ = 1;
  std::map<const FedStreams::Reader*, bool> granted_reads_;  // whether its last read began with a grant
  State before_;  // as the last event left them
  std::optional<std::string> failure_;
  std::vector<std::string> log_;
};

// A fixed set of seeds; a failure names its seed and operations, and the
// run replays alike with that seed alone.
TEST(StreamBudget, RandomRunsKeepTheBudgetsPromises) {
  constexpr std::uint64_t kSeeds = 120;
  constexpr int kSteps = 300;
  for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
    RandomRun run(seed);
    for (int i = 0; i < kSteps; ++i) {
      if (!run.step()) {
        ADD_FAILURE() << "seed " << seed << ", step " << i << ": " << run.report();
        return;
      }
    }
  }
}

}  // namespace
}  // namespace vyr::nethost
