#include "features/moderation/linked_commands.h"

#include <chrono>
#include <limits>

#include "features/command/category_notices.h"
#include "features/command/linked_actor.h"
#include "features/command/notice_frames.h"
#include "features/command/wallops.h"
#include "features/command/bans.h"
#include "features/command/live_user_changes.h"
#include "features/command/hotlist_notices.h"
#include "observability/event_line.h"
#include "persistence/accounts/ban_masks.h"
#include "persistence/accounts/ban_store.h"
#include "persistence/accounts/registered_accounts.h"
#include "protocol/fields.h"
#include "protocol/text_payload.h"
#include "registry/fanout.h"
#include "texts/message_renderers.h"

namespace brellix::features {
namespace {

constexpr std::string_view kLinkedPrefix = "OPENNAP_LINKED_PRIVILEGED_COMMAND_DEGRADED";
constexpr std::uint32_t kCategorySban = 0x40;

std::uint64_t unix_now() {
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

bool broadcast(const CommandRuntime& runtime, const protocol::Message& message, protocol::Encoding encoding) {
  const auto type = message.message_type;
  auto recipients = type == 627 ? runtime.registry->collect_wallop_recipients()
                                : runtime.registry->collect_announcement_recipients();
  auto text = protocol::decode_text(message.payload.view(), encoding);
  if (!text) {
    observability::write_event_line("{} error_id=text-decoding message_type={}", kLinkedPrefix, type);
    return false;
  }
  auto space = text->find(' ');
  if (space == std::string::npos) return false;
  std::string_view sender = std::string_view(*text).substr(0, space);
  std::string_view body = std::string_view(*text).substr(space + 1);
  record_console_broadcast(runtime, sender, body);
  if (!recipients) {
    observability::write_event_line("{} error_id=recipient-snapshot message_type={}", kLinkedPrefix, type);
    return false;
  }
  deliver_privileged_message(runtime, type, std::move(*recipients), sender, body, BroadcastLines{kLinkedPrefix, type});
  return true;
}

bool cloak(const CommandRuntime& runtime, const protocol::Message& message, const registry::OwningLink& link,
           protocol::Encoding encoding) {
  auto text = protocol::decode_text(message.payload.view(), encoding);
  if (!text) return false;
  auto space = text->find(' ');
  if (space == std::string::npos) return false;
  std::string name = text->substr(0, space);
  std::string state = text->substr(space + 1);
  std::uint8_t request = state == "1" ? 1 : (state == "0" ? 0 : 2);
  auto changed = runtime.egress->remote_users().set_remote_user_cloak(name, link, request);
  if (!changed) return false;
  if (const auto* code = std::get_if<std::uint8_t>(&*changed)) return *code == 2;
  const auto& user = std::get<registry::RemoteUserRecord>(*changed);
  const bool cloaked = (user.flags & 0x2) != 0;
  auto channels = runtime.egress->remote_users().list_remote_user_channels(user.nick);
  if (!channels) return false;
  send_cloak_notice(runtime, user.nick, cloaked, user.nick);
  if (runtime.live_changes) {
    auto notifications = runtime.live_changes->apply_remote_cloak_to_memberships(user, *channels, cloaked);
    if (!notifications) {
      observability::write_event_line("BRELLIX_CLOAK_DEGRADED linked-channel-visibility error=membership");
    } else if (!notifications->empty()) {
      (void)registry::deliver_grouped_frames(std::move(*notifications));
    }
  }
  notify_hotlist_watchers(runtime, user.nick, HotlistChange{!cloaked, user.link_speed, false, true});
  return true;
}

std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (value > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(c - '0')) / 10) {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::optional<std::int64_t> signed_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  auto value = unsigned_decimal(text);
  if (!value || *value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return negative ? -static_cast<std::int64_t>(*value) : static_cast<std::int64_t>(*value);
}

persistence::NewBan new_ban(std::string_view target, std::string admin, std::uint64_t created,
                            std::optional<std::uint64_t> expires, std::string reason) {
  persistence::NewBan ban;
  if (auto id = persistence::new_account_id()) ban.id.assign(id->begin(), id->end());
  auto keys = persistence::parse_ban_mask(target);
  if (keys.name_key != "*") ban.username = keys.name_key;
  if (keys.address_key != "*") ban.ip_address = keys.address_key;
  ban.banned_at = static_cast<std::int64_t>(std::min<std::uint64_t>(created, std::numeric_limits<std::int64_t>::max()));
  ban.banned_at_utc = format_unix_time(created);
  if (expires) {
    ban.expires_at =
        static_cast<std::int64_t>(std::min<std::uint64_t>(*expires, std::numeric_limits<std::int64_t>::max()));
    ban.expires_at_utc = format_unix_time(*expires);
  }
  ban.reason = std::move(reason);
  ban.admin = std::move(admin);
  return ban;
}

// Added (true), already there (false), or nothing on a store failure.
runtime::Awaitable<std::optional<bool>> store_ban(CommandRuntime runtime, persistence::NewBan ban) {
  std::optional<bool> answer;
  if (runtime.login_auth && runtime.database && !ban.id.empty()) {
    auto exists = std::make_shared<bool>(false);
    auto job = [database = runtime.database, ban = std::move(ban), exists]() -> registry::StoreResult<bool> {
      auto added = persistence::add_ban(*database, ban);
      if (added) return true;
      if (added.error().kind == persistence::PersistenceErrorKind::BanAlreadyExists) return false;
      return std::unexpected(registry::StoreFailure{persistence::persistence_error_detail(added.error())});
    };
    auto result = co_await runtime.login_auth->run_store_call(std::move(job));
    if (result) answer = *result;
  }
  co_return answer;
}

void write_broadcast_dropped(RemoteActorError error, const protocol::Message& message,
                             const LinkMessageOrigin& origin) {
  write_line("BRELLIX_LINK_PRIVILEGED_BROADCAST_DROPPED error_id=" + std::string(describe(error)) +
             " message_type=" + std::to_string(message.message_type) + " origin=" + std::to_string(origin.route_id) +
             " generation=" + std::to_string(origin.generation));
}

}  // namespace

bool apply_linked_privileged_command(const CommandRuntime& runtime, const protocol::Message& message,
                                     const registry::OwningLink& link, protocol::Encoding encoding) {
  if (!runtime.registry || !runtime.egress) return false;
  switch (message.message_type) {
    case 627:
    case 628: return broadcast(runtime, message, encoding);
    case 652: return cloak(runtime, message, link, encoding);
    default: return false;
  }
}

runtime::Awaitable<bool> apply_linked_ban_message(CommandRuntime runtime, std::uint16_t message_type,
                                                  std::string_view payload) {
  bool handled = false;
  const auto ranges = protocol::split_fields(payload);
  std::vector<std::string> fields;
  for (const auto& range : ranges) fields.emplace_back(range.in(payload));
  const std::uint64_t now = unix_now();
  if (message_type == 8021 && fields.size() >= 4) {
    auto created = unsigned_decimal(fields[2]);
    auto expires = unsigned_decimal(fields[3]);
    if (created && expires) {
      if (*created == 0 || (*expires != 0 && now != 0 && *expires < now)) {
        handled = true;
      } else {
        auto reason = payload_tail_from_field(payload, 4);
        auto stored = co_await store_ban(
            runtime, new_ban(fields[0], fields[1], *created,
                             *expires == 0 ? std::nullopt : std::optional<std::uint64_t>(*expires), reason));
        handled = stored.has_value();
      }
    }
  } else if (message_type == 8022 && fields.size() >= 4) {
    auto duration = signed_decimal(fields[2]);
    if (!duration || *duration <= 0 || now == 0) {
      handled = true;
    } else {
      std::uint64_t expires = now > std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(*duration)
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : now + static_cast<std::uint64_t>(*duration);
      auto stored = co_await store_ban(runtime, new_ban(fields[0], "server: " + fields[1], now, expires, fields[3]));
      handled = stored.has_value();
      const bool announce = !runtime.wallop_server_bans || runtime.wallop_server_bans->load();
      if (stored && *stored && announce) {
        auto text = texts::render_ban_added_wallop(runtime.locale, fields[1], fields[0], fields[3],
                                                   static_cast<std::uint64_t>(*duration));
        auto record = observability::new_admin_action(observability::NoticeKind::BanAdd,
                                                      observability::NoticeSourceKind::Server, fields[1], fields[0]);
        observability::add_admin_action_field(record, observability::NoticeField::Reason, fields[3]);
        (void)send_privileged_target_notice(runtime, kCategorySban, text, std::move(record));
      }
    }
  } else if (message_type == 8030 && fields.size() >= 2 && runtime.login_auth && runtime.database) {
    auto job = [database = runtime.database, name = fields[0], address = fields[1], now]()
        -> registry::StoreResult<bool> {
      auto found = persistence::find_active_ban(*database, name, address, now);
      if (!found) return std::unexpected(registry::StoreFailure{persistence::persistence_error_detail(found.error())});
      if (!*found) return true;
      return persistence::record_ban_attempt(*database, (*found)->id, name, address, now).has_value();
    };
    auto counted = co_await runtime.login_auth->run_store_call(std::move(job));
    handled = counted && *counted;
  }
  co_return handled;
}

runtime::Awaitable<LinkHandlerOutcome> apply_relayed_broadcast(LinkedContext context, LinkMessageOrigin origin,
                                                               protocol::Message message) {
  const auto type = message.message_type;
  const protocol::Encoding encoding = origin.encoding();
  auto actor = resolve_remote_actor(linked_remote_users(context), origin, message);
  if (!actor) {
    write_broadcast_dropped(actor.error(), message, origin);
    co_return operator_outcome(actor.error());
  }
  switch (type) {
    case 10203: {
      auto applied = linked_remote_users(context).set_remote_user_mode(actor->name, actor->owning_link(),
                                                                message.payload.view().substr(actor->rest_offset));
      co_return applied == 1 ? LinkHandlerOutcome::Handled : LinkHandlerOutcome::Refused;
    }
    case 627:
    case 628:
      co_return features::apply_linked_privileged_command(context->runtime, message, actor->owning_link(), encoding)
          ? LinkHandlerOutcome::Handled
          : LinkHandlerOutcome::Refused;
    case 652: {
      auto text = protocol::decode_text(message.payload.view(), encoding);
      if (!text) co_return LinkHandlerOutcome::Refused;
      if (text->find(' ') == std::string::npos) co_return LinkHandlerOutcome::Fatal;
      (void)features::apply_linked_privileged_command(context->runtime, message, actor->owning_link(), encoding);
      co_return LinkHandlerOutcome::Handled;
    }
    default:
      co_return LinkHandlerOutcome::Handled;
  }
}

runtime::Awaitable<LinkHandlerOutcome> apply_relayed_ban_notice(LinkedContext context, LinkMessageOrigin origin,
                                                                protocol::Message message) {
  auto text = protocol::decode_text(message.payload.view(), origin.encoding());
  if (!text) co_return LinkHandlerOutcome::Refused;
  auto applying = features::apply_linked_ban_message(features::clone_command_runtime(context->runtime),
                                                    message.message_type, *text);
  (void)co_await std::move(applying);
  co_return LinkHandlerOutcome::Handled;
}

}  // namespace brellix::features
