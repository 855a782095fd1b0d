#include "vyr/daemon/streams.h"

#include <algorithm>
#include <limits>

#include <asio/use_awaitable.hpp>

#include "vyr/base/error.h"
#include "vyr/daemon/msg.h"

namespace vyr::nethost {

// ---- Budgets ----------------------------------------------------------------

namespace {

// The room a grant holds: the most one read can add.
constexpr std::size_t kGrant = kMaxStreamChunk + kChunkOverhead;

}  // namespace

ConnBudget::ConnBudget(std::shared_ptr<StreamBudget> host, std::uint64_t conn_id)
    : host_(std::move(host)), conn_id_(conn_id) {
  std::lock_guard lock(host_->mu_);
  host_->conns_.push_back(this);
}

ConnBudget::~ConnBudget() {
  StreamBudget& h = *host_;
  std::lock_guard lock(h.mu_);
  std::erase(h.conns_, this);
  std::erase_if(h.parked_, [&](const StreamBudget::Parked& p) {
    if (p.conn != this) return false;
    h.forget(p);
    return true;
  });
  // Buffers that went without leaving the registry (the host was dropped)
  // leave their charge behind. On a live host they released it, handing the
  // room out, before the last of them went, so nobody is woken here.
  h.remove(*this, bytes_);
}

void ConnBudget::charge(std::size_t n) {
  std::lock_guard lock(host_->mu_);
  host_->add(*this, n);
}

void ConnBudget::release(std::size_t n) {
  StreamBudget& h = *host_;
  StreamBudget::Wakes wakes;
  {
    std::lock_guard lock(h.mu_);
    if (n > bytes_) fatal("stream budget released more than was charged");
    h.remove(*this, n);
    h.hand_out(wakes);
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
  StreamBudget::Wakes wakes;
  {
    std::lock_guard lock(host_->mu_);
    closed_ = true;
    host_->hand_out(wakes);
    host_->take_acceptor(*this, wakes);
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
    auto own = std::ranges::find_if(h.parked_, [&](const StreamBudget::Parked& p) {
      return p.conn == this && p.wake.lock() == wake;
    });
    if (closed_) {
      if (own != h.parked_.end()) {
        h.forget(*own);
        h.parked_.erase(own);
      }
      return false;
    }
    if (own == h.parked_.end()) {
      if (h.waiting_ == 0 && h.room_for(*this)) return false;  // nobody waits before it
      own = h.parked_.insert(h.parked_.end(), StreamBudget::Parked{this, wake});
      ++h.waiting_;
    }
    if (!own->granted) h.hand_out(wakes, wake.get());
    if (own->granted) {
      // The room granted is used by the read that follows.
      park = false;
      h.forget(*own);
      h.parked_.erase(own);
    }
  }
  for (const auto& w : wakes) w->notify();
  return park;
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
  std::pair<std::size_t, std::size_t> n{0, 0};
  for (const Parked& p : parked_)
    if (!p.granted && !p.wake.expired()) ++n.first;
  for (const ConnBudget* c : conns_)
    if (!c->acceptor_.expired()) ++n.second;
  return n;
}

std::size_t StreamBudget::beyond_reserve(std::size_t conn_bytes) const {
  return conn_bytes > limits_.connection_reserve ? conn_bytes - limits_.connection_reserve : 0;
}

void StreamBudget::add(ConnBudget& c, std::size_t n) {
  pool_ -= beyond_reserve(c.bytes_);
  c.bytes_ += n;
  bytes_ += n;
  pool_ += beyond_reserve(c.bytes_);
}

void StreamBudget::remove(ConnBudget& c, std::size_t n) {
  pool_ -= beyond_reserve(c.bytes_);
  c.bytes_ -= n;
  bytes_ -= n;
  pool_ += beyond_reserve(c.bytes_);
}

std::optional<bool> StreamBudget::room_for(const ConnBudget& c) const {
  // Room already granted counts as used, so that freed room goes to one
  // reader per chunk's worth, not to every reader at once.
  const std::size_t held = c.bytes_ + c.granted_ * kGrant;
  if (held >= limits_.connection_bytes) return std::nullopt;
  if (held < limits_.connection_reserve) return false;
  if (pool_ + pool_granted_ * kGrant < limits_.host_bytes) return true;
  return std::nullopt;
}

void StreamBudget::hand_out(Wakes& out, const Notifier* self) {
  for (auto it = parked_.begin(); it != parked_.end();) {
    auto wake = it->wake.lock();
    if (!wake) {
      forget(*it);
      it = parked_.erase(it);
      continue;
    }
    if (!it->granted) {
      if (it->conn->closed_) {
        // Its reader goes on without a grant: it no longer waits for room.
        forget(*it);
        it = parked_.erase(it);
        if (wake.get() != self) out.push_back(std::move(wake));
        continue;
      }
      if (auto pool = room_for(*it->conn)) {
        it->granted = true;
        it->from_pool = *pool;
        --waiting_;
        ++it->conn->granted_;
        if (*pool) ++pool_granted_;
        if (wake.get() != self) out.push_back(std::move(wake));
      }
    }
    ++it;
  }
}

void StreamBudget::forget(const Parked& p) {
  if (!p.granted) {
    --waiting_;
    return;
  }
  --p.conn->granted_;
  if (p.from_pool) --pool_granted_;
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
  for (;;) {
    auto [credit_left, budget] = buffer->with([](const StreamBuffer& b) {
      return std::pair{b.credit_window == 0 || b.chunks.size() < b.credit_window, b.budget};
    });
    // Once the connection has closed, the rest of the stream is read at once:
    // it leaves with the stream right after.
    const bool gone = budget && budget->closed();
    const bool parked = !gone && (!credit_left || (budget && budget->park_reader(credit)));
    if (!parked) co_return true;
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
  auto conn = gone->buffer->with([](StreamBuffer& b) {
    b.drop_all();
    return b.budget;
  });
  if (conn) conn->remove_entry();
}


}  // namespace vyr::nethost
