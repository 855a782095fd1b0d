// A dial tries every IP address of the peer the way RFC 8305 (Happy
// Eyeballs) does: IPv6 and IPv4 addresses interleaved, starting with the
// family of the first address listed (an address set lists IPv4 first, so
// dials keep reaching peers where they did before), an attempt started
// every kAttemptDelay or as soon as the previous one failed; the first
// completed handshake wins and the other attempts are closed.
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "endpoint_impl.h"
#include "errors.h"
#include "transport.h"

namespace vyr::quic {

namespace {

// Counts the changes of the attempts (and the attempt timer) under a lock
// of its own, so the dial can wait for "something changed" without taking
// any connection's lock.
class RaceWatcher final : public detail::HandshakeWatcher {
 public:
  void changed() override {
    std::lock_guard lock(mu);
    ++events;
    list.notify_all();
  }
  void delay_passed() {
    std::lock_guard lock(mu);
    delay_over = true;
    ++events;
    list.notify_all();
  }
  std::mutex mu;
  detail::WaitList list;
  std::uint64_t events = 0;
  bool delay_over = false;  // the next attempt is due
};

// The addresses to try, in order: the families interleaved, each in the
// order listed, the family of the first usable address first.
std::vector<SocketAddr> dial_order(const std::vector<SocketAddr>& addrs, const EndpointImpl& ep) {
  std::vector<SocketAddr> first, second, out;
  std::optional<bool> first_v6;
  for (const auto& a : addrs) {
    if (!ep.socket_for(a)) continue;
    if (!first_v6) first_v6 = a.address().is_v6();
    (a.address().is_v6() == *first_v6 ? first : second).push_back(a);
  }
  for (std::size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < second.size()) out.push_back(second[i]);
  }
  return out;
}

}  // namespace

asio::awaitable<Result<Connection>> Endpoint::connect(const Key32& remote_id, std::vector<SocketAddr> addrs,
                                                      std::string alpn) {
  auto impl = impl_;
  auto order = dial_order(addrs, *impl);
  if (order.empty()) {
    co_return std::unexpected(errors::no_address_to_dial(addrs.empty()));
  }
  auto watcher = std::make_shared<RaceWatcher>();
  asio::steady_timer next_timer(co_await asio::this_coro::executor);
  std::vector<Connection> attempts;  // handles: a lost attempt closes when its handle goes
  std::optional<Error> first_error;
  std::size_t next = 0;
  bool failed = false;  // an attempt failed since the last one started

  auto close_all = [&](const ConnectionImpl* keep) {
    for (auto& a : attempts) {
      if (detail::Access::impl(a).get() != keep) a.close(0, "");
    }
  };

  for (;;) {
    std::uint64_t seen;
    bool due;
    {
      std::lock_guard lock(watcher->mu);
      seen = watcher->events;
      due = watcher->delay_over || attempts.empty();
    }
    // Look at every attempt: a winner ends the race, failures drop out.
    std::size_t live = 0;
    for (auto it = attempts.begin(); it != attempts.end();) {
      auto& c = *detail::Access::impl(*it);
      if (c.is_established()) {
        Connection winner = *it;
        close_all(&c);
        co_return winner;
      }
      if (c.is_closed()) {
        if (!first_error) first_error = errors::handshake(c.handshake_error());
        it = attempts.erase(it);
        failed = true;
        continue;
      }
      ++live;
      ++it;
    }
    if (next < order.size() && (due || failed || live == 0)) {
      {
        std::lock_guard lock(watcher->mu);
        watcher->delay_over = false;
      }
      failed = false;
      auto c = impl->dial(remote_id, order[next++], alpn, watcher);
      if (!c) {
        if (!first_error) first_error = c.error();
        failed = true;
      } else {
        attempts.push_back(detail::Access::make_connection(std::move(*c)));
      }
      if (next < order.size()) {
        next_timer.expires_after(detail::kAttemptDelay);
        next_timer.async_wait([w = std::weak_ptr<RaceWatcher>(watcher)](std::error_code ec) {
          if (ec) return;
          if (auto s = w.lock()) s->delay_passed();
        });
      }
      continue;
    }
    if (attempts.empty() && next == order.size()) co_return std::unexpected(*first_error);
    bool cancelled = co_await detail::wait_on(watcher->mu, watcher->list, [&] { return watcher->events != seen; });
    if (cancelled) {
      close_all(nullptr);
      co_return std::unexpected(errors::connect_cancelled());
    }
  }
}

}  // namespace vyr::quic
