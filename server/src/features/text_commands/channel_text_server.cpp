// The ">server" (">s") text commands: the verbs answered in the channel,
// the link verbs run as protocol commands, and the unknown-verb answer.
// While no link service is installed every linked-server list is empty.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "features/channels/channels.h"
#include "channels/server_replies.h"
#include "features/command/command_services.h"
#include "features/command/reply_texts.h"
#include "features/command/session_texts.h"
#include "features/command/message_delivery.h"
#include "links/store/admin_listing.h"
#include "features/server_admin/server_admin.h"
#include "features/text_commands/channel_text_parts.h"
#include "observability/event_line.h"
#include "persistence/sqlite.h"
#include "observability/version.h"
#include "registry/login_auth.h"
#include "registry/login_check.h"
#include "registry/user_egress.h"
#include "protocol/hotlist_notices.h"
#include "protocol/text_payload.h"
#include "texts/help_lines.h"
#include "texts/protocol_text.h"

namespace brellix::features {

using session_command::CommandOutcome;
using session_command::SessionCommand;

namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

bool blank(std::string_view bytes) {
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) > 0x20) return false;
  }
  return true;
}

// Milliseconds of the monotonic clock, cut to 32 bits, never 0.
std::uint32_t ping_timestamp() {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  const auto stamp = static_cast<std::uint32_t>(static_cast<std::uint64_t>(millis));
  return stamp == 0 ? 1 : stamp;
}

// The ping of a sweep to a user with a local terminal, in that terminal's
// encoding; true when its queue took it. A user behind a link, or one the
// registry cannot resolve, gets nothing.
bool deliver_local_ping(const features::CommandRuntime& runtime, std::string_view user, std::string_view actor,
                        std::string_view channel, std::uint32_t stamp) {
  auto sweep = features::ping_sweep_frame(runtime, user, actor, channel, stamp);
  if (!sweep || !sweep->route.target.snapshot) return false;
  const auto& terminal = *sweep->route.target.snapshot;
  if (registry::push_outbound(terminal.egress, registry::FramesItem{{std::move(sweep->frame)}}) ==
      registry::PushOutcome::Queued) {
    return true;
  }
  registry::signal_close(terminal.close_signal());
  return false;
}

// The ping for a linked server, addressed to its ping user: a user behind
// a link gets it through the owning link, in the link's encoding; one with
// a local terminal as above. True once delivered.
runtime::Awaitable<bool> deliver_route_ping(Execution execution, std::string user, std::string actor,
                                            std::string channel, std::uint32_t stamp) {
  const auto& runtime = execution.runtime;
  if (deliver_local_ping(runtime, user, actor, channel, stamp)) co_return true;
  const auto& remote = execution.services.commands.remote_users;
  if (user.empty() || !runtime.egress) co_return false;
  auto route = runtime.egress->resolve_user_route(user);
  const auto* far = route ? std::get_if<registry::RemoteUserRoute>(&*route) : nullptr;
  if (far == nullptr) co_return false;
  auto first = protocol::encode_text(actor, features::kLinkEncoding);
  auto second = protocol::encode_text(channel, features::kLinkEncoding);
  if (!first || !second) co_return false;
  auto ping = protocol::encode_751_pingall(first->view(), second->view(), stamp);
  if (!ping) co_return false;
  auto sending = remote->deliver_to_remote_user(far->stored_name, 751, ping->payload.to_string());
  co_return co_await std::move(sending);
}

std::vector<std::string> split_names(std::string_view arguments) {
  std::vector<std::string> names;
  const std::string lowered = lower_ascii(arguments);
  std::size_t start = 0;
  while (start <= lowered.size()) {
    const auto space = lowered.find(' ', start);
    const auto end = space == std::string::npos ? lowered.size() : space;
    if (end > start) names.push_back(lowered.substr(start, end - start));
    if (space == std::string::npos) break;
    start = space + 1;
  }
  return names;
}

bool named(const std::vector<std::string>& names, std::string_view name) {
  const std::string lowered = lower_ascii(name);
  return std::find(names.begin(), names.end(), lowered) != names.end();
}

