#include "features/moderation/ban_list.h"

#include <ctime>
#include <utility>

#include "features/channels/channels.h"
#include "features/command/notice_frames.h"
#include "features/command/user_commands.h"
#include "features/command/bans.h"
#include "features/command/operation_steps.h"
#include "features/command/reply_texts.h"
#include "observability/event_line.h"
#include "persistence/accounts/ban_store.h"
#include "protocol/browse_relay.h"
#include "protocol/fields.h"
#include "protocol/text_payload.h"
#include "registry/session_registry.h"
#include "settings/store/snapshot_load.h"
#include "texts/message_renderers.h"
#include "texts/protocol_text_key.h"

namespace brellix::features {
namespace {

using texts::Key;

// The local date and time of a Unix time ("2026/12/17 04:05:06"), or its
// decimal seconds when the local conversion fails.
std::string local_date_time(std::int64_t seconds) {
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm local{};
  char text[32];
  if (localtime_r(&time, &local) == nullptr || std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local) == 0) {
    return std::to_string(seconds);
  }
  return text;
}

runtime::Awaitable<std::optional<std::vector<persistence::BanEntry>>> read_unexpired_bans(
    features::CommandRuntime runtime, std::uint64_t now_unix) {
  std::optional<std::vector<persistence::BanEntry>> bans;
  if (runtime.database && runtime.login_auth) {
    auto call = [database = runtime.database,
                 now_unix]() -> registry::StoreResult<std::optional<std::vector<persistence::BanEntry>>> {
      auto listed = persistence::list_unexpired_bans(*database, now_unix);
      if (!listed) return std::optional<std::vector<persistence::BanEntry>>();
      return std::optional<std::vector<persistence::BanEntry>>(std::move(*listed));
    };
    auto listed = co_await runtime.login_auth->run_store_call(std::move(call));
    if (listed && *listed) bans = std::move(**listed);
  }
  co_return bans;
}

runtime::Awaitable<registry::EncodedFrames> run_change(features::CommandRuntime runtime,
                                                      protocol::Encoding encoding, std::string actor_name,
                                                      std::uint16_t change_type, std::string text);

}  // namespace

runtime::Awaitable<std::uint64_t> default_ban_timeout(features::CommandRuntime runtime) {
  std::optional<std::uint64_t> seconds;
  if (runtime.database && runtime.login_auth) {
    auto call = [database = runtime.database]() -> registry::StoreResult<std::optional<std::uint64_t>> {
      auto loaded = settings::load_settings_snapshot(*database);
      if (!loaded) return std::optional<std::uint64_t>();
      return std::optional<std::uint64_t>(loaded->settings.default_ban_timeout_secs);
    };
    auto loaded = co_await runtime.login_auth->run_store_call(std::move(call));
    if (loaded && *loaded) seconds = **loaded;
  }
  if (!seconds && runtime.database) {
    observability::write_event_line("BRELLIX_BAN_DEFAULT_TIMEOUT_DEGRADED settings-unreadable");
  }
  co_return seconds.value_or(kFallbackBanTimeoutSecs);
}

runtime::Awaitable<registry::EncodedFrames> list_bans(features::CommandRuntime runtime,
                                                      std::optional<features::ServerTextSource> source,
                                                      protocol::Encoding encoding, std::uint64_t now_unix) {
  registry::EncodedFrames frames;
  auto bans = co_await read_unexpired_bans(runtime, now_unix);
  if (!bans) {
    observability::write_event_line("OPENNAP_BAN_LIST_DEGRADED persistence");
    bans.emplace();
  }
  if (!source) {
    frames.reserve(bans->size() + 1);
    for (const auto& ban : *bans) {
      // A mask side with a blank (a quoted name in the ban command) is quoted
      // again here, so that the row still splits into its five fields.
      auto user = protocol::encode_text(quote_field_if_spaced(ban.username), encoding);
      auto address = protocol::encode_text(quote_field_if_spaced(ban.ip_address), encoding);
      auto reason = protocol::encode_text(ban.reason, encoding);
      if (!user || !address || !reason) continue;
      const __int128 duration =
          ban.expires_at == 0 ? 0 : static_cast<__int128>(ban.expires_at) - static_cast<__int128>(ban.banned_at);
      auto frame = protocol::encode_ban_list_entry_frame(user->view(), address->view(), reason->view(),
                                                         static_cast<std::uint64_t>(ban.banned_at), duration,
                                                         runtime.max_payload);
      if (frame) frames.push_back(std::move(*frame));
    }
    if (auto end = protocol::encode_ban_list_end_frame(runtime.max_payload)) frames.push_back(std::move(*end));
    co_return frames;
  }
  const std::string never = features::render_text(runtime, Key::BAN_EXPIRY_FOREVER_WORD);
  auto add_line = [&](const std::string& line) {
    if (auto frame = features::text_line_frame(runtime, *source, line, encoding)) frames.push_back(std::move(*frame));
  };
  for (const auto& ban : *bans) {
    std::string line = ban.username + "!" + ban.ip_address + " " + ban.admin + " " + local_date_time(ban.banned_at) +
                       "-" + (ban.expires_at == 0 ? never : local_date_time(ban.expires_at)) + ": " + ban.reason;
    add_line(line);
  }
  const std::string total = std::to_string(bans->size());
  add_line(features::render_text(runtime, Key::ITEMS_LISTED, {{"total", total}}));
  co_return frames;
}

