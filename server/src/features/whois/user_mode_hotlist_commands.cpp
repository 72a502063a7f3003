#include <utility>

#include <boost/asio/this_coro.hpp>

#include "features/command/query_commands.h"
#include "features/command/reply_texts.h"
#include "features/command/sender_check.h"
#include "features/command/reserved_nicks.h"
#include "features/command/wallops.h"
#include "features/peering/peering.h"
#include "observability/event_line.h"
#include "persistence/accounts/account_names.h"
#include "protocol/hotlist_notices.h"
#include "protocol/user_info.h"
#include "protocol/user_mode.h"
#include "registry/terminal_preferences.h"
#include "registry/login_auth.h"
#include "registry/user_egress.h"
#include "texts/composite_renderers.h"

namespace brellix::features {

using session_command::CommandOutcome;
using session_command::SessionCommand;

namespace {

bool is_help(std::string_view text) {
  if (text.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "help"[i]) return false;
  }
  return true;
}

}  // namespace

CommandResult run_user_mode(Execution execution, SessionCommand command) {
  const auto& runtime = execution.runtime;
  const protocol::Encoding encoding = command.encoding;
  auto sender = check_sender(runtime, command);
  if (!sender.live()) {
    co_return session_command::FrameList{};
  }
  auto current = registry::read_terminal_level_and_mode(*runtime.registry, *command.session);
  if (!current || !*current) {
    co_return session_command::FrameList{};
  }
  const bool privileged = (*current)->level >= registry::kLevelModerator;
  const auto argument = command.message.payload.view();
  session_command::FrameList frames;
  if (argument.empty()) {
    // A set bit switches its category off: the listed words are the ones
    // the session receives.
    const std::string listed = protocol::user_mode_report((*current)->user_mode, privileged);
    if (command.reply_route) {
      frames = route_text(execution, command, false, listed);
    } else if (auto frame = raw_frame(execution, 10203, listed)) {
      frames.push_back(std::move(*frame));
    }
  } else if (is_help(argument)) {
    if (auto lines = texts::collect_user_mode_help_lines(runtime.locale, privileged, encoding)) {
      for (const auto& line : *lines) {
        if (auto text = protocol::decode_text(line.view(), command.encoding)) {
          for (auto& frame : route_text(execution, command, false, *text)) frames.push_back(std::move(frame));
        }
      }
    }
  } else if (auto text = protocol::decode_text(argument, command.encoding)) {
    // Unknown words change nothing; a change is never confirmed. A changed
    // mode of a registered account is kept with the account.
    auto applied = registry::apply_terminal_user_mode(*runtime.registry, *command.session, *text);
    const auto* changed = applied ? std::get_if<registry::user_mode_outcome::Changed>(&*applied) : nullptr;
    // The linked servers keep this user's mode too: an applied change goes
    // to them as "<nick> <words>".
    if (applied && !std::holds_alternative<registry::user_mode_outcome::NotFound>(*applied)) {
      auto executor = co_await boost::asio::this_coro::executor;
      features::relay_privileged_message(runtime, executor, 10203,
                                        changed ? changed->nick : sender.snapshot->identity().nick.str(), *text, 0);
    }
    if (changed && changed->account_id && runtime.login_auth) {
      auto stored = registry::store_user_mode(runtime.login_auth, *changed->account_id, changed->user_mode);
      if (!co_await std::move(stored)) observability::write_event_line("BRELLIX_USER_MODE_DEGRADED persistence");
    }
  }
  co_return std::move(frames);
}

CommandResult run_hotlist(Execution execution, SessionCommand command) {
  const auto& runtime = execution.runtime;
  const auto* request = command.parsed ? std::get_if<protocol::HotlistRequest>(&*command.parsed) : nullptr;
  if (!request || !command.session || !runtime.registry) {
    co_return session_command::FrameList{};
  }
  const auto raw = request->payload.view();
  auto name = protocol::decode_text(raw, command.encoding);
  const auto key = name ? registry::name_key(*name) : std::string();
  if (request->kind == protocol::HotlistRequestKind::Remove) {
    if (name && !registry::remove_hotlist_entry(*runtime.registry, *command.session, key)) {
      observability::write_event_line("BRELLIX_HOTLIST_DEGRADED stale-owner");
    }
    co_return session_command::FrameList{};
  }
  const bool from_list = request->kind == protocol::HotlistRequestKind::AddFromList;
  // The login's name rules: the process-wide name mode and no reserved name;
  // a name a guild peer knows passes all the same.
  bool valid = name && persistence::validate_account_name(*name, persistence::wide_name_mode()) &&
               !features::is_nick_reserved_by_name(runtime, *name);
  if (!valid && name && runtime.guild) {
    auto known = runtime.guild->presence_contains(key);
    valid = known && *known;
  }
  session_command::FrameList frames;
  if (!valid) {
    if (!from_list) {
      if (auto refused = protocol::encode_302_frame(raw, runtime.max_payload)) frames.push_back(std::move(*refused));
    }
    co_return std::move(frames);
  }
  std::optional<std::uint8_t> speed;
  bool absent = !runtime.egress;
  if (runtime.egress) {
    auto found = runtime.egress->resolve_nick_and_speed(*name);
    if (!found) {
      observability::write_event_line("BRELLIX_HOTLIST_DEGRADED directory");
    } else if (*found) {
      speed = (*found)->link_speed;
    } else {
      absent = true;
    }
  }
  // A user a guild peer shows here is online too, unless its home server
  // hides it from notices.
  if (absent) {
    auto remote = features::lookup_guild_user(runtime.guild_service.get(), *name);
    if (remote && !remote->hidden) speed = remote->link_speed;
  }
  const auto& cell = execution.services.commands.max_hotlist_entries;
  const std::uint16_t limit = cell->load(std::memory_order_relaxed);
  auto added = registry::add_hotlist_entry(*runtime.registry, *command.session, key, *name, limit);
  if (!added || *added == registry::HotlistAdd::NotFound) {
    observability::write_event_line("BRELLIX_HOTLIST_DEGRADED stale-owner");
  } else if (*added == registry::HotlistAdd::Added) {
    if (!from_list) {
      if (auto accepted = protocol::encode_301_frame(raw, runtime.max_payload)) frames.push_back(std::move(*accepted));
    }
    if (speed) {
      if (auto online = protocol::encode_209_frame(raw, *speed, runtime.max_payload)) {
        frames.push_back(std::move(*online));
      }
    }
  }
  co_return std::move(frames);
}

}  // namespace brellix::features