// ">server ping <server> ..." and ">server pingall": the console user
// stands for this server; linked servers are pinged through their routes.
// kept alive by: the text command, which owns the input and awaits this step
CommandResult run_ping(Execution execution, TextCommandInput& input, std::string stored, bool all) {
  const auto& runtime = execution.runtime;
  const auto names = split_names(command_arguments(input.text));
  if (!all && names.empty()) {
    co_return reply_with(server_lines(runtime, stored,
                                      {std::string(texts::lookup_protocol_text(texts::Key::SERVER_PING_SYNTAX,
                                                                               runtime.locale))},
                                      input.encoding));
  }
  const std::uint32_t stamp = ping_timestamp();
  const std::string actor = input.sender.identity().nick.str();
  std::vector<std::string> pinged;
  if (all || named(names, runtime.server_name) || named(names, runtime.server_alias)) {
    (void)deliver_local_ping(runtime, features::read_console_name(runtime), actor, stored, stamp);
    pinged.push_back(runtime.server_name);
  }
  const auto& links = execution.services.server_text.links;
  auto listing = links->list_linked_servers();
  const auto entries = co_await std::move(listing);
  if (all) {
    auto targeting = links->list_ping_all_targets();
    auto targets = co_await std::move(targeting);
    if (!targets.empty()) {
      auto sending = links->send_ping_all(std::move(targets), stamp, input.sender.identity().nick.str(), stored);
      if (!co_await std::move(sending)) {
        observability::write_event_line("BRELLIX_SERVER_PINGALL_DEGRADED link-broadcast");
      }
    }
    for (const auto& entry : entries) pinged.push_back(entry.name);
  } else {
    auto routing = links->list_ping_routes();
    const auto routes = co_await std::move(routing);
    for (const auto& entry : entries) {
      if (!named(names, entry.name) && !named(names, entry.alias)) continue;
      const auto route = std::find_if(routes.begin(), routes.end(),
                                      [&](const PingRoute& r) { return r.server == entry.name; });
      if (route == routes.end()) continue;
      auto delivery = deliver_route_ping(execution, route->user, actor, stored, stamp);
      if (co_await std::move(delivery)) pinged.push_back(entry.name);
    }
  }
  co_return reply_with(features::ping_sent_channel_frames(runtime, stored, pinged, input.encoding));
}

// kept alive by: the text command, which owns the input and awaits this step
CommandResult run_list(Execution execution, TextCommandInput& input, std::string stored) {
  const auto& runtime = execution.runtime;
  if (input.level() < registry::kLevelElite) co_return reply_with(deny_in_channel(runtime, stored, input.encoding));
  // Every stored row, read in pages of 1000; a row that fails its checks or
  // a failed read leaves the list empty.
  auto reading = read_link_store(
      runtime, execution.services.commands.linked_servers,
      [](const links::LinkedServerRepository& repo) -> registry::StoreResult<std::vector<links::LinkedServerListItem>> {
        auto all = links::list_all_linked_servers(repo);
        if (!all) return std::unexpected(registry::StoreFailure{"linked servers"});
        return std::move(*all);
      });
  auto links = co_await std::move(reading);
  if (!links) co_return reply_with({});
  std::vector<std::string> lines;
  for (const auto& link : *links) {
    const auto key = link.password_authentication ? texts::Key::SRV_PASSWORD : texts::Key::SRV_RESOLVE;
    lines.push_back(link.hostname + ":" + std::to_string(link.port) + std::string(11, ' ') + "\t" +
                    std::string(texts::lookup_protocol_text(key, runtime.locale)) + std::string(7, ' ') + "\t" +
                    link.alias);
  }
  co_return reply_with(server_lines(runtime, stored, lines, input.encoding));
}

// ">server stats": the statistics report over this server's and the
// linked network's figures.
// kept alive by: the text command, which owns the input and awaits this step
CommandResult run_stats(Execution execution, TextCommandInput& input, std::string stored) {
  const auto& runtime = execution.runtime;
  auto* sources = execution.services.commands.statistics.get();
  auto gathering = features::gather_server_statistics(runtime, sources);
  const auto gathered = co_await std::move(gathering);
  channels::ServerStatistics figures;
  figures.server_name = runtime.server_name;
  figures.version = observability::format_server_version_id();
  const auto now = current_unix_time();
  const auto started = execution.services.commands.start_time;
  figures.uptime_seconds = started != 0 && now > started ? now - started : 0;
  figures.local_users = gathered.users_local;
  figures.local_user_limit = gathered.maxusers;
  figures.local_files = gathered.files_local;
  figures.local_bytes = gathered.bytes_local;
  figures.network_users = gathered.users;
  figures.network_user_limit = gathered.maxusers_total;
  figures.network_files = gathered.files;
  figures.network_bytes = gathered.bytes;
  figures.linked_servers = gathered.servers;
  if (sources) {
    const auto activity = sources->activity();
    figures.connections = activity.connections;
    figures.transfers = activity.transfers;
    figures.searches = activity.searches;
  }
  co_return reply_with(
                       server_lines(runtime, stored, channels::render_server_statistics(figures, runtime.locale),
                                    input.encoding));
}

