#include "links/supervision/link_proof_throttle.h"

#include <algorithm>

#include "links/codec/link_fields.h"

namespace brellix::links {

LinkProofThrottle::LinkProofThrottle(std::chrono::milliseconds longest)
    : longest_(std::clamp(longest, kFirstBackOff, kLongestBackOff)) {}

std::chrono::nanoseconds LinkProofThrottle::remaining(const Keys& keys, std::string_view key,
                                                      runtime::SteadyTime now) const {
  auto it = keys.find(key);
  if (it == keys.end() || it->second.until <= now) return std::chrono::nanoseconds::zero();
  return it->second.until - now;
}

LinkProofThrottle::Turn::~Turn() {
  if (!throttle_) return;
  std::lock_guard lock(throttle_->mutex_);
  if (auto it = throttle_->attempts_.find(name_); it != throttle_->attempts_.end() && --it->second == 0) {
    throttle_->attempts_.erase(it);
  }
}

std::optional<LinkProofThrottle::Turn> LinkProofThrottle::take_turn(std::string_view name, runtime::SteadyTime now) {
  std::string lowered = lower_ascii_text(name);
  std::lock_guard lock(mutex_);
  auto held = names_.find(lowered);
  const bool held_back = held != names_.end() && held->second.failures > 0 && now - held->second.last < kForgetAfter;
  const std::uint32_t allowed = held_back ? kAttemptsWhileHeldBack : kAttemptsPerName;
  auto& under_way = attempts_[lowered];
  if (under_way >= allowed) {
    if (under_way == 0) attempts_.erase(lowered);
    ++refused_;
    return std::nullopt;
  }
  ++under_way;
  return Turn(*this, std::move(lowered));
}

std::chrono::nanoseconds LinkProofThrottle::delay(std::string_view address, std::string_view name,
                                                  runtime::SteadyTime now) const {
  const std::string lowered = lower_ascii_text(name);
  std::lock_guard lock(mutex_);
  return std::max(remaining(addresses_, address, now), remaining(names_, lowered, now));
}

void LinkProofThrottle::fail(Keys& keys, std::string_view key, runtime::SteadyTime now) {
  auto it = keys.find(key);
  if (it == keys.end()) {
    if (keys.size() >= kMaxKeys) {
      // The keys whose wait is over go first; failing that, the one whose
      // wait ends soonest.
      std::erase_if(keys, [now](const auto& entry) { return entry.second.until <= now; });
      if (keys.size() >= kMaxKeys) {
        keys.erase(std::min_element(keys.begin(), keys.end(), [](const auto& left, const auto& right) {
          return left.second.until < right.second.until;
        }));
      }
    }
    it = keys.emplace(std::string(key), Entry{}).first;
  }
  auto& entry = it->second;
  if (entry.failures > 0 && now - entry.last >= kForgetAfter) entry.failures = 0;
  entry.failures = std::min<std::uint32_t>(entry.failures + 1, 32);
  auto wait = kFirstBackOff;
  for (std::uint32_t i = 1; i < entry.failures && wait < longest_; ++i) wait *= 2;
  entry.last = now;
  entry.until = now + std::min(wait, longest_);
}

std::optional<std::string> LinkProofThrottle::record_failure(std::string_view address, std::string_view name,
                                                             runtime::SteadyTime now) {
  const std::string lowered = lower_ascii_text(name);
  std::lock_guard lock(mutex_);
  fail(addresses_, address, now);
  fail(names_, lowered, now);
  ++unlogged_;
  if (logged_at_ && now - *logged_at_ < kLogInterval) return std::nullopt;
  logged_at_ = now;
  const auto& by_address = addresses_.find(address)->second;
  const auto& by_name = names_.find(lowered)->second;
  const auto wait = std::max(by_address.until, by_name.until) - now;
  std::string line = "BRELLIX_SERVER_LINK_THROTTLED host=" + lowered + " ip=" + std::string(address) +
                     " failures=" + std::to_string(std::max(by_address.failures, by_name.failures)) +
                     " backoff_ms=" +
                     std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) +
                     " wrong_answers=" + std::to_string(unlogged_) + " refused=" + std::to_string(refused_);
  unlogged_ = 0;
  refused_ = 0;
  return line;
}

void LinkProofThrottle::record_success(std::string_view address, std::string_view name) {
  const std::string lowered = lower_ascii_text(name);
  std::lock_guard lock(mutex_);
  if (auto it = addresses_.find(address); it != addresses_.end()) addresses_.erase(it);
  if (auto it = names_.find(lowered); it != names_.end()) names_.erase(it);
}

}  // namespace brellix::links
