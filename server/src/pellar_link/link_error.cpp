#include "pellar_link/link_error.h"

#include "support/unicode.h"

namespace brellix::pellar_link {
namespace {

std::string delay_text(const std::optional<std::uint64_t>& delay) {
  return delay ? "Some(" + std::to_string(*delay) + ")" : std::string("None");
}

}  // namespace

std::string debug_form(const PellarLinkError& error) {
  switch (error.kind) {
    case PellarLinkErrorKind::Invalid:
      return "Invalid";
    case PellarLinkErrorKind::NotLinked:
      return "NotLinked";
    case PellarLinkErrorKind::BadCredentials:
      return "BadCredentials";
    case PellarLinkErrorKind::Rejected:
      return "Rejected(\"" + error.code + "\")";
    case PellarLinkErrorKind::RateLimited:
      return "RateLimited(" + delay_text(error.retry_after) + ")";
    case PellarLinkErrorKind::Unavailable:
      return "Unavailable(\"" + error.code + "\", " + delay_text(error.retry_after) + ")";
    case PellarLinkErrorKind::Unreachable:
      return "Unreachable";
    case PellarLinkErrorKind::Unexpected:
      return "Unexpected";
    case PellarLinkErrorKind::Storage:
      break;
  }
  return "Storage";
}

PellarLinkError classify_failed_reply(const std::optional<reachability::ServiceReply>& reply) {
  if (!reply) return PellarLinkError::of(PellarLinkErrorKind::Unreachable);
  switch (reply->status) {
    case 400:
    case 409:
    case 422:
      return PellarLinkError{PellarLinkErrorKind::Rejected,
                             reachability::parse_error_body(reply->body).value_or("bad_request"), std::nullopt};
    case 401:
      return PellarLinkError::of(PellarLinkErrorKind::BadCredentials);
    case 429:
      return PellarLinkError{PellarLinkErrorKind::RateLimited, {}, reply->retry_after};
    case 503:
      return PellarLinkError{PellarLinkErrorKind::Unavailable,
                             reachability::parse_error_body(reply->body).value_or("maintenance"), reply->retry_after};
    default:
      return PellarLinkError::of(PellarLinkErrorKind::Unexpected);
  }
}

LinkResult<std::string> validate_account_email(std::string_view text) {
  const std::string_view trimmed = support::trim_white_space(text);
  if (trimmed.empty() || trimmed.size() > 254) return link_failure(PellarLinkErrorKind::Invalid);
  for (std::size_t offset = 0; offset < trimmed.size();) {
    const auto code_point = support::next_code_point(trimmed, offset);
    if (!code_point) return link_failure(PellarLinkErrorKind::Invalid);
    if (support::is_white_space(*code_point) || *code_point <= 0x1F || (*code_point >= 0x7F && *code_point <= 0x9F)) {
      return link_failure(PellarLinkErrorKind::Invalid);
    }
  }
  const auto at = trimmed.find('@');
  if (at == std::string_view::npos || at == 0 || trimmed.find('.', at + 1) == std::string_view::npos) {
    return link_failure(PellarLinkErrorKind::Invalid);
  }
  return std::string(trimmed);
}

}  // namespace brellix::pellar_link
