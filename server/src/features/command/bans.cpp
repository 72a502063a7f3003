#include "features/command/bans.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "channels/text_utilities.h"
#include "features/command/category_notices.h"
#include "features/command/notice_frames.h"
#include "features/command/wallops.h"
#include "features/command/operation_steps.h"
#include "observability/event_line.h"
#include "persistence/account_name_rule.h"
#include "persistence/accounts/account_rows.h"
#include "persistence/accounts/ban_masks.h"
#include "persistence/accounts/ban_store.h"
#include "persistence/accounts/registered_accounts.h"
#include "persistence/accounts/registration.h"
#include "protocol/fields.h"
#include "registry/ban_expiry.h"
#include "platform/time_texts.h"
#include "support/unicode.h"
#include "texts/message_renderers.h"

namespace brellix::features {
namespace {

using texts::Key;

std::uint64_t unix_now() {
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::vector<std::string> fields_of(std::string_view payload) {
  std::vector<std::string> fields;
  for (const auto& range : protocol::split_fields(payload)) {
    fields.push_back(support::decode_utf8_lossy(range.in(payload)));
  }
  return fields;
}

std::string lowered(std::string_view text) {
  auto lower = support::lowercase_utf8(text);
  return lower ? std::move(*lower) : std::string(text);
}

BanCommandResult reply(const BanCommandRequest& request, const texts::Payload& bytes) {
  BanCommandResult result;
  if (!bytes) return result;
  if (auto frame = protocol::error_frame(bytes->view(), request.runtime.max_payload)) result.replies.push_back(std::move(*frame));
  return result;
}

void notify_mban(const CommandRuntime& runtime, std::string text, observability::AdminActionRecord record) {
  (void)send_privileged_target_notice(runtime, kCategoryMban, text, std::move(record));
}

// Runs a ban-store call on the worker limit; nothing when the store or the
// limit failed (the persistence error kind is kept for the caller).
template <typename T, typename Call>
runtime::Awaitable<std::expected<T, std::optional<persistence::PersistenceErrorKind>>> store_call(
    CommandRuntime runtime, Call call) {
  std::expected<T, std::optional<persistence::PersistenceErrorKind>> answer = std::unexpected(std::nullopt);
  if (runtime.login_auth && runtime.database) {
    auto kind = std::make_shared<std::optional<persistence::PersistenceErrorKind>>();
    auto job = [database = runtime.database, call = std::move(call), kind]() -> registry::StoreResult<T> {
      auto done = call(*database);
      if (!done) {
        *kind = done.error().kind;
        return std::unexpected(registry::StoreFailure{persistence::persistence_error_detail(done.error())});
      }
      if constexpr (std::is_void_v<T>) {
        return {};
      } else {
        return std::move(*done);
      }
    };
    auto result = co_await runtime.login_auth->run_store_call(std::move(job));
    if (result) {
      if constexpr (std::is_void_v<T>) {
        answer = {};
      } else {
        answer = std::move(*result);
      }
    } else {
      answer = std::unexpected(*kind);
    }
  }
  co_return answer;
}

registry::BanExpiryContext ban_expiry_context(const CommandRuntime& runtime) {
  registry::BanExpiryContext context;
  context.server_name = runtime.server_name;
  context.locale = runtime.locale;
  context.notify = [runtime](std::uint64_t category, std::string text, observability::AdminActionRecord action) {
    (void)send_privileged_target_notice(runtime, static_cast<std::uint32_t>(category), text, std::move(action));
  };
  return context;
}

}  // namespace

std::string format_unix_time(std::uint64_t seconds) {
  // No time (0) and times past the year 9999 show as the epoch.
  const auto clamped = static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, platform::kLastTextSecond + 1));
  return platform::format_utc_timestamp(clamped).value_or("1970-01-01T00:00:00Z");
}

