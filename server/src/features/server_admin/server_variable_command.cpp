#include <cctype>
#include <utility>

#include "features/command/category_notices.h"
#include "features/command/query_commands.h"
#include "features/command/reply_texts.h"
#include "features/command/sender_check.h"
#include "observability/admin_action.h"
#include "settings/store/legacy_config_commands.h"
#include "texts/message_renderers.h"
#include "texts/protocol_text.h"

namespace brellix::features {

using session_command::CommandOutcome;
using session_command::SessionCommand;

namespace {

std::string variable_line(std::string_view name, std::string_view value) {
  std::string line(name);
  line += " = ";
  line += value;
  return line;
}

}  // namespace

CommandResult run_server_variable(Execution execution, SessionCommand command) {
  const auto& runtime = execution.runtime;
  auto sender = check_sender(runtime, command);
  if (!sender.live()) {
    co_return CommandOutcome::FailedWithoutReply;
  }
  const auto& identity = sender.snapshot->identity();
  const bool quiet = identity.mode_error;
  if (identity.level < registry::kLevelAdmin) {
    co_return route_text(execution, command, quiet, protocol_text(execution, texts::Key::PERMISSION_DENIED_BODY));
  }
  auto text = protocol::decode_text(command.message.payload.view(), command.encoding);
  const auto& commands = execution.services.commands;
  if (!text) {
    co_return session_command::FrameList{};
  }
  auto words = settings::split_config_command_words(std::move(*text));

  if (words.empty()) {
    auto list = settings::list_legacy_config_vars(commands.blocking_pool.get(), *commands.legacy_config);
    auto pairs = co_await std::move(list);
    std::vector<std::string> lines;
    for (const auto& [name, value] : pairs) lines.push_back(variable_line(name, value));
    co_return route_lines(execution, command, quiet, lines);
  }

  auto name = settings::lower_config_var_name(words[0]);
  if (words.size() == 1) {
    auto query = settings::query_legacy_config_var(commands.blocking_pool.get(), *commands.legacy_config, name);
    auto value = co_await std::move(query);
    const auto line = value && *value ? variable_line(name, **value)
                                      : protocol_text(execution, texts::Key::BAD_CONFIG_VARIABLE);
    co_return route_text(execution, command, quiet, line);
  }

  if (identity.level < registry::kLevelElite) {
    co_return route_text(execution, command, quiet, protocol_text(execution, texts::Key::PERMISSION_DENIED_BODY));
  }
  const auto value = words[1];
  auto change = settings::change_legacy_config_var(commands.blocking_pool.get(), *commands.legacy_config, name, value,
                                                   identity.nick.str());
  auto changed = co_await std::move(change);
  if (!changed) {
    co_return route_text(execution, command, quiet, protocol_text(execution, texts::Key::INVALID_CONFIG_VALUE));
  }
  const auto notice = texts::render_config_variable_changed_wallop(runtime.locale, identity.nick, name, value);
  auto record = observability::new_admin_action(observability::NoticeKind::ConfigChange,
                                                observability::NoticeSourceKind::Actor, identity.nick, name);
  observability::add_admin_action_field(record, observability::NoticeField::Value, value);
  features::send_config_variable_wallop(runtime, notice, std::move(record));
  co_return session_command::FrameList{};
}

}  // namespace brellix::features
