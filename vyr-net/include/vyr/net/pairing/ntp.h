// The ceremony clock: wall-clock Unix seconds corrected by an offset that a
// plain SNTP query measured against a time server. The operating system's
// clock is never touched. The offset is measured at most once every 900
// seconds per process; a process-wide switch turns measuring off.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "vyr/base/bytes.h"

namespace vyr::ntp {

// Built-in time servers, asked in this order when VYR_NTP_SERVER is unset.
inline constexpr std::array<std::string_view, 2> kBuiltinServers = {"time.windows.com:123",
                                                                    "pool.ntp.org:123"};
// Send and receive limit of one query.
inline constexpr std::chrono::milliseconds kQueryLimit{1500};
// A refresh is due this long after the previous one began.
inline constexpr std::chrono::seconds kRefreshInterval{900};
// NTP era 0 starts 70 years (17 leap days) before the Unix epoch.
inline constexpr std::uint64_t kNtpUnixDelta = 2'208'988'800;

// The process-wide switch (relaxed atomic; on until set).
void set_enabled(bool on);
bool enabled();

// Whole seconds since 1970-01-01 UTC on the wall clock; 0 before that.
std::uint64_t local_unix_secs();

// The server's Unix seconds from one SNTP exchange over IPv4 UDP, or none on
// any failure. server is "host:port" ("[v6]:port" is understood but cannot
// be reached from the IPv4 socket).
std::optional<std::uint64_t> sntp_query(std::string_view server, std::chrono::milliseconds limit);

// Unix seconds from the transmit timestamp of a reply (44 to 48 bytes);
// none for a reply in which the server has no time to give (not mode 4,
// stratum 0 or above 15, leap indicator 3, or a time before 1970).
std::optional<std::uint64_t> parse_sntp_reply(ByteView reply);

// The servers one measurement asks: none when measuring is off (the switch,
// or VYR_NTP_SERVER exactly "off").
std::optional<std::vector<std::string>> server_list();

// Asks the servers in order; the first answer gives server minus local seconds.
std::optional<std::int64_t> offset_from(const std::vector<std::string>& servers,
                                        std::chrono::milliseconds limit = kQueryLimit);

// One measurement over server_list().
std::optional<std::int64_t> ntp_offset();

// The cached record. Instances of their own let tests drive the refresh
// rule with a fake monotonic clock and a fake measurement.
struct CeremonyClock {
  using Instant = std::chrono::steady_clock::time_point;

  std::int64_t offset_secs = 0;
  std::optional<Instant> last_query;

  bool due(Instant now) const { return !last_query || now - *last_query >= kRefreshInterval; }
  // The offset, refreshed through measure when a refresh is due at now.
  std::int64_t cached(Instant now, const std::function<std::optional<std::int64_t>()>& measure);
};

// A CeremonyClock behind its lock, with the measurement that its refreshes
// make. The process has one (measuring with ntp_offset), which the
// functions below read; tests make their own.
class SharedClock : public std::enable_shared_from_this<SharedClock> {
 public:
  using Measure = std::function<std::optional<std::int64_t>()>;
  explicit SharedClock(Measure measure) : measure_(std::move(measure)) {}

  // The offset, refreshed when due. The lock is held across a refresh, so
  // the caller blocks for the time-server queries, its own or another's.
  std::int64_t offset();
  // The same for a task on a runtime, which never blocks its thread on the
  // network: when a refresh is due or under way, offset() runs on a thread
  // of the clocks' own and the task awaits its end.
  asio::awaitable<std::int64_t> offset_async();

 private:
  std::mutex mu_;
  CeremonyClock clock_;
  Measure measure_;
};

// The process-wide offset, refreshed when due (blocks during a refresh).
std::int64_t cached_ntp_offset();
// The same as an awaitable for tasks on a runtime (see offset_async).
asio::awaitable<std::int64_t> cached_ntp_offset_async();

// local_unix_secs() plus the cached offset, saturating at 0 and at u64 max.
std::uint64_t corrected_unix_secs();
// The same for tasks on a runtime; the local seconds are read first.
asio::awaitable<std::uint64_t> corrected_unix_secs_async();
std::uint64_t apply_offset(std::uint64_t local, std::int64_t offset);

}  // namespace vyr::ntp