std::string payload_tail_from_field(std::string_view payload, std::size_t n) {
  auto range = protocol::locate_field(payload, n);
  if (!range) return {};
  return support::decode_utf8_lossy(range->in(payload));
}

std::int64_t parse_i32_or_default(std::optional<std::string_view> text, std::int64_t fallback) {
  if (!text || text->empty()) return fallback;
  std::string_view digits = *text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fallback;
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fallback;
    value = value * 10 + (c - '0');
    if (value > 2147483648ll) return fallback;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max() || value < std::numeric_limits<std::int32_t>::min()) {
    return fallback;
  }
  return value;
}

std::string ban_link_payload(std::string_view target, std::int64_t timeout, std::string_view reason) {
  std::string payload = quote_field_if_spaced(target) + " " + std::to_string(timeout);
  if (!reason.empty()) payload.append(" ").append(reason);
  return payload;
}

std::string changeban_link_payload(std::string_view target, std::uint64_t expiry, std::string_view reason) {
  return quote_field_if_spaced(target) + " " + std::to_string(expiry) + " " + quote_field_if_spaced(reason);
}

std::pair<std::string_view, std::string_view> split_ban_target(std::string_view target) {
  if (auto bang = target.find('!'); bang != std::string_view::npos) {
    return {target.substr(0, bang), target.substr(bang + 1)};
  }
  if (persistence::name_is_address_like(target)) return {std::string_view("*"), target};
  return {target, std::string_view("*")};
}

std::string parse_ban_target(std::string_view target) {
  auto lower_ascii = [](std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  };
  auto [user, address] = split_ban_target(target);
  std::string user_part = user.empty() ? "*" : lower_ascii(user);
  std::string address_part = lower_ascii(address);
  if (address_part.empty() || address_part == "*.*" || address_part == "*.*.*" || address_part == "*.*.*.*") {
    address_part = "*";
  }
  return user_part + "!" + address_part;
}

