#include "features/moderation/transfer_flood.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include "features/command/category_notices.h"
#include "features/command/chat_flood.h"
#include "features/command/level_names.h"
#include "features/command/multi_login.h"
#include "features/command/notice_frames.h"
#include "features/command/operation_steps.h"
#include "features/command/reply_texts.h"
#include "features/command/privileged_command.h"
#include "features/moderation/set_user_level.h"
#include "observability/admin_action.h"
#include "observability/event_line.h"
#include "persistence/accounts/ban_store.h"
#include "persistence/accounts/passwords.h"
#include "platform/time_texts.h"
#include "protocol/frame.h"
#include "protocol/text_payload.h"
#include "registry/session_registry.h"
#include "support/crypto.h"
#include "texts/protocol_text_key.h"
#include "texts/text_formats.h"

namespace brellix::features {
namespace {

using texts::Key;

inline constexpr std::uint32_t kCategoryServerBan = 0x40;

void degraded(std::string_view step) { observability::write_event_line("BRELLIX_TRANSFER_FLOOD_DEGRADED {}", step); }

std::string utc_text(std::uint64_t seconds) {
  // No time (0) and times past the year 9999 show as the epoch.
  const auto clamped = static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, platform::kLastTextSecond + 1));
  return platform::format_utc_timestamp(clamped).value_or("1970-01-01T00:00:00Z");
}

enum class BanStored : std::uint8_t { Stored, Exists, Failed };

runtime::Awaitable<BanStored> store_flood_ban(features::CommandRuntime runtime, persistence::NewBan ban) {
  auto call = [database = runtime.database, ban = std::move(ban)]() -> registry::StoreResult<BanStored> {
    auto added = persistence::add_ban(*database, ban);
    if (added) return BanStored::Stored;
    if (added.error().kind == persistence::PersistenceErrorKind::BanAlreadyExists) return BanStored::Exists;
    return BanStored::Failed;
  };
  BanStored stored = BanStored::Failed;
  if (runtime.login_auth) {
    auto done = co_await runtime.login_auth->run_store_call(std::move(call));
    if (done) stored = *done;
  }
  co_return stored;
}

runtime::Awaitable<void> ban_and_disconnect(features::CommandRuntime runtime, TransferFloodRequest request) {
  const std::string name_key = registry::name_key(request.username);
  // The flooder's IPv4 addresses, taken before anything waits: they are
  // remembered for the reconnect cooldown once the ban is settled, so that
  // a disconnected flooder cannot log straight back in.
  std::vector<registry::PeerAddress> addresses;
  if (runtime.registry) {
    if (auto terminals = runtime.registry->snapshot_user_terminals(name_key)) {
      for (const auto& terminal : *terminals) {
        const auto address = terminal.peer_address.canonical();
        if (!address.is_v6()) addresses.push_back(address);
      }
    }
  }
  if (request.ban_minutes != 0 && !runtime.database) degraded("ban-store-unavailable");
  if (request.ban_minutes != 0 && runtime.database) {
    const std::uint64_t now = current_unix_time();
    const std::uint64_t seconds = std::uint64_t{request.ban_minutes} * 60;
    std::uint64_t expires = 0;
    if (__builtin_add_overflow(now, seconds, &expires)) expires = std::numeric_limits<std::int64_t>::max();
    const std::string reason = features::render_text(
        runtime, request.kind == TransferFloodKind::Download ? Key::FLOOD_BAN_REASON_DOWNLOAD : Key::FLOOD_BAN_REASON_QUEUE,
        {{"username", request.username}});
    persistence::NewBan ban;
    ban.id = persistence::Blob(16, 0);
    (void)support::fill_random(ban.id);
    ban.username = request.username;
    ban.banned_at = static_cast<std::int64_t>(now);
    ban.banned_at_utc = utc_text(now);
    ban.expires_at = static_cast<std::int64_t>(std::min<std::uint64_t>(expires, std::numeric_limits<std::int64_t>::max()));
    ban.expires_at_utc = utc_text(expires);
    ban.reason = reason;
    ban.admin = "server: " + runtime.server_name;
    const auto stored = co_await store_flood_ban(runtime, std::move(ban));
    switch (stored) {
      case BanStored::Exists: break;
      case BanStored::Failed: degraded("ban-write-failed"); break;
      case BanStored::Stored: {
        if (!runtime.wallop_server_bans || runtime.wallop_server_bans->load(std::memory_order_acquire)) {
          const std::string duration = texts::format_duration_text(runtime.locale, seconds);
          auto notice = features::render_text(runtime, Key::BAN_ADDED_WALLOP,
                                             {{"server", runtime.server_name},
                                              {"target", request.username},
                                              {"duration", duration},
                                              {"reason", reason}});
          auto record = observability::new_admin_action(observability::NoticeKind::BanAdd,
                                                        observability::NoticeSourceKind::Server, runtime.server_name,
                                                        request.username);
          observability::add_admin_action_field(record, observability::NoticeField::Reason, reason);
          features::send_privileged_target_notice(runtime, kCategoryServerBan, notice, std::move(record));
        }
        std::string payload = features::quote_field_if_spaced(request.username) + " " +
                              features::quote_field_if_spaced(runtime.server_name) + " " + std::to_string(seconds) +
                              " " + features::quote_field_if_spaced(reason) + " 0";
        co_await relay_privileged_command(runtime, 8022, "", std::move(payload), kRelayServerMade);
        break;
      }
    }
  }
  for (const auto& address : addresses) features::remember_recent_client_address(runtime, address);
  if (!runtime.registry) co_return;
  auto terminals = runtime.registry->snapshot_user_terminals(name_key);
  if (!terminals) co_return;
  for (auto& terminal : *terminals) terminal.close_signal().send(true);
}

}  // namespace

runtime::Awaitable<std::optional<protocol::SharedBytes>> handle_transfer_flood(features::CommandRuntime runtime,
                                                                              TransferFloodRequest request) {
  std::optional<protocol::SharedBytes> reply;
  if (request.answer == TransferLimitAnswer::Ban) {
    co_await ban_and_disconnect(runtime, request);
    co_return reply;
  }
  if (request.answer != TransferLimitAnswer::Leech) co_return reply;
  const std::string leech = features::level_display_name(runtime, 0);
  auto text = protocol::encode_text(
      features::render_text(runtime, Key::FLOOD_DEMOTION_NOTICE, {{"role_display_name", leech}}), request.encoding);
  if (text) {
    if (auto frame = protocol::error_frame(text->view(), runtime.max_payload)) reply = std::move(*frame);
  }
  features::PrivilegedCommand demotion;
  demotion.runtime = features::clone_command_runtime(runtime);
  demotion.actor = features::CommandActor::remote();
  demotion.actor_name = features::read_console_name(runtime);
  demotion.actor_level = registry::kLevelConsole;
  demotion.message = protocol::Message{606, protocol::SharedBytes::copy_of(request.username + " 0")};
  auto outcome = co_await features::set_user_level(std::move(demotion), true);
  if (outcome.code != features::OutcomeCode::Completed) degraded("demotion-rejected");
  co_return reply;
}

}  // namespace brellix::features
