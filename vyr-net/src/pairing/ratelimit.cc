/*
 * Throttles pairing per subnet. It allows one active ceremony at a time and imposes an exponential
 * backoff after failures. A ceremony left active past kStaleSecs is counted as failed. Entries are
 * created only by try_begin, which should come before on_failure or on_success.
 */
#include "vyr/net/pairing/ratelimit.h"

#include <limits>

namespace vyr::ratelimit {

// n failures give 2^(n-1) seconds, capped at kMaxBackoffSecs; for example 3 failures give 4 s.
std::uint64_t backoff_secs(std::uint32_t failures) {
  if (failures == 0) return 0;
  if (failures > 12) return kMaxBackoffSecs;  // 2^12 already exceeds an hour
  std::uint64_t secs = std::uint64_t{1} << (failures - 1);
  return secs < kMaxBackoffSecs ? secs : kMaxBackoffSecs;
}

std::uint64_t RateLimitEntry::record_failure(std::uint64_t now) {
  // The failure count saturates rather than wrapping, and blocked_until saturates at the u64
  // maximum.
  if (failures != std::numeric_limits<std::uint32_t>::max()) ++failures;
  std::uint64_t backoff = backoff_secs(failures);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  blocked_until = now > kMax - backoff ? kMax : now + backoff;
  return blocked_until;
}

std::string RateLimitError::display() const {
  if (kind == Kind::AlreadyActive) return "a pairing ceremony is already active for this subnet";
  return "pairing rate-limited \u2014 retry in " + std::to_string(retry_secs) + "s";
}

std::expected<void, RateLimitError> RateLimiter::try_begin(const std::string& subnet, std::uint64_t now) {
  // operator[] creates an empty entry for a new subnet. A clock earlier than active_since counts
  // as zero elapsed time.
  RateLimitEntry& entry = entries_[subnet];
  if (entry.active_since) {
    std::uint64_t elapsed = now > *entry.active_since ? now - *entry.active_since : 0;
    if (elapsed < kStaleSecs) return std::unexpected(RateLimitError::already_active());
    // Nobody reported the end of that ceremony: count it as failed.
    entry.active_since.reset();
    entry.record_failure(now);
  }
  // The retry time reported is the seconds left until blocked_until.
  if (now < entry.blocked_until) return std::unexpected(RateLimitError::rate_limited(entry.blocked_until - now));
  entry.active_since = now;
  return {};
}

// An unknown subnet is ignored.
void RateLimiter::on_failure(const std::string& subnet, std::uint64_t now) {
  auto it = entries_.find(subnet);
  if (it == entries_.end()) return;
  it->second.active_since.reset();
  it->second.record_failure(now);
}

void RateLimiter::on_success(const std::string& subnet) {
  auto it = entries_.find(subnet);
  if (it == entries_.end()) return;
  it->second.active_since.reset();
  it->second.failures = 0;
  it->second.blocked_until = 0;
}

const RateLimitEntry* RateLimiter::find(std::string_view subnet) const {
  auto it = entries_.find(subnet);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace vyr::ratelimit