runtime::Awaitable<registry::EncodedFrames> run_ban_list(features::CommandRuntime runtime,
                                                         session_command::SessionCommand command) {
  registry::EncodedFrames frames;
  if (!runtime.registry || !command.session) co_return frames;
  auto snapshot = runtime.registry->snapshot_session(*command.session);
  // A withdrawn terminal (its open flag cleared) is ending: it counts as gone.
  if (!snapshot || !*snapshot || !(*snapshot)->is_open()) co_return frames;
  const auto identity = (*snapshot)->identity();
  const protocol::Encoding encoding = command.encoding;
  const auto source = reply_source_of(command);
  const std::uint16_t type = command.message.message_type;
  auto decoded = protocol::decode_text(command.message.payload.view(), command.encoding);

  texts::Payload (*refusal)(texts::ProtocolLocale, protocol::Encoding) = nullptr;
  if (type == 8117 && (!decoded || protocol::split_fields(*decoded).size() < 2)) {
    refusal = texts::render_wrong_number_of_arguments_bytes;
  } else if (identity.level < registry::kLevelModerator) {
    refusal = texts::render_permission_denied_body_bytes;
  }
  if (refusal) {
    auto text = refusal(runtime.locale, encoding);
    if (text) frames = features::build_server_text_frames(runtime, identity.mode_error, source, text->view(), encoding);
    co_return frames;
  }

  if (type != 615) {
    if (decoded) frames = co_await run_change(runtime, encoding, identity.nick.str(), type, std::move(*decoded));
    co_return frames;
  }
  if (command.message.payload.size() >= 3 && decoded) {
    frames = co_await run_change(runtime, encoding, identity.nick.str(), 612, std::move(*decoded));
  }
  auto listed = co_await list_bans(runtime, source, encoding, current_unix_time());
  for (auto& frame : listed) frames.push_back(std::move(frame));
  co_return frames;
}

namespace {

// A change as the command sent it (a ban list request with text runs as a
// ban), with the stored default duration.
runtime::Awaitable<registry::EncodedFrames> run_change(features::CommandRuntime runtime,
                                                      protocol::Encoding encoding, std::string actor_name,
                                                      std::uint16_t change_type, std::string text) {
  const std::uint64_t default_duration = co_await default_ban_timeout(runtime);
  features::BanCommandRequest change{std::move(actor_name),
                                     std::move(text),
                                     features::clone_command_runtime(runtime),
                                     default_duration,
                                     change_type,
                                     encoding,
                                     false};
  auto run = features::run_ban_command(std::move(change));
  auto result = co_await std::move(run);
  co_return std::move(result.replies);
}

}  // namespace
}  // namespace brellix::features

namespace brellix::features {

using session_command::CommandOutcome;
using session_command::SessionCommand;

CommandResult run_ban_family(Execution execution, SessionCommand command) {
  // No snapshot here: the handler checks its sender itself.
  auto run = features::run_ban_list(features::clone_command_runtime(execution.runtime), std::move(command));
  auto frames = co_await std::move(run);
  co_return std::move(frames);
}

}  // namespace brellix::features
