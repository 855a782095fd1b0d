// The ceremony clock. Every query goes to a fake SNTP server on 127.0.0.1,
// or fails before any name lookup.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "vyr/net/pairing/ntp.h"
#include "vyr/testing/runtime.h"

using namespace vyr;
using namespace std::chrono_literals;

namespace {

// Sets VYR_NTP_SERVER (or unsets it) for one test.
class EnvServer {
 public:
  // The old value is saved before any change, so the destructor restores exactly what was there,
  // including an unset variable.
  explicit EnvServer(const char* value) {
    if (const char* old = std::getenv("VYR_NTP_SERVER")) old_ = old;
    if (value) ::setenv("VYR_NTP_SERVER", value, 1);
    else ::unsetenv("VYR_NTP_SERVER");
  }
  ~EnvServer() {
    if (old_) ::setenv("VYR_NTP_SERVER", old_->c_str(), 1);
    else ::unsetenv("VYR_NTP_SERVER");
  }

 private:
  // Empty when VYR_NTP_SERVER was unset at construction; the destructor then unsets it again.
  std::optional<std::string> old_;
};

// Builds a reply of size bytes where only the header bytes and the transmit seconds are set. Sizes
// below 44 leave the seconds out, so short and long replies can be tried with the same helper.
Bytes reply_with(std::uint32_t transmit_secs, std::size_t size = 48) {
  Bytes r(size, 0);
  if (size > 0) r[0] = 0x24;  // no leap warning, version 4, server
  if (size > 1) r[1] = 2;     // stratum 2
  // The seconds fill offsets 40 to 43, the field the parser reads, and only when all four bytes
  // fit.
  if (size >= 44) {
    auto be = u32_be(transmit_secs);
    std::copy(be.begin(), be.end(), r.begin() + 40);
  }
  return r;
}

// Answers one request with the given datagram, or stays silent.
class FakeSntp {
 public:
  explicit FakeSntp(std::optional<Bytes> reply, bool from_other_socket = false) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    timeval tv{3, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // With no reply given, no thread runs: the fake is bound but never reads, so it acts as a
    // silent server the client must time out on.
    if (reply) {
      // The thread owns a copy of the reply and answers only the first datagram, recording it as
      // request_.
      thread_ = std::thread([this, r = *reply, from_other_socket] {
        std::uint8_t buf[512];
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        // A receive timeout or error leaves request_ empty and sends nothing.
        if (n < 0) return;
        request_.assign(buf, buf + n);
        // With from_other_socket, the answer comes from a fresh socket with a different source
        // port, not from the server address the client asked.
        int out = from_other_socket ? ::socket(AF_INET, SOCK_DGRAM, 0) : fd_;
        ::sendto(out, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
        if (out != fd_) ::close(out);
      });
    }
  }
  // The thread is joined before fd_ is closed, so it never uses a closed descriptor.
  ~FakeSntp() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  // The request as received (valid once the query returned).
  const Bytes& request() {
    // Joining orders the thread's write of request_ before this read; a silent fake returns an
    // empty request.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  Bytes request_;
};

// Gives the local clock in NTP seconds shifted by delta, computed in int64 and then wrapped to the
// 32-bit field width. For example, delta -3 fakes a server 3 s behind.
std::uint32_t ntp_now_plus(std::int64_t delta) {
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(ntp::local_unix_secs() + ntp::kNtpUnixDelta) + delta);
}

}  // namespace

// Replies shorter than 44 bytes lack the whole timestamp. A transmit value of 2'208'988'800 parses
// to Unix 0, while one less is refused as before 1970.
TEST(Ntp, ParseReply) {
  EXPECT_FALSE(ntp::parse_sntp_reply(reply_with(3'000'000'000u, 43)));
  EXPECT_EQ(ntp::parse_sntp_reply(reply_with(3'000'000'000u, 44)), 3'000'000'000u - ntp::kNtpUnixDelta);
  EXPECT_EQ(ntp::parse_sntp_reply(reply_with(3'000'000'000u, 48)), 3'000'000'000u - ntp::kNtpUnixDelta);
  EXPECT_FALSE(ntp::parse_sntp_reply(reply_with(2'208'988'799u)));
  EXPECT_EQ(ntp::parse_sntp_reply(reply_with(2'208'988'800u)), 0u);
}

// sntp_query takes 44- and 48-byte replies but refuses 43 and 49. Every case must still have sent
// the same 48-byte request.
TEST(Ntp, QueryAgainstFakeServer) {
  struct Case { std::size_t size; bool accepted; };
  for (auto c : {Case{43, false}, Case{44, true}, Case{48, true}, Case{49, false}}) {
    FakeSntp fake(reply_with(2'208'988'800u + 1000, c.size));
    auto got = ntp::sntp_query(fake.server(), ntp::kQueryLimit);
    EXPECT_EQ(got.has_value(), c.accepted) << c.size;
    if (c.accepted) {
      // 2'208'988'800 + 1000 in NTP seconds is Unix second 1000.
      EXPECT_EQ(*got, 1000u);
    }
    Bytes expected(48, 0);
    // The request is all zero except its first byte, which is the value the refusal table below
    // labels client mode.
    expected[0] = 0x23;
    EXPECT_EQ(fake.request(), expected);
  }
  FakeSntp pre_1970(reply_with(2'208'988'799u));
  EXPECT_FALSE(ntp::sntp_query(pre_1970.server(), ntp::kQueryLimit));
}

// The only answer comes from another port, so the query must ignore it and fail once its 300 ms
// run out.
TEST(Ntp, ReplyFromAnotherSenderIsNotTaken) {
  FakeSntp forger(reply_with(2'208'988'800u + 1000), /*from_other_socket=*/true);
  EXPECT_FALSE(ntp::sntp_query(forger.server(), 300ms));
}

TEST(Ntp, ServerTextsThatFailBeforeAnyLookup) {
  // Each text fails inside 100 ms without any name lookup: empty text, OFF and " off" (only the
  // exact word off disables), a missing port, 65536, a non-numeric port and an empty host.
  for (const char* text : {"", "OFF", " off", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:x", ":123"}) {
    EXPECT_FALSE(ntp::sntp_query(text, 100ms)) << text;
  }
}

// Only the exact text off empties the server list. Other spellings and the empty string become a
// one-entry list that then fails, with no fallback to the defaults.
TEST(Ntp, ServerChoice) {
  {
    EnvServer env("off");
    EXPECT_FALSE(ntp::server_list());
    EXPECT_FALSE(ntp::ntp_offset());
  }
  for (const char* text : {"OFF", " off", ""}) {
    EnvServer env(text);
    EXPECT_EQ(ntp::server_list(), std::vector<std::string>{text});
    EXPECT_FALSE(ntp::ntp_offset());  // fails before any lookup; no fallback
  }
  {
    EnvServer env(nullptr);
    // With the variable unset, the two default servers are used in this order.
    EXPECT_EQ(ntp::server_list(), (std::vector<std::string>{"time.windows.com:123", "pool.ntp.org:123"}));
  }
  {
    EnvServer env("\xff\xfe:123");  // not valid Unicode: counts as unset
    EXPECT_EQ(ntp::server_list()->size(), 2u);
  }
  // set_enabled(false) overrides any environment value. It is switched back on at the end so later
  // tests see the clock enabled.
  ntp::set_enabled(false);
  {
    EnvServer env("127.0.0.1:123");
    EXPECT_FALSE(ntp::server_list());
  }
  ntp::set_enabled(true);
}

TEST(Ntp, OffsetFromTheFirstServerThatAnswers) {
  FakeSntp silent(std::nullopt);
  FakeSntp skewed(reply_with(ntp_now_plus(-3)));
  // offset_from asks the servers in order, so the silent server's wait is spent before the skewed
  // one is asked.
  auto offset = ntp::offset_from({silent.server(), skewed.server()});
  ASSERT_TRUE(offset);
  // The reply was made before the silent server's 1.5 s ran out.
  EXPECT_LE(*offset, -3);
  // The reply's time was fixed when the fake was built, so the wait on the silent server pushes
  // the offset below -3; -6 bounds that drift.
  EXPECT_GE(*offset, -6);

  // EnvServer restores the variable afterwards, while the setenv below points ntp_offset at the
  // fake.
  EnvServer env(nullptr);
  FakeSntp ahead(reply_with(ntp_now_plus(100)));
  ::setenv("VYR_NTP_SERVER", ahead.server().c_str(), 1);
  auto measured = ntp::ntp_offset();
  ASSERT_TRUE(measured);
  // 99 allows for a second boundary crossed between building the reply and measuring.
  EXPECT_TRUE(*measured == 100 || *measured == 99) << *measured;
}

// cached measures on its first call and then only once 900 s have passed since the last
// measurement. The offset is returned from the cache in between.
TEST(Ntp, RefreshRuleAndLogLine) {
  ntp::CeremonyClock clock;
  int measured = 0;
  std::optional<std::int64_t> next = -3;
  auto measure = [&] {
    ++measured;
    return next;
  };
  auto t0 = std::chrono::steady_clock::time_point{} + 10000s;

  ::testing::internal::CaptureStderr();
  // A nonzero correction is written to stderr as one line.
  EXPECT_EQ(clock.cached(t0, measure), -3);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "NTP_TOTP_OFFSET: ceremony clock corrected by -3s (system clock skewed; OS clock untouched)\n");
  next = 5;
  // At 899 s the cached -3 comes back and measure is not called, so the 5 is never seen.
  EXPECT_EQ(clock.cached(t0 + 899s, measure), -3);
  EXPECT_EQ(measured, 1);
  // Due at exactly 900 s; a failed measurement falls back to 0 and logs nothing.
  next = std::nullopt;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(clock.cached(t0 + 900s, measure), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(measured, 2);
  // The failed refresh counts as a refresh: not repeated for 900 s.
  next = 7;
  EXPECT_EQ(clock.cached(t0 + 1799s, measure), 0);
  EXPECT_EQ(measured, 2);
  // A measured 0 is returned and, like the failed measurement, writes no log line.
  next = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(clock.cached(t0 + 1800s, measure), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(measured, 3);
}

// A measurement that holds on until the test lets it answer.
class GatedMeasure {
 public:
  // The call is counted and waiters are woken before blocking, so the test can see that a
  // measurement has started while it is still held.
  std::optional<std::int64_t> operator()() {
    std::unique_lock lock(mu_);
    ++calls_;
    changed_.notify_all();
    // Blocks until open(); the predicate also covers spurious wakeups.
    changed_.wait(lock, [&] { return open_; });
    return 42;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  int calls_ = 0;
};

// Wraps offset_async in a coroutine of its own, so co_spawn can run it and hand its value to a
// future.
asio::awaitable<std::int64_t> read_offset(std::shared_ptr<ntp::SharedClock> clock) {
  co_return co_await clock->offset_async();
}

// A runtime with a single worker: while a refresh waits on its time server,
// the worker still runs other tasks; the tasks that read the clock meanwhile
// all get the one measurement's result.
TEST(Ntp, RefreshLeavesTheRuntimeWorkerFree) {
  GatedMeasure gate;
  // The lambda holds a reference to gate, so gate must outlive every read of clock below.
  auto clock = std::make_shared<ntp::SharedClock>([&gate] { return gate(); });
  vyr::testing::TestRuntime rt(1);
  ::testing::internal::CaptureStderr();
  auto first = asio::co_spawn(rt.executor(), read_offset(clock), asio::use_future);
  auto second = asio::co_spawn(rt.executor(), read_offset(clock), asio::use_future);
  // Two readers were spawned but only one measurement may start; eventually polls until gate has
  // been entered once.
  ASSERT_TRUE(vyr::testing::eventually([&] { return gate.calls() == 1; }));

  // Runs an unrelated coroutine while the measurement is still held; getting 7 back shows the
  // single worker is not blocked.
  auto other = rt.run([]() -> asio::awaitable<int> { co_return 7; }(), 10s);
  // Releasing the gate lets the one measurement answer both waiting readers.
  gate.open();
  EXPECT_EQ(other, 7);
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(first.get(), 42);
  EXPECT_EQ(second.get(), 42);
  // Not due again: read at once, without a measurement.
  EXPECT_EQ(rt.run(read_offset(clock)), 42);
  EXPECT_EQ(gate.calls(), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "NTP_TOTP_OFFSET: ceremony clock corrected by 42s (system clock skewed; OS clock untouched)\n");
}

// apply_offset clamps to the uint64 range. 5 - 10 and even INT64_MIN give 0, and kMax - 1 + 5
// stays at kMax.
TEST(Ntp, CorrectionSaturates) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(ntp::apply_offset(100, -3), 97u);
  EXPECT_EQ(ntp::apply_offset(5, -10), 0u);
  EXPECT_EQ(ntp::apply_offset(5, std::numeric_limits<std::int64_t>::min()), 0u);
  EXPECT_EQ(ntp::apply_offset(kMax - 1, 5), kMax);
  EXPECT_EQ(ntp::apply_offset(7, 0), 7u);
}

// With the clock disabled, the corrected time is the local time. It must lie between two local
// readings taken around it, and the cached offset is 0.
TEST(Ntp, SwitchedOffClockIsTheLocalClock) {
  EnvServer env("off");
  ntp::set_enabled(false);
  EXPECT_FALSE(ntp::enabled());
  std::uint64_t before = ntp::local_unix_secs();
  std::uint64_t corrected = ntp::corrected_unix_secs();
  EXPECT_GE(corrected, before);
  EXPECT_LE(corrected, ntp::local_unix_secs());
  EXPECT_EQ(ntp::cached_ntp_offset(), 0);
  vyr::testing::TestRuntime rt(1);
  // The async form must agree: at least the earlier corrected value and at most a later local
  // reading.
  auto awaited = rt.run(ntp::corrected_unix_secs_async());
  ASSERT_TRUE(awaited);
  EXPECT_GE(*awaited, corrected);
  EXPECT_LE(*awaited, ntp::local_unix_secs());
  ntp::set_enabled(true);
}

// Replies in which the server says it has no time: each counts as no reply,
// so the next server is asked.
TEST(Ntp, RepliesWithoutATimeAreRefused) {
  struct Case {
    const char* what;
    std::uint8_t first;  // leap indicator, version, mode
    std::uint8_t stratum;
    std::uint32_t transmit;
    bool accepted;
  };
  // 1000 s past the epoch difference, so an accepted reply gives Unix time 1000.
  const std::uint32_t secs = 2'208'988'800u + 1000;
  const Case cases[] = {
      {"server reply", 0x24, 2, secs, true},
      {"stratum 1", 0x24, 1, secs, true},
      {"stratum 15", 0x24, 15, secs, true},
      {"leap second ahead", 0x64, 2, secs, true},
      {"version 3", 0x1c, 2, secs, true},
      {"kiss-of-death", 0x24, 0, secs, false},
      {"stratum 16", 0x24, 16, secs, false},
      {"stratum 255", 0x24, 255, secs, false},
      {"not synchronised", 0xe4, 2, secs, false},
      {"client mode", 0x23, 2, secs, false},
      {"symmetric active mode", 0x21, 2, secs, false},
      {"broadcast mode", 0x25, 2, secs, false},
      {"no transmit time", 0x24, 2, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the first two bytes and the transmit time differ from a plain 48-byte reply.
    Bytes reply = reply_with(c.transmit);
    reply[0] = c.first;
    reply[1] = c.stratum;
    EXPECT_EQ(ntp::parse_sntp_reply(reply).has_value(), c.accepted);
    // The same reply is served by a live fake, so sntp_query and offset_from must refuse it just
    // as parse_sntp_reply does.
    FakeSntp first(reply);
    Bytes request(48, 0);
    request[0] = 0x23;
    if (c.accepted) {
      EXPECT_EQ(ntp::sntp_query(first.server(), ntp::kQueryLimit), 1000u);
    } else {
      // A second fake 3 s behind: an offset from -3 to -5 shows the first reply was refused and
      // this one taken.
      FakeSntp second(reply_with(ntp_now_plus(-3)));
      auto offset = ntp::offset_from({first.server(), second.server()});
      ASSERT_TRUE(offset);
      EXPECT_LE(*offset, -3);  // the second server's time
      EXPECT_GE(*offset, -5);
      EXPECT_EQ(second.request(), request);
    }
    // Even a refused server must have received the standard request.
    EXPECT_EQ(first.request(), request);
  }
}
