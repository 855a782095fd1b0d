#include "vyr/daemon/streams.h"

#include <algorithm>
#include <limits>

#include <asio/use_awaitable.hpp>

#include "vyr/base/error.h"
#include "vyr/daemon/msg.h"

namespace vyr::nethost {

// ---- Budgets ----------------------------------------------------------------

ConnBudget::ConnBudget(std::shared_ptr<StreamBudget> host, std::uint64_t conn_id)
    : host_(std::move(host)), conn_id_(conn_id) {
  std::lock_guard lock(host_->mu_);
  host_->conns_.push_back(this);
}

ConnBudget::~ConnBudget() {
  StreamBudget& h = *host_;
  std::lock_guard lock(h.mu_);
  std::erase(h.conns_, this);
  // On a live host its streams left the registry before it went, and each
  // handed on what its reader held. What is left here is a dropped host's:
  // buffers that went without leaving, while the runtime is destroyed, when
  // no notifier may be signalled any more. Only the counts are put right.
  h.drop_all(*this, nullptr);
  h.set_bytes(*this, 0);
}

void ConnBudget::charge(std::size_t n) {
  // Frees nothing: a read that used a grant stays counted by it until the
  // reader's next check.
  std::lock_guard lock(host_->mu_);
  host_->set_bytes(*this, bytes_ + n);
}

void ConnBudget::release(std::size_t n) {
  StreamBudget& h = *host_;
  StreamBudget::Wakes wakes;
  {
    std::lock_guard lock(h.mu_);
    if (n > bytes_) fatal("stream budget released more than was charged");
    h.set_bytes(*this, bytes_ - n);
    h.hand_out(*this, wakes);
  }
  for (const auto& w : wakes) w->notify();
}

void ConnBudget::add_entry() {
  std::lock_guard lock(host_->mu_);
  ++entries_;
}

void ConnBudget::remove_entry() {
  StreamBudget::Wakes wakes;
  {
    std::lock_guard lock(host_->mu_);
    --entries_;
    if (host_->acceptor_may_go(*this)) host_->take_acceptor(*this, wakes);
  }
  for (const auto& w : wakes) w->notify();
}

void ConnBudget::close() {
  StreamBudget& h = *host_;
  StreamBudget::Wakes wakes;
  {
    std::lock_guard lock(h.mu_);
    closed_ = true;
    // Its readers go on without a grant: they no longer wait for room.
    h.drop_all(*this, &wakes);
    h.hand_out(*this, wakes);
    h.take_acceptor(*this, wakes);
  }
  for (const auto& w : wakes) w->notify();
}

bool ConnBudget::closed() const {
  std::lock_guard lock(host_->mu_);
  return closed_;
}

std::size_t ConnBudget::bytes() const {
  std::lock_guard lock(host_->mu_);
  return bytes_;
}

std::size_t ConnBudget::entries() const {
  std::lock_guard lock(host_->mu_);
  return entries_;
}

bool ConnBudget::park_reader(const std::shared_ptr<Notifier>& wake) {
  StreamBudget& h = *host_;
  StreamBudget::Wakes wakes;
  bool park = true;
  {
    std::lock_guard lock(h.mu_);
    // The close forgot every reader of the connection and parks none since.
    if (closed_) return false;
    auto own = parks_.find(wake);
    bool landed = false;
    if (own != parks_.end()) {
      Park& p = *own->second;
      if (!p.granted) return true;  // its turn has not come
      if (!p.reading) {
        // The room granted stays counted while the read that follows is
        // under way.
        p.reading = true;
        return false;
      }
      // Its read has landed and is charged: the grant goes, and what a
      // smaller chunk left of it goes on below.
      h.drop(*this, own->second);
      landed = true;
    }
    // Nobody of the connection waits before it, and either it reads from its
    // reserve or nobody waits for the host's room.
    const auto source = h.source_for(*this);
    if (waiting_.empty() && (source == StreamBudget::Source::Reserve ||
                             (source == StreamBudget::Source::Pool && h.queue_.empty() && h.pool_has_room()))) {
      // A read from the reserve passes nobody waiting for the host's room,
      // which its grant may have freed.
      if (landed) h.hand_out(*this, wakes, wake.get());
      park = false;
    } else {
      auto it = waiting_.insert(waiting_.end(), Park{wake, h.next_seq_++});
      own = parks_.emplace(wake, it).first;
      ++h.waiting_;
      h.hand_out(*this, wakes, wake.get());
      if (own->second->granted) {
        own->second->reading = true;
        park = false;
      }
    }
  }
  for (const auto& w : wakes) w->notify();
  return park;
}

void ConnBudget::unpark_reader(const std::shared_ptr<Notifier>& wake) {
  StreamBudget& h = *host_;
  StreamBudget::Wakes wakes;
  {
    std::lock_guard lock(h.mu_);
    auto own = parks_.find(wake);
    if (own == parks_.end()) return;
    h.drop(*this, own->second);
    h.hand_out(*this, wakes);
  }
  for (const auto& w : wakes) w->notify();
}

bool ConnBudget::park_acceptor(const std::shared_ptr<Notifier>& wake) {
  std::lock_guard lock(host_->mu_);
  if (host_->acceptor_may_go(*this)) return false;
  acceptor_ = wake;
  return true;
}

std::size_t StreamBudget::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::pair<std::size_t, std::size_t> StreamBudget::parked() const {
  std::lock_guard lock(mu_);
  std::pair<std::size_t, std::size_t> n{waiting_, 0};
  for (const ConnBudget* c : conns_)
    if (!c->acceptor_.expired()) ++n.second;
  return n;
}

std::size_t StreamBudget::beyond_reserve(std::size_t conn_bytes) const {
  return conn_bytes > limits_.connection_reserve ? conn_bytes - limits_.connection_reserve : 0;
}

void StreamBudget::set_bytes(ConnBudget& c, std::size_t n) {
  pool_ = pool_ - beyond_reserve(c.bytes_) + beyond_reserve(n);
  bytes_ = bytes_ - c.bytes_ + n;
  c.bytes_ = n;
}

StreamBudget::Source StreamBudget::source_for(const ConnBudget& c) const {
  // Room already granted counts as used, so that freed room goes to one
  // reader per chunk's worth, not to every reader at once.
  const std::size_t held = c.bytes_ + c.granted_.size() * kChunkWorth;
  if (held >= limits_.connection_bytes) return Source::None;
  return held < limits_.connection_reserve ? Source::Reserve : Source::Pool;
}

bool StreamBudget::pool_has_room() const { return pool_ + pool_granted_ * kChunkWorth < limits_.host_bytes; }

void StreamBudget::hand_out(ConnBudget& c, Wakes& out, const Notifier* self) {
  leave_queue(c);
  serve(c, out, self);
  while (!queue_.empty() && pool_has_room()) {
    ConnBudget& next = *queue_.begin()->second;
    leave_queue(next);
    serve(next, out, self);
  }
}

void StreamBudget::serve(ConnBudget& c, Wakes& out, const Notifier* self) {
  while (!c.waiting_.empty()) {
    const ConnBudget::Park& first = c.waiting_.front();
    if (first.wake.expired()) {
      drop(c, c.waiting_.begin());
      continue;
    }
    const Source source = source_for(c);
    if (source == Source::Reserve) {
      grant(c, false, out, self);
      continue;
    }
    if (source == Source::None) return;  // until its own chunks are taken
    if (pool_has_room() && (queue_.empty() || queue_.begin()->first > first.seq)) {
      grant(c, true, out, self);
      continue;
    }
    queue_.emplace(first.seq, &c);
    c.pool_key_ = first.seq;
    return;
  }
}

void StreamBudget::grant(ConnBudget& c, bool from_pool, Wakes& out, const Notifier* self) {
  auto it = c.waiting_.begin();
  it->granted = true;
  it->from_pool = from_pool;
  c.granted_.splice(c.granted_.end(), c.waiting_, it);
  --waiting_;
  if (from_pool) ++pool_granted_;
  if (auto wake = it->wake.lock(); wake && wake.get() != self) out.push_back(std::move(wake));
}

void StreamBudget::drop(ConnBudget& c, ConnBudget::Parks::iterator it) {
  c.parks_.erase(it->wake);
  if (it->granted) {
    if (it->from_pool) --pool_granted_;
    c.granted_.erase(it);
  } else {
    --waiting_;
    c.waiting_.erase(it);
  }
}

void StreamBudget::drop_all(ConnBudget& c, Wakes* waiting) {
  leave_queue(c);
  for (const auto& p : c.waiting_) {
    if (auto wake = p.wake.lock(); wake && waiting) waiting->push_back(std::move(wake));
  }
  waiting_ -= c.waiting_.size();
  for (const auto& p : c.granted_) pool_granted_ -= p.from_pool ? 1 : 0;
  c.waiting_.clear();
  c.granted_.clear();
  c.parks_.clear();
}

void StreamBudget::leave_queue(ConnBudget& c) {
  if (c.pool_key_) queue_.erase({*std::exchange(c.pool_key_, std::nullopt), &c});
}

bool StreamBudget::acceptor_may_go(const ConnBudget& c) const {
  return c.closed_ || c.entries_ < limits_.connection_streams;
}

void StreamBudget::take_acceptor(ConnBudget& c, Wakes& out) {
  if (auto s = c.acceptor_.lock()) out.push_back(std::move(s));
  c.acceptor_.reset();
}

// ---- Buffers ----------------------------------------------------------------

namespace {

std::size_t cost(const StreamChunk& c) { return c.data.size() + kChunkOverhead; }

}  // namespace

void StreamBuffer::push(Bytes&& data) {
  if (left) return;
  if (next_seq == std::numeric_limits<std::uint64_t>::max()) fatal("stream chunk sequence overflow");
  const std::uint64_t seq = next_seq++;
  chunks.push_back(StreamChunk{seq, std::move(data)});
  charged += cost(chunks.back());
  if (budget) budget->charge(cost(chunks.back()));
  std::optional<frame::Envelope> envelope;
  if (sink) envelope = msg::net_stream_data_envelope(stream_id, seq, chunks.back().data);
  if (credit_window == 0) {
    while (chunks.size() > cap) pop_front();
  }
  if (envelope) forward(sink, *envelope);
}

void StreamBuffer::close() {
  if (left) return;  // cut off, not ended
  eof = true;
  if (sink) forward(sink, msg::net_stream_eof_envelope(stream_id, next_seq));
}

void StreamBuffer::pop_front() {
  const std::size_t n = cost(chunks.front());
  chunks.pop_front();
  charged -= n;
  if (budget) budget->release(n);
}

std::vector<StreamChunk> StreamBuffer::take(std::size_t max) {
  std::vector<StreamChunk> out;
  std::size_t freed = 0;
  while (out.size() < max && !chunks.empty()) {
    freed += cost(chunks.front());
    out.push_back(std::move(chunks.front()));
    chunks.pop_front();
  }
  charged -= freed;
  if (budget && freed) budget->release(freed);
  return out;
}

void StreamBuffer::drop_all() {
  chunks.clear();
  if (budget && charged) budget->release(charged);
  charged = 0;
}

asio::awaitable<bool> wait_stream_credit(SharedStreamBuffer buffer, std::shared_ptr<CreditNotifier> credit) {
  enum class Check { Read, Wait, CutOff };
  for (;;) {
    // Under the buffer's lock, so that a stream that leaves meanwhile leaves
    // no place of its reader behind.
    const Check check = buffer->with([&](const StreamBuffer& b) {
      if (b.left) return Check::CutOff;
      const bool credit_left = b.credit_window == 0 || b.chunks.size() < b.credit_window;
      if (!b.budget) return credit_left ? Check::Read : Check::Wait;
      // Once the connection has closed, the rest of the stream is read at
      // once: it leaves with the stream right after.
      if (b.budget->closed()) return Check::Read;
      if (!credit_left) {
        // It waits for the consumer, not for room: what it held goes on.
        b.budget->unpark_reader(credit);
        return Check::Wait;
      }
      return b.budget->park_reader(credit) ? Check::Wait : Check::Read;
    });
    if (check != Check::Wait) co_return check == Check::Read;
    // A cancelled coroutine throws at its next co_await: this wait answers
    // as a cancelled wait does instead.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
    if (!co_await credit->wait()) co_return false;
  }
}

// ---- Registry ---------------------------------------------------------------

std::uint64_t StreamRegistry::take_id() {
  const std::uint64_t id = next_id.fetch_add(1, std::memory_order_relaxed);
  if (id == std::numeric_limits<std::uint64_t>::max()) fatal("stream id counter overflow");
  return id;
}

void StreamRegistry::insert(std::uint64_t id, std::shared_ptr<StreamEntry> entry) {
  if (auto conn = entry->buffer->with([](StreamBuffer& b) { return b.budget; })) conn->add_entry();
  map_.with([&](StreamMap& m) { m.insert_or_assign(id, std::move(entry)); });
}

std::shared_ptr<StreamEntry> StreamRegistry::find(std::uint64_t id) {
  return map_.with([&](StreamMap& m) -> std::shared_ptr<StreamEntry> {
    auto it = m.find(id);
    return it == m.end() ? nullptr : it->second;
  });
}

std::size_t StreamRegistry::size() {
  return map_.with([](StreamMap& m) { return m.size(); });
}

std::optional<StreamTake> StreamRegistry::take(std::uint64_t id, std::size_t max_chunks) {
  auto entry = find(id);
  if (!entry) return std::nullopt;
  StreamTake out;
  entry->buffer->with([&](StreamBuffer& b) {
    out.chunks = b.take(max_chunks);
    out.ended = b.eof && b.chunks.empty();
  });
  entry->credit->notify();
  if (out.ended) remove(id);
  return out;
}

void StreamRegistry::leave_if_closed(std::uint64_t id) {
  auto entry = find(id);
  if (!entry) return;
  const bool done = entry->buffer->with([](StreamBuffer& b) { return b.eof && b.budget && b.budget->closed(); });
  if (done) remove(id);
}

std::vector<std::uint64_t> StreamRegistry::ids_of(std::uint64_t conn_id) {
  return map_.with([&](StreamMap& m) {
    std::vector<std::uint64_t> out;
    for (const auto& [id, e] : m)
      if (e->conn_id == conn_id) out.push_back(id);
    return out;
  });
}

void StreamRegistry::leave_ended(std::uint64_t conn_id) {
  for (std::uint64_t id : ids_of(conn_id)) leave_if_closed(id);
}

void StreamRegistry::leave_all(std::uint64_t conn_id) {
  for (std::uint64_t id : ids_of(conn_id)) remove(id);
}

void StreamRegistry::remove(std::uint64_t id) {
  std::shared_ptr<StreamEntry> gone = map_.with([&](StreamMap& m) -> std::shared_ptr<StreamEntry> {
    auto node = m.extract(id);
    return node ? std::move(node.mapped()) : nullptr;
  });
  if (!gone) return;
  // Its reader is cut off first: it finds the stream gone at its next check
  // and a read under way lands nowhere, so none of the room that the
  // stream's bytes leave goes to it.
  auto conn = gone->buffer->with([](StreamBuffer& b) {
    b.left = true;
    return b.budget;
  });
  if (conn) conn->unpark_reader(gone->credit);
  gone->credit->notify();  // a reader cut off while it waited waits no more
  gone->buffer->with([](StreamBuffer& b) { b.drop_all(); });
  if (conn) conn->remove_entry();
}


}  // namespace vyr::nethost
