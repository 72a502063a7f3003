// The result of every administration certificate check, per host and
// overall: a code whose number orders the overall choice and the schedule,
// and a word that is stored, logged and shown exactly as written.
// Plain values; safe anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brellix::admin_https {

enum class AdminCertificateResult : std::uint8_t {
  Received = 0,
  Current = 1,
  Applied = 2,
  NotRequested = 3,
  ApplyLimited = 4,
  Pending = 5,
  Failed = 6,
  Suspended = 7,
  NotLinked = 8,
  InvalidCertificate = 9,
  StorageFailed = 10,
  PellarBadCredentials = 11,
  PellarRejected = 12,
  PellarRateLimited = 13,
  PellarUnavailable = 14,
  PellarUnreachable = 15,
};

// "received", "current", "applied", "not_requested", "apply_limited",
// "pending", "failed", "suspended", "not_linked", "invalid_certificate",
// "storage_failed", "pellar_bad_credentials", "pellar_rejected",
// "pellar_rate_limited", "pellar_unavailable", "pellar_unreachable".
std::string_view result_word(AdminCertificateResult result);

}  // namespace brellix::admin_https
