#include "admin/bans/ban_routes.h"

#include <array>
#include <utility>

#include "admin/documents/reader.h"
#include "admin/errors.h"
#include "admin/management/route_support.h"
#include "admin/users/user_routes.h"
#include "channels/text_utilities.h"
#include "features/command/bans.h"
#include "features/moderation/ban_list.h"
#include "observability/recorders.h"
#include "persistence/ip_text.h"
#include "support/unicode.h"

namespace brellix::admin {

namespace {


constexpr std::array<FieldSpec, 4> kAddFields{{
    {"username", FieldKind::Text, Presence::DefaultedOrNull},
    {"ipAddress", FieldKind::Text, Presence::DefaultedOrNull},
    {"durationSecs", FieldKind::U64, Presence::DefaultedOrNull},
    {"reason", FieldKind::Text, Presence::Defaulted},
}};
constexpr documents::DocumentSpec kAddDocument{"AddBanDocument", kAddFields, true};
constexpr std::array<FieldSpec, 3> kUnbanFields{{
    {"username", FieldKind::Text, Presence::DefaultedOrNull},
    {"ipAddress", FieldKind::Text, Presence::DefaultedOrNull},
    {"reason", FieldKind::Text, Presence::Defaulted},
}};
constexpr documents::DocumentSpec kUnbanDocument{"UnbanDocument", kUnbanFields, false};

constexpr std::uint64_t kLongestBan = 2147483647;

bool forbidden_side(const std::optional<std::string>& side) {
  return side && channels::has_invalid_ban_target_char(support::trim_white_space(*side));
}

// An address with ":" must read as an IPv6 address or network.
bool unreadable_address(const std::optional<std::string>& address) {
  return address && address->find(':') != std::string::npos && !persistence::canonical_ip_text(*address);
}

http::Response ok(unsigned status) { return json_response(status, R"({"ok":true})"); }

struct AddBan {
  std::string mask;
  std::optional<std::int64_t> duration;
  std::string reason;
};

runtime::Awaitable<http::Response> post_bans(ManagementState state, http::Request request) {
  http::Response response;
  auto read = read_acted_request(request, kAddDocument);
  std::optional<AddBan> accepted;
  if (!read) {
    response = std::move(read.error());
  } else {
    const auto& document = read->document;
    const auto user = optional_text(document, 0);
    const auto address = optional_text(document, 1);
    const auto* duration = std::get_if<std::uint64_t>(&document[2]);
    const std::string reason = optional_text(document, 3).value_or("");
    auto mask = build_ban_mask(user, address);
    if (forbidden_side(user) || forbidden_side(address) || unreadable_address(address) || !mask) {
      response = error_response(400, "invalid_ban_target");
    } else if (duration && *duration != 0 && (*duration < 60 || *duration > kLongestBan)) {
      response = error_response(400, "invalid_ban_duration");
    } else if (has_control_character(reason)) {
      response = error_response(400, "invalid_ban_reason");
    } else {
      accepted = AddBan{std::move(*mask), std::nullopt, std::string(support::trim_white_space(reason))};
      if (duration) accepted->duration = static_cast<std::int64_t>(*duration);
    }
  }
  if (accepted) {
    const auto& runtime = state.backend->parts().runtime;
    const std::uint64_t default_timeout = co_await features::default_ban_timeout(runtime);
    auto banning = features::admin_ban(runtime, accepted->mask, accepted->reason, accepted->duration, default_timeout);
    auto banned = co_await std::move(banning);
    std::optional<UserOperationFailure> failure;
    if (!banned) failure = failure_of(banned.error());
    observability::record_audit_recorded_event(state.recorder, read->actor, observability::AuditAction::AdminBanAdd,
                                               accepted->mask, audit_outcome_of(failure));
    if (!failure) {
      response = ok(201);
    } else if (*failure == UserOperationFailure::Conflict) {
      response = error_response(409, "ban_exists");
    } else if (*failure == UserOperationFailure::Rejected) {
      response = error_response(400, "invalid_ban_duration");
    } else {
      response = error_response(503, "ban_unavailable");
    }
  }
  co_return response;
}

runtime::Awaitable<http::Response> post_bans_unban(ManagementState state, http::Request request) {
  http::Response response;
  auto read = read_acted_request(request, kUnbanDocument);
  std::optional<std::pair<std::string, std::string>> accepted;
  if (!read) {
    response = std::move(read.error());
  } else {
    const auto& document = read->document;
    const auto user = optional_text(document, 0);
    const auto address = optional_text(document, 1);
    std::string reason = optional_text(document, 2).value_or("");
    auto mask = build_ban_mask(user, address);
    // The sides and the reason go into the unban command and its notices:
    // the add route's character checks keep them to one field and one line.
    if (forbidden_side(user) || forbidden_side(address) || !mask) {
      response = error_response(400, "invalid_ban_target");
    } else if (has_control_character(reason)) {
      response = error_response(400, "invalid_ban_reason");
    } else {
      accepted.emplace(std::move(*mask), std::move(reason));
    }
  }
  if (accepted) {
    auto lifting = features::admin_unban(state.backend->parts().runtime, accepted->first, accepted->second);
    auto lifted = co_await std::move(lifting);
    observability::AuditOutcome outcome = observability::AuditOutcome::Success;
    if (!lifted) {
      outcome = lifted.error() == features::AdminActionError::NotFound ? observability::AuditOutcome::Rejected
                                                                      : observability::AuditOutcome::Failure;
    }
    observability::record_audit_recorded_event(state.recorder, read->actor, observability::AuditAction::AdminBanRemove,
                                               accepted->first, outcome);
    if (lifted) {
      response = ok(200);
    } else if (lifted.error() == features::AdminActionError::NotFound) {
      response = error_response(404, "ban_not_found");
    } else {
      response = error_response(503, "ban_removal_unavailable");
    }
  }
  co_return response;
}

}  // namespace

std::optional<std::string> build_ban_mask(const std::optional<std::string>& user,
                                          const std::optional<std::string>& address) {
  auto side = [](const std::optional<std::string>& text) {
    const std::string_view trimmed = text ? support::trim_white_space(*text) : std::string_view();
    return trimmed.empty() ? std::string("*") : std::string(trimmed);
  };
  std::string user_side = side(user);
  std::string address_side = side(address);
  if (user_side == "*" && address_side == "*") return std::nullopt;
  return user_side + "!" + address_side;
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // U+0080 to U+009F: C2 80 to C2 9F in UTF-8.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

void add_ban_routes(http::Router& router, const ManagementState& state) {
  router.route("/api/v1/admin/bans", "POST", http::bind_state<post_bans>(state));
  router.route("/api/v1/admin/bans/unban", "POST", http::bind_state<post_bans_unban>(state));
}

}  // namespace brellix::admin