namespace {

// What a ban asks besides its mask: the reason as given (maybe empty) and
// the timeout in seconds (0: the ban never expires).
struct BanArguments {
  std::string reason;
  std::int64_t timeout = 0;
};

// A ban (612) reads "<mask> <reason> <seconds>" when it has exactly three
// fields and the last is all digits, else "<mask> [reason...]"; a ban with
// its timeout first (8116) reads
// "<mask> [seconds] [reason...]". A missing or unreadable timeout is the
// default one.
BanArguments parse_ban_arguments(const BanCommandRequest& request, const std::vector<std::string>& fields) {
  const std::int64_t fallback = request.default_timeout > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                    ? std::numeric_limits<std::int64_t>::max()
                                    : static_cast<std::int64_t>(request.default_timeout);
  BanArguments arguments;
  arguments.timeout = fallback;
  if (request.message_type == 612) {
    const bool all_digits = fields.size() == 3 && !fields[2].empty() &&
                            fields[2].find_first_not_of("0123456789") == std::string::npos;
    if (all_digits) {
      arguments.reason = fields[1];
      arguments.timeout = parse_i32_or_default(fields[2], fallback);
    } else {
      arguments.reason = fields.size() == 2 ? fields[1] : payload_tail_from_field(request.payload, 1);
    }
  } else {
    arguments.timeout = parse_i32_or_default(
        fields.size() > 1 ? std::optional<std::string_view>(fields[1]) : std::nullopt, fallback);
    arguments.reason = fields.size() == 3 ? fields[2] : payload_tail_from_field(request.payload, 2);
  }
  return arguments;
}

// The answer to a mask that cannot be stored; nothing when it can.
std::optional<BanCommandResult> refuse_mask(const BanCommandRequest& request, const std::string& target,
                                            const persistence::BanMaskKeys& keys) {
  // A mask of "*" on both sides names nobody, and a mask with a control
  // character names no user or address anyone can have: the store refuses
  // both, so they are refused here like a mask of an IPv6 pattern, with the
  // mask named. A linked server's command is dropped without an answer.
  const bool names_nobody =
      (keys.name_key == "*" && keys.address_key == "*") || !persistence::has_no_control_characters(target);
  if (names_nobody && request.relayed) return BanCommandResult{};
  if (names_nobody || (!request.relayed && persistence::is_ipv6_ban_pattern(target))) {
    return reply(request, texts::render_invalid_command_bytes(request.runtime.locale, target, request.encoding));
  }
  return std::nullopt;
}

// The row of a new ban, set by the actor now; nothing when no id could be
// had.
std::optional<persistence::NewBan> new_ban_row(const BanCommandRequest& request, const persistence::BanMaskKeys& keys,
                                               const std::string& stored_reason, std::int64_t timeout,
                                               std::uint64_t now) {
  auto id = persistence::new_account_id();
  if (!id) return std::nullopt;
  persistence::NewBan ban;
  ban.id.assign(id->begin(), id->end());
  if (keys.name_key != "*") ban.username = keys.name_key;
  if (keys.address_key != "*") ban.ip_address = keys.address_key;
  ban.reason = stored_reason;
  ban.admin = request.actor_name;
  ban.banned_at = static_cast<std::int64_t>(now);
  ban.banned_at_utc = format_unix_time(now);
  if (timeout != 0) {
    std::uint64_t expires = now > std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(timeout)
                                ? std::numeric_limits<std::uint64_t>::max()
                                : now + static_cast<std::uint64_t>(timeout);
    ban.expires_at = static_cast<std::int64_t>(
        std::min<std::uint64_t>(expires, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    ban.expires_at_utc = format_unix_time(expires);
  }
  return ban;
}

// The answer to a ban the store did not take: the actor is told of a ban
// that exists already; any other failure is logged and answered with nothing.
BanCommandResult ban_not_added(const BanCommandRequest& request,
                               std::optional<persistence::PersistenceErrorKind> kind) {
  if (kind == persistence::PersistenceErrorKind::BanAlreadyExists) {
    return reply(request, texts::render_ban_already_exists_bytes(request.runtime.locale, request.encoding));
  }
  observability::write_event_line("OPENNAP_BAN_COMMAND_DEGRADED persistence");
  return BanCommandResult{};
}

void notify_ban_added(const BanCommandRequest& request, std::string_view target, const std::string& stored_reason,
                      std::int64_t timeout) {
  const auto& runtime = request.runtime;
  const auto lower_target = lowered(target);
  auto record = observability::new_admin_action(observability::NoticeKind::BanAdd,
                                                observability::NoticeSourceKind::Actor, request.actor_name,
                                                lower_target);
  observability::add_admin_action_field(record, observability::NoticeField::Reason, stored_reason);
  notify_mban(runtime,
              texts::render_ban_added(runtime.locale, request.actor_name, lower_target, stored_reason,
                                      static_cast<std::uint64_t>(timeout)),
              std::move(record));
}

void notify_bans_removed(const BanCommandRequest& request, std::string_view target,
                         const std::vector<persistence::BanEntry>& removed) {
  const auto& runtime = request.runtime;
  const auto lower_target = lowered(target);
  const auto comment = payload_tail_from_field(request.payload, 1);
  for (const auto& ban : removed) {
    auto record = observability::new_admin_action(observability::NoticeKind::BanRemove,
                                                  observability::NoticeSourceKind::Actor, request.actor_name,
                                                  lower_target);
    notify_mban(runtime,
                render_text(runtime, Key::BAN_REMOVED,
                            {{"actor", request.actor_name},
                             {"target", lower_target},
                             {"old_reason", ban.reason},
                             {"comment", comment}}),
                std::move(record));
  }
}

// The expiry a change ban asks for: a whole non-negative number of at most
// 18 digits, else the ban's current expiry (a negative one read as 0).
std::uint64_t requested_expiry(std::int64_t current, std::string_view text) {
  std::uint64_t expiry = static_cast<std::uint64_t>(std::max<std::int64_t>(current, 0));
  std::int64_t parsed = -1;
  std::string_view digits = text;
  bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  bool valid = !digits.empty() && digits.size() <= 18 && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (valid) parsed = std::stoll(std::string(digits)) * (negative ? -1 : 1);
  if (valid && parsed >= 0) expiry = static_cast<std::uint64_t>(parsed);
  return expiry;
}

void notify_ban_changed(const BanCommandRequest& request, const std::string& target, std::uint64_t new_expiry,
                        const persistence::BanExpiryUpdate& change) {
  const auto& runtime = request.runtime;
  if (change.expiry_changed) {
    auto expiry_text = channels::format_optional_local_timestamp(new_expiry != 0, new_expiry);
    auto record = observability::new_admin_action(observability::NoticeKind::BanExpiryChange,
                                                  observability::NoticeSourceKind::Actor, request.actor_name, target);
    if (expiry_text) observability::add_admin_action_field(record, observability::NoticeField::Expiry, *expiry_text);
    notify_mban(runtime,
                texts::render_ban_expiry_changed(runtime.locale, request.actor_name, target,
                                                 expiry_text ? std::optional<std::string_view>(*expiry_text)
                                                             : std::nullopt),
                std::move(record));
  }
  if (change.reason_changed) {
    auto record = observability::new_admin_action(observability::NoticeKind::BanReasonChange,
                                                  observability::NoticeSourceKind::Actor, request.actor_name, target);
    observability::add_admin_action_field(record, observability::NoticeField::Reason, change.ban.reason);
    notify_mban(runtime, texts::render_ban_reason_changed(runtime.locale, request.actor_name, target, change.ban.reason),
                std::move(record));
  }
}

// Ban (612) and ban with its timeout first (8116). `fields` holds the mask
// at least.
runtime::Awaitable<BanCommandResult> run_ban(BanCommandRequest request, std::vector<std::string> fields) {
  std::optional<BanCommandResult> result;
  const auto& runtime = request.runtime;
  const std::string& target = fields[0];
  const std::uint64_t now = unix_now();
  do {
    const auto arguments = parse_ban_arguments(request, fields);
    const std::int64_t timeout = arguments.timeout;
    if (timeout < 0 || (timeout >= 1 && timeout <= 59)) {
      result = BanCommandResult{};
      break;
    }
    const auto keys = persistence::parse_ban_mask(target);
    if (auto refusal = refuse_mask(request, target, keys)) {
      result = std::move(*refusal);
      break;
    }
    const std::string stored_reason = arguments.reason.empty() ? "n/a" : arguments.reason;
    auto ban = new_ban_row(request, keys, stored_reason, timeout, now);
    if (!ban) {
      result = BanCommandResult{};
      break;
    }
    co_await lift_expired_bans(runtime, now);
    auto add = [ban = std::move(*ban)](const persistence::MainDatabase& database) {
      return persistence::add_ban(database, ban);
    };
    auto added = co_await store_call<void>(runtime, std::move(add));
    if (!added) {
      result = ban_not_added(request, added.error());
      break;
    }
    notify_ban_added(request, target, stored_reason, timeout);
    auto payload = ban_link_payload(target, timeout, arguments.reason);
    co_await broadcast_privileged_link_message(runtime, 8116, request.actor_name, payload, request.relayed);
    result = BanCommandResult{true, {}};
  } while (false);
  co_return std::move(*result);
}

// Unban (614): every ban of the mask goes, each with its notice.
runtime::Awaitable<BanCommandResult> run_unban(BanCommandRequest request, std::string target) {
  BanCommandResult result;
  const auto& runtime = request.runtime;
  auto remove = [mask = target](const persistence::MainDatabase& database) {
    return persistence::remove_ban_by_mask(database, mask);
  };
  auto removed = co_await store_call<std::vector<persistence::BanEntry>>(runtime, std::move(remove));
  if (!removed) {
    observability::write_event_line("OPENNAP_UNBAN_DEGRADED persistence");
  } else {
    notify_bans_removed(request, target, *removed);
    co_await broadcast_privileged_link_message(runtime, 614, request.actor_name, request.payload, request.relayed);
    result = BanCommandResult{true, {}};
  }
  co_return result;
}

// Change ban (8117): "<mask> <expiry> [reason]". A linked server's change
// without a reason, an unknown mask and a change that changes nothing are
// dropped without an answer.
runtime::Awaitable<BanCommandResult> run_change_ban(BanCommandRequest request, std::vector<std::string> fields) {
  std::optional<BanCommandResult> result;
  const auto& runtime = request.runtime;
  const std::string& target = fields[0];
  do {
    if (fields.size() < 2) {
      result = reply(request, texts::render_wrong_number_of_arguments_bytes(runtime.locale, request.encoding));
      break;
    }
    if (fields.size() == 2 && request.relayed) {
      result = BanCommandResult{};
      break;
    }
    auto find = [mask = target](const persistence::MainDatabase& database) {
      return persistence::find_ban_by_mask(database, mask);
    };
    auto found = co_await store_call<std::optional<persistence::BanEntry>>(runtime, std::move(find));
    if (!found) {
      observability::write_event_line("OPENNAP_CHANGEBAN_DEGRADED persistence");
      result = BanCommandResult{};
      break;
    }
    if (!*found) {
      result = BanCommandResult{};
      break;
    }
    const std::uint64_t new_expiry = requested_expiry((*found)->expires_at, fields[1]);
    std::optional<std::string> new_reason;
    if (fields.size() > 2 && !fields[2].empty()) new_reason = fields[2];
    auto update = [mask = target, new_expiry, new_reason](const persistence::MainDatabase& database) {
      return persistence::update_ban_expiry(database, mask, new_expiry,
                                            new_reason ? std::optional<std::string_view>(*new_reason) : std::nullopt);
    };
    auto updated = co_await store_call<std::optional<persistence::BanExpiryUpdate>>(runtime, std::move(update));
    if (!updated) {
      observability::write_event_line("OPENNAP_CHANGEBAN_DEGRADED persistence");
      result = BanCommandResult{};
      break;
    }
    if (!*updated || (!(*updated)->expiry_changed && !(*updated)->reason_changed)) {
      result = BanCommandResult{};
      break;
    }
    const auto& change = **updated;
    notify_ban_changed(request, target, new_expiry, change);
    auto payload = changeban_link_payload(target, new_expiry, change.ban.reason);
    co_await broadcast_privileged_link_message(runtime, 8117, request.actor_name, payload, request.relayed);
    result = BanCommandResult{true, {}};
  } while (false);
  co_return std::move(*result);
}

}  // namespace

runtime::Awaitable<BanCommandResult> run_ban_command(BanCommandRequest request) {
  BanCommandResult result;
  const auto type = request.message_type;
  auto fields = fields_of(request.payload);
  if (type != 612 && type != 614 && type != 8116 && type != 8117) {
    // Not a command of the family: no answer.
  } else if (fields.empty()) {
    result = reply(request, texts::render_wrong_number_of_arguments_bytes(request.runtime.locale, request.encoding));
  } else if (type == 614) {
    std::string target = fields[0];
    result = co_await run_unban(std::move(request), std::move(target));
  } else if (type == 8117) {
    result = co_await run_change_ban(std::move(request), std::move(fields));
  } else {
    result = co_await run_ban(std::move(request), std::move(fields));
  }
  co_return result;
}

runtime::Awaitable<std::expected<void, AdminActionError>> admin_ban(CommandRuntime runtime, std::string target,
                                                                    std::string reason,
                                                                    std::optional<std::int64_t> timeout,
                                                                    std::uint64_t default_timeout) {
  std::expected<void, AdminActionError> outcome = std::unexpected(AdminActionError::Unavailable);
  auto console = read_console_name(runtime);
  const std::int64_t seconds = timeout.value_or(static_cast<std::int64_t>(default_timeout));
  const auto trimmed = std::string(support::trim_white_space(reason));
  if (console.empty()) {
    outcome = std::unexpected(AdminActionError::Unavailable);
  } else if ((seconds != 0 && (seconds < 60 || seconds > 2147483647)) || !fits_one_field(target)) {
    // Out of range, or a target that could not travel as one field.
    outcome = std::unexpected(AdminActionError::Rejected);
  } else {
    BanCommandRequest request;
    request.actor_name = console;
    request.payload = quote_field_if_spaced(target) + " " + std::to_string(seconds);
    if (!trimmed.empty()) request.payload.append(" ").append(trimmed);
    request.runtime = runtime;
    request.default_timeout = static_cast<std::uint64_t>(seconds);
    request.message_type = 8116;
    request.encoding = protocol::Encoding::Utf8;
    auto result = co_await run_ban_command(std::move(request));
    if (result.applied) {
      outcome = {};
    } else if (persistence::is_ipv6_ban_pattern(target)) {
      outcome = std::unexpected(AdminActionError::Rejected);
    } else {
      auto find = [mask = target](const persistence::MainDatabase& database) {
        return persistence::find_ban_by_mask(database, mask);
      };
      auto found = co_await store_call<std::optional<persistence::BanEntry>>(runtime, std::move(find));
      if (found && *found) {
        outcome = std::unexpected(AdminActionError::Exists);
      } else {
        observability::write_event_line("BRELLIX_ADMIN_BAN_DEGRADED dispatch");
        outcome = std::unexpected(AdminActionError::Unavailable);
      }
    }
  }
  co_return outcome;
}

runtime::Awaitable<std::expected<void, AdminActionError>> admin_unban(CommandRuntime runtime, std::string target,
                                                                      std::string comment) {
  std::expected<void, AdminActionError> outcome = std::unexpected(AdminActionError::Unavailable);
  auto console = read_console_name(runtime);
  if (!console.empty()) {
    auto find = [mask = target](const persistence::MainDatabase& database) {
      return persistence::find_ban_by_mask(database, mask);
    };
    auto found = co_await store_call<std::optional<persistence::BanEntry>>(runtime, std::move(find));
    if (!found) {
      observability::write_event_line("BRELLIX_ADMIN_UNBAN_DEGRADED lookup");
    } else if (!*found) {
      outcome = std::unexpected(AdminActionError::NotFound);
    } else {
      BanCommandRequest request;
      request.actor_name = console;
      request.payload = quote_field_if_spaced(target);
      const auto trimmed = support::trim_white_space(comment);
      if (!trimmed.empty()) request.payload.append(" ").append(trimmed);
      request.runtime = runtime;
      request.default_timeout = 2678400;
      request.message_type = 614;
      request.encoding = protocol::Encoding::Utf8;
      auto result = co_await run_ban_command(std::move(request));
      if (result.applied) {
        outcome = {};
      } else {
        observability::write_event_line("BRELLIX_ADMIN_UNBAN_DEGRADED dispatch");
      }
    }
  }
  co_return outcome;
}

runtime::Awaitable<void> lift_expired_bans(CommandRuntime runtime, std::uint64_t now_unix) {
  if (runtime.login_auth && runtime.login_auth->store()) {
    co_await registry::lift_expired_ban(*runtime.login_auth, ban_expiry_context(runtime), now_unix);
  }
}

void announce_expired_bans(const CommandRuntime& runtime, const std::vector<registry::BanRow>& removed,
                           std::uint64_t now_unix) {
  registry::announce_removed_bans(ban_expiry_context(runtime), removed, now_unix);
}

}  // namespace brellix::features
