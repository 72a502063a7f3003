// The failure of every dynamic-DNS link operation, and how a service reply
// that an operation cannot use becomes one. Plain values; safe anywhere.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "reachability/service_transport.h"

namespace brellix::pellar_link {

enum class PellarLinkErrorKind : std::uint8_t {
  Invalid,
  NotLinked,
  BadCredentials,
  Rejected,     // carries the service's code
  RateLimited,  // carries an optional retry delay
  Unavailable,  // carries the code and an optional retry delay
  Unreachable,
  Unexpected,
  Storage,
};

struct PellarLinkError {
  PellarLinkErrorKind kind = PellarLinkErrorKind::Unexpected;
  std::string code;
  std::optional<std::uint64_t> retry_after;

  static PellarLinkError of(PellarLinkErrorKind kind) { return PellarLinkError{kind, {}, std::nullopt}; }
  bool is(PellarLinkErrorKind k) const { return kind == k; }
  bool operator==(const PellarLinkError&) const = default;
};

template <class T>
using LinkResult = std::expected<T, PellarLinkError>;

inline std::unexpected<PellarLinkError> link_failure(PellarLinkErrorKind kind) {
  return std::unexpected(PellarLinkError::of(kind));
}

// The form of event lines: the variant name, then for Rejected
// `Rejected("code")`, RateLimited `RateLimited(Some(120))` or
// `RateLimited(None)`, Unavailable `Unavailable("code", None)`.
std::string debug_form(const PellarLinkError& error);

// No reply: Unreachable; 400, 409, 422: Rejected with the body's code or
// "bad_request"; 401: BadCredentials; 429: RateLimited with the delay; 503:
// Unavailable with the code or "maintenance" and the delay; else Unexpected.
PellarLinkError classify_failed_reply(const std::optional<reachability::ServiceReply>& reply);

// The trimmed address: 1 to 254 bytes, no white space or control character,
// an "@" not first and a "." after it; Invalid otherwise.
LinkResult<std::string> validate_account_email(std::string_view text);

}  // namespace brellix::pellar_link