// The verbs answered from lines: help, ts, lag, version, reconnectors.
// kept alive by: the text command, which owns the input and awaits this step
CommandResult run_answered(Execution execution, TextCommandInput& input, std::string stored) {
  const auto& runtime = execution.runtime;
  const std::string verb = command_sub_word(input.text);
  const auto& links = execution.services.server_text.links;
  std::vector<std::string> lines;
  if (verb == "help") {
    lines = texts::collect_level_filtered_text_lines(texts::kServerHelpTable, runtime.locale, input.level(),
                                                     input.level() == registry::kLevelConsole, false, false);
  } else if (verb == "ts") {
    if (input.level() < registry::kLevelAdmin) co_return reply_with(deny_in_channel(runtime, stored, input.encoding));
    lines.push_back(runtime.server_name + "    " + (execution.services.server_text.alias_flag ? "yes" : "no"));
    auto listing = links->list_linked_servers();
    for (const auto& entry : co_await std::move(listing)) {
      lines.push_back(entry.name + "    " + (entry.alias_flag ? "yes" : "no"));
    }
  } else if (verb == "lag") {
    auto listing = links->list_lag();
    for (const auto& lag : co_await std::move(listing)) {
      lines.push_back(lag.server + std::string(6, ' ') + "\t" + std::to_string(lag.millis) + " ms.");
    }
    lines.emplace_back(".");
  } else if (verb == "reconnectors") {
    // The client addresses the reconnect cooldown remembers now.
    lines.emplace_back("DB_Reconnect:");
    if (runtime.login_auth && runtime.login_auth->recent_addresses()) {
      const auto now = current_unix_time();
      for (const auto& address : runtime.login_auth->recent_addresses()->list(now)) {
        lines.push_back("  " + address.text());
      }
    }
    lines.emplace_back(".");
  } else if (verb == "version") {
    std::vector<LinkedServerEntry> entries;
    auto listing = links->list_linked_servers();
    entries = co_await std::move(listing);
    const std::string version = observability::format_server_version_id();
    if (entries.empty()) {
      lines.push_back(version);
    } else {
      lines.push_back(runtime.server_alias + std::string(6, ' ') + "\t" + version);
      for (const auto& entry : entries) lines.push_back(entry.name + std::string(6, ' ') + "\t" + entry.version);
      lines.emplace_back(".");
    }
  }
  co_return reply_with(server_lines(runtime, stored, lines, input.encoding));
}

std::optional<texts::Key> link_verb_syntax(std::uint16_t type) {
  switch (type) {
    case 10100: return texts::Key::SERVER_CONNECT_SYNTAX;
    case 10101: return texts::Key::SERVER_DISCONNECT_SYNTAX;
    case 10111: return texts::Key::SERVER_REMOVE_SYNTAX;
    default: return std::nullopt;
  }
}

// kept alive by: the text command, which owns the input and awaits this step
CommandResult run_link_verb(Execution execution, TextCommandInput& input, std::string stored) {
  const std::uint16_t type = server_verb_type(command_sub_word(input.text)).value_or(0);
  const std::string_view arguments = command_arguments(input.text);
  if (auto syntax = link_verb_syntax(type); syntax && blank(arguments)) {
    co_return reply_with(server_lines(execution.runtime, stored,
                                      {std::string(texts::lookup_protocol_text(*syntax, execution.runtime.locale))},
                                      input.encoding));
  }
  auto nested = nested_command(input, stored);
  Rebuilt rebuilt = rebuild_message(type, std::string(arguments), input.encoding);
  nested.message = std::move(rebuilt.message);
  nested.parsed = std::move(rebuilt.parsed);
  auto run = run_nested_command(execution, std::move(nested));
  co_return co_await std::move(run);
}

}  // namespace

// kept alive by: the text command, which owns the input and awaits this step
CommandResult run_server_text_command(Execution execution, TextCommandInput& input) {
  auto preamble = channel_preamble(execution, input);
  if (!preamble.stored) co_return std::move(preamble.outcome);
  const std::string& stored = *preamble.stored;
  if (input.level() < registry::kLevelModerator) {
    co_return reply_with(deny_in_channel(execution.runtime, stored, input.encoding));
  }
  switch (input.row) {
    case TextCommand::ServerAnswered: {
      const std::string verb = command_sub_word(input.text);
      if (verb == "list") {
        auto run = run_list(execution, input, stored);
        co_return co_await std::move(run);
      }
      if (verb == "stats") {
        auto run = run_stats(execution, input, stored);
        co_return co_await std::move(run);
      }
      if (verb == "ping" || verb == "pingall") {
        auto run = run_ping(execution, input, stored, verb == "pingall");
        co_return co_await std::move(run);
      }
      auto run = run_answered(execution, input, stored);
      co_return co_await std::move(run);
    }
    case TextCommand::ServerNested: {
      auto run = run_link_verb(execution, input, stored);
      co_return co_await std::move(run);
    }
    default:
      co_return reply_with(unknown_command_in_channel(execution.runtime, stored, UnknownFamily::Server,
                                                      command_sub_word_as_typed(input.text), input.encoding));
  }
}

}  // namespace brellix::features
