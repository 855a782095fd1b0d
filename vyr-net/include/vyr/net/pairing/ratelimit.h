// Per-subnet admission of pairing ceremonies: one running ceremony at a
// time, and a block after failures that doubles up to one hour. Times are
// Unix seconds of the ceremony clock, passed in by the caller. No lock of
// its own: the owner serialises access.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vyr::ratelimit {

// A running ceremony older than this is stale and counts as a failure.
inline constexpr std::uint64_t kStaleSecs = 60;
inline constexpr std::uint64_t kMaxBackoffSecs = 3600;

// 0 for none, then 1, 2, 4, ... seconds, at most one hour.
std::uint64_t backoff_secs(std::uint32_t failures);

struct RateLimitEntry {
  std::optional<std::uint64_t> active_since;
  std::uint64_t blocked_until = 0;
  std::uint32_t failures = 0;

  // Counts one more failure and blocks from now; returns blocked_until.
  std::uint64_t record_failure(std::uint64_t now);
  bool operator==(const RateLimitEntry&) const = default;
};

struct RateLimitError {
  enum class Kind { AlreadyActive, RateLimited };
  Kind kind = Kind::AlreadyActive;
  std::uint64_t retry_secs = 0;  // RateLimited only

  static RateLimitError already_active() { return {Kind::AlreadyActive, 0}; }
  static RateLimitError rate_limited(std::uint64_t secs) { return {Kind::RateLimited, secs}; }
  std::string display() const;
  bool operator==(const RateLimitError&) const = default;
};

class RateLimiter {
 public:
  // Admits an attempt for the subnet at now, or says why not.
  std::expected<void, RateLimitError> try_begin(const std::string& subnet, std::uint64_t now);
  void on_failure(const std::string& subnet, std::uint64_t now);
  void on_success(const std::string& subnet);

  // The subnet's entry, if any attempt was ever made for it.
  const RateLimitEntry* find(std::string_view subnet) const;
  bool empty() const { return entries_.empty(); }

 private:
  std::map<std::string, RateLimitEntry, std::less<>> entries_;
};

}  // namespace vyr::ratelimit
