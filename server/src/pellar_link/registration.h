// Device registration: the server registers itself with the service under an
// e-mail address and a fresh X25519 key, polls until the operator confirmed
// it, and stores the account whose password the service sealed to the key.
// Every operation blocks (database, one HTTPS exchange at most): run it on the
// blocking pool. Start, poll and cancel may overlap; the link-state lock
// orders their writes and is never held during a request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pellar_link/link.h"

namespace brellix::pellar_link {

// The machine identifier, trimmed; none when absent or empty.
std::optional<std::string> read_machine_guid_text(const PellarLink& link);
// 64 lower-case hex digits of SHA-256("brellix-device:" + text).
std::string derive_device_id(std::string_view device_text);

// Seconds since 1970 of "YYYY-MM-DDTHH:MM:SS[fraction](Z|+00:00)"; none for
// anything else (other offsets included).
std::optional<std::int64_t> parse_rfc3339_utc(std::string_view text);

LinkResult<void> start_device_registration(PellarLink& link, std::string_view email, std::string_view locale,
                                           std::int64_t now);

// Finished: nothing to poll until woken; a number: poll again after that many seconds.
struct RegistrationPoll {
  std::optional<std::uint64_t> poll_after;
  bool finished() const { return !poll_after; }
};
LinkResult<RegistrationPoll> poll_device_registration(PellarLink& link, std::int64_t now);

LinkResult<void> complete_device_registration(PellarLink& link, const StoredRegistration& registration,
                                              const SealedPassword& sealed, const std::optional<std::string>& email);

// Prints "BRELLIX_PELLAR_REGISTRATION outcome=..."; changes the state only
// while the pending registration still has `id`.
LinkResult<void> record_registration_outcome(PellarLink& link, std::string_view id, std::string_view outcome,
                                             std::optional<StoredAccount> account);

LinkResult<void> cancel_device_registration(PellarLink& link);

}  // namespace brellix::pellar_link
