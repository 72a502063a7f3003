// The ">admin" (">a") text commands: reports answered in the channel, the
// redirect and cycle broadcasts, the verbs that run as protocol commands,
// and the unknown-verb answer.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "channels/server_replies.h"
#include "features/command/command_services.h"
#include "features/command/linked_servers_port.h"
#include "features/command/notice_frames.h"
#include "features/command/reply_texts.h"
#include "features/command/level_names.h"
#include "features/text_commands/channel_text_parts.h"
#include "observability/event_line.h"
#include "persistence/accounts/ban_store.h"
#include "persistence/accounts/user_listing.h"
#include "persistence/main_database.h"
#include "persistence/sqlite.h"
#include "protocol/text_payload.h"
#include "registry/login_auth.h"
#include "protocol/frame.h"
#include "protocol/private_messages.h"
#include "registry/peer_address.h"
#include "registry/registry_checks.h"
#include "registry/remote_users.h"
#include "registry/user_egress.h"
#include "shares/share_queries.h"
#include "support/unicode.h"
#include "texts/composite_renderers.h"
#include "texts/help_lines.h"
#include "texts/message_renderers.h"
#include "texts/protocol_text.h"

namespace brellix::features {

using session_command::CommandOutcome;
using session_command::SessionCommand;

namespace {

session_command::CommandEnd denied(const Execution& execution, TextCommandInput& input, const std::string& stored) {
  return reply_with(deny_in_channel(execution.runtime, stored, input.encoding));
}

// A line that its catalogue renderer already gave in the sender's encoding,
// as a channel message (403) from "Server" in the channel; no frame when it
// is absent or the channel name cannot be encoded.
std::optional<protocol::SharedBytes> payload_line_frame(const Execution& execution, std::string_view channel,
                                                        const texts::Payload& line, protocol::Encoding encoding) {
  if (!line) return std::nullopt;
  auto name = protocol::encode_text(channel, encoding);
  if (!name) return std::nullopt;
  auto frame = protocol::encode_public_message_frame(name->view(), "Server", line->view(), execution.runtime.max_payload);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

session_command::CommandEnd one_line(const Execution& execution, TextCommandInput& input, const std::string& stored,
                        const texts::Payload& line) {
  registry::EncodedFrames frames;
  if (auto frame = payload_line_frame(execution, stored, line, input.encoding)) frames.push_back(std::move(*frame));
  return reply_with(std::move(frames));
}

std::string dotted(std::uint32_t value) {
  return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xFF) + "." +
         std::to_string((value >> 8) & 0xFF) + "." + std::to_string(value & 0xFF);
}

std::string ipv4_text(const registry::PeerAddress& address) {
  const auto v4 = address.v4_value();
  return dotted(v4);
}

// ">admin cycle <server>" and ">admin redirect <server> <port>": the
// arguments as typed, to every client terminal, the sender included.
session_command::CommandEnd run_redirect(const Execution& execution, TextCommandInput& input, const std::string& stored,
                            bool cycle) {
  if (input.level() < registry::kLevelElite) return denied(execution, input, stored);
  const std::string_view arguments = command_arguments(input.text);
  auto decoded = protocol::decode_text(arguments, input.encoding);
  const std::size_t needed = cycle ? 1 : 2;
  if (!decoded || support::split_white_space(*decoded).size() < needed) {
    return one_line(execution, input, stored,
                    texts::render_admin_cycle_redirect_syntax_bytes(execution.runtime.locale, cycle, input.encoding));
  }
  const auto& registry = execution.runtime.registry;
  auto frame = protocol::encode_frame({cycle ? std::uint16_t{822} : std::uint16_t{821},
                                       protocol::SharedBytes::copy_of(arguments)},
                                      execution.runtime.max_payload);
  if (frame && registry) {
    if (auto terminals = registry->collect_client_terminals()) {
      for (const auto& terminal : *terminals) {
        if (!registry->push_frame_to_session(terminal.key, *frame)) {
          observability::write_event_line("OPENNAP_ADMIN_REDIRECT_DEGRADED attempted={} enqueued={}", 1, 0);
        }
      }
    }
  }
  return reply_with({});
}

// The ">admin" help, filtered by level.
session_command::CommandEnd run_admin_help(const Execution& execution, TextCommandInput& input, const std::string& stored) {
  if (input.level() < registry::kLevelModerator) return denied(execution, input, stored);
  auto lines = texts::collect_level_filtered_text_lines(texts::kAdminHelpTable, execution.runtime.locale,
                                                        input.level(), input.level() == registry::kLevelConsole,
                                                        false, false);
  return reply_with(server_lines(execution.runtime, stored, lines, input.encoding));
}

// ">admin ip <user>": a local session first, then users of linked servers.
session_command::CommandEnd run_address(const Execution& execution, TextCommandInput& input, const std::string& stored) {
  if (input.level() < registry::kLevelModerator) return denied(execution, input, stored);
  const auto& runtime = execution.runtime;
  auto name = protocol::decode_text(command_arguments(input.text), input.encoding);
  if (!name || name->empty()) {
    return one_line(execution, input, stored, texts::render_admin_ip_syntax_bytes(runtime.locale, input.encoding));
  }
  std::optional<std::pair<std::string, std::string>> found;
  if (runtime.registry) {
    auto local = runtime.registry->snapshot_session_by_name(registry::name_key(*name));
    if (local && *local) found.emplace((*local)->identity().nick, ipv4_text((*local)->peer_address));
  }
  if (!found && runtime.egress) {
    auto remote = runtime.egress->remote_users().lookup_remote_user(*name);
    if (remote && *remote) found.emplace((*remote)->nick, dotted((*remote)->login_value));
  }
  const texts::Payload line =
      found ? texts::render_user_ip_report_bytes(runtime.locale, found->first, found->second, input.encoding)
            : texts::render_private_message_offline_bytes(runtime.locale, *name, input.encoding);
  return one_line(execution, input, stored, line);
}

// ">admin debug": the registry's counters, then the store counters read one
// after the other, then the servers of the network as the link side lists
// them and how many of those are direct links; a figure that cannot be read
// shows 0.
// kept alive by: the text command, which owns the input and awaits this step
CommandResult run_debug(Execution execution, TextCommandInput& input, std::string stored) {
  if (input.level() < registry::kLevelModerator) co_return denied(execution, input, stored);
  const auto& runtime = execution.runtime;
  channels::DebugStatistics report;
  auto value = [](auto result) -> std::uint64_t { return result ? static_cast<std::uint64_t>(*result) : 0; };
  std::uint64_t local = 0;
  std::uint64_t remote = 0;
  if (runtime.registry) local = value(runtime.registry->count_online_users());
  if (runtime.egress) {
    if (auto users = runtime.egress->remote_users().count_remote_users()) remote = *users;
  }
  report.values[0] = local + remote < local ? UINT64_MAX : local + remote;
  report.values[1] = local;

  auto servers = read_link_store(runtime, execution.services.commands.linked_servers,
                                 [](const links::LinkedServerRepository& repo) -> registry::StoreResult<std::uint64_t> {
                                   auto count = links::count_linked_servers(repo);
                                   if (!count) return std::unexpected(registry::StoreFailure{"count"});
                                   return *count;
                                 });
  const auto servers_read = co_await std::move(servers);
  report.values[3] = servers_read.value_or(0);
  auto bans = read_store(runtime, [now = current_unix_time()](const persistence::MainDatabase& database)
                                      -> registry::StoreResult<std::uint64_t> {
    auto listed = persistence::list_unexpired_bans(database, static_cast<std::uint64_t>(now));
    if (!listed) return std::unexpected(registry::StoreFailure{"bans"});
    return listed->size();
  });
  const auto bans_read = co_await std::move(bans);
  report.values[5] = bans_read.value_or(0);
  auto accounts = read_store(runtime, [](const persistence::MainDatabase& database) -> registry::StoreResult<std::uint64_t> {
    auto listed = persistence::list_registered_names_and_levels(database);
    if (!listed) return std::unexpected(registry::StoreFailure{"accounts"});
    return listed->size();
  });
  const auto accounts_read = co_await std::move(accounts);
  report.values[4] = accounts_read.value_or(0);

  auto listing = execution.services.commands.links->list_linked_servers();
  const auto network = co_await std::move(listing);
  report.values[8] = network.size();
  report.values[9] = static_cast<std::uint64_t>(
      std::count_if(network.begin(), network.end(), [](const LinkedServerEntry& entry) { return entry.direct; }));

  if (runtime.registry) {
    report.values[2] = value(runtime.registry->name_index_capacity());
    // The sessions whose removal the cleanup retry worker still owes.
    report.values[6] = value(registry::count_pending_cleanup_retries(*runtime.registry));
    // The console's queue: the slots its outbound frames occupy now.
    report.values[7] = value(registry::console_outbound_backlog(*runtime.registry));
  }
  report.address = ipv4_text(input.sender.peer_address);
  co_return reply_with(
                       server_lines(runtime, stored, channels::format_debug_statistics_lines(report), input.encoding));
}

bool switched_on(const support::SharedHandle<const std::atomic<bool>>& flag) {
  return flag->load(std::memory_order_relaxed);
}

// ">admin blocked": the users whose share sessions hold blocked files, by
// name, after the notes of the permissions that are off.
// kept alive by: the text command, which owns the input and awaits this step
CommandResult run_blocked(Execution execution, TextCommandInput& input, std::string stored) {
  const auto& runtime = execution.runtime;
  if (input.level() < registry::kLevelAdmin) co_return denied(execution, input, stored);
  const auto& services = execution.services.server_text;
  const protocol::Encoding encoding = input.encoding;
  registry::EncodedFrames lines;
  auto add = [&](const texts::Payload& line) {
    if (auto frame = payload_line_frame(execution, stored, line, encoding)) lines.push_back(std::move(*frame));
  };
  if (!switched_on(services.block_allow_share)) add(texts::render_blocked_share_note_bytes(runtime.locale, false, encoding));
  if (!switched_on(services.block_allow_share_admins)) {
    add(texts::render_blocked_share_note_bytes(runtime.locale, true, encoding));
  }
  shares::BlockedCounts counts;
  if (runtime.share_store && runtime.login_auth) {
    auto call = [store = runtime.share_store]() -> registry::StoreResult<shares::BlockedCounts> {
      auto read = shares::read_blocked_counts(*store);
      if (!read) return std::unexpected(registry::StoreFailure{"blocked counts"});
      return std::move(*read);
    };
    auto reading = runtime.login_auth->run_store_call(std::move(call));
    auto read = co_await std::move(reading);
    if (read) counts = std::move(*read);
  }
  std::uint64_t total = 0;
  if (!counts.empty() && runtime.registry) {
    auto terminals = runtime.registry->collect_client_terminals();
    if (terminals) {
      std::sort(terminals->begin(), terminals->end(),
                [](const auto& a, const auto& b) { return a.identity().nick.view() < b.identity().nick.view(); });
      for (const auto& terminal : *terminals) {
        const auto found = counts.find(terminal.key.session_id.bytes);
        if (found == counts.end() || found->second == 0) continue;
        std::string address = "0.0.0.0";
        if (auto snapshot = runtime.registry->snapshot_session(terminal.key); snapshot && *snapshot) {
          address = ipv4_text((*snapshot)->peer_address);
        }
        add(texts::render_blocked_share_row_bytes(runtime.locale,
                                                  features::level_display_name(runtime, terminal.identity().level),
                                                  terminal.identity().nick, address, found->second, encoding));
        total = total + found->second < total ? UINT64_MAX : total + found->second;
      }
    }
  }
  add(texts::render_items_listed_bytes(runtime.locale, total, encoding));
  co_return reply_with(std::move(lines));
}

// ">admin rl": every registered account with its built-in level word and,
// when online, the server it is on; then ".".
// kept alive by: the text command, which owns the input and awaits this step
CommandResult run_registered_list(Execution execution, TextCommandInput& input, std::string stored) {
  const auto& runtime = execution.runtime;
  registry::EncodedFrames frames;
  if (input.level() < registry::kLevelAdmin) {
    frames = deny_in_channel(runtime, stored, input.encoding);
  } else {
    auto listing = read_store(runtime, [](const persistence::MainDatabase& database)
                                           -> registry::StoreResult<std::vector<std::pair<std::string, std::int64_t>>> {
      auto listed = persistence::list_registered_names_and_levels(database);
      if (!listed) return std::unexpected(registry::StoreFailure{"accounts"});
      return std::move(*listed);
    });
    auto accounts = co_await std::move(listing);
    std::vector<std::string> rows;
    for (const auto& [name, level] : accounts.value_or(std::vector<std::pair<std::string, std::int64_t>>{})) {
      std::string row = name + std::string(10, ' ') + "\t" +
                        std::string(builtin_level_word(static_cast<registry::UserLevel>(level < 0 ? 6 : level)));
      if (runtime.egress) {
        auto route = runtime.egress->resolve_user_route(name);
        if (route && std::holds_alternative<registry::LocalUserRoute>(*route)) {
          row += "    \t\t" + runtime.server_name;
        } else if (route && std::holds_alternative<registry::RemoteUserRoute>(*route)) {
          const auto& remote = std::get<registry::RemoteUserRoute>(*route);
          auto owner = runtime.egress->remote_users().lookup_link_owner(remote.owner.route_id);
          if (owner && *owner) row += "    \t\t" + (*owner)->server_name;
        }
      }
      rows.push_back(std::move(row));
    }
    frames = server_lines(runtime, stored, rows, input.encoding);
  }
  auto closing = server_lines(runtime, stored, {"."}, input.encoding);
  for (auto& frame : closing) frames.push_back(std::move(frame));
  co_return reply_with(std::move(frames));
}

// ">admin passmail <nick>": the password-reissue mail for the account.
// kept alive by: the text command, which owns the input and awaits this step
CommandResult run_passmail(Execution execution, TextCommandInput& input, std::string stored) {
  const auto& runtime = execution.runtime;
  if (input.level() < registry::kLevelModerator) co_return denied(execution, input, stored);
  std::optional<std::string> nick;
  if (auto decoded = protocol::decode_text(command_arguments(input.text), input.encoding)) {
    auto trimmed = support::trim_white_space(*decoded);
    if (!trimmed.empty()) nick.emplace(trimmed);
  }
  if (!nick) {
    co_return one_line(execution, input, stored, texts::render_admin_passmail_syntax_bytes(runtime.locale, input.encoding));
  }
  bool sent = false;
  if (runtime.login_auth) {
    registry::PasswordReissueRequest request{*nick, input.sender.identity().nick.str(), input.level(),
                                             runtime.locale == settings::ProtocolLocale::En,
                                             static_cast<std::int64_t>(current_unix_time())};
    auto mailing = runtime.login_auth->send_password_reissue_mail(std::move(request));
    auto outcome = co_await std::move(mailing);
    sent = outcome && *outcome == 0;
  }
  co_return one_line(execution, input, stored,
                     texts::render_admin_passmail_result_bytes(runtime.locale, *nick, sent, input.encoding));
}

// An ">admin" verb run as its protocol command: usage first, then level.
// kept alive by: the text command, which owns the input and awaits this step
CommandResult run_verb(Execution execution, TextCommandInput& input, std::string stored) {
  const std::uint16_t type = admin_verb_type(command_sub_word(input.text)).value_or(0);
  const std::string_view arguments = command_arguments(input.text);
  if (auto usage = check_command_usage(execution.runtime, type, arguments, stored, input.encoding)) {
    co_return reply_with(std::move(*usage));
  }
  if (input.level() < registry::kLevelModerator) co_return denied(execution, input, stored);
  if (type == 8115 && arguments.empty()) {
    co_return one_line(execution, input, stored, texts::render_friends_usage_bytes(execution.runtime.locale, input.encoding));
  }
  const bool broadcast = type == 627 || type == 628;
  auto nested = nested_command(input, broadcast ? std::nullopt : std::optional<std::string>(stored));
  if (type == 10118) {
    nested.message = protocol::Message{type, {}};
  } else {
    Rebuilt rebuilt = rebuild_message(type, std::string(arguments), input.encoding);
    nested.message = std::move(rebuilt.message);
    nested.parsed = std::move(rebuilt.parsed);
  }
  auto run = run_nested_command(execution, std::move(nested));
  co_return co_await std::move(run);
}

session_command::CommandEnd run_unknown_verb(const Execution& execution, TextCommandInput& input, const std::string& stored) {
  if (input.level() < registry::kLevelModerator) return denied(execution, input, stored);
  return reply_with(unknown_command_in_channel(execution.runtime, stored, UnknownFamily::Admin,
                                               command_sub_word_as_typed(input.text), input.encoding));
}

}  // namespace

// kept alive by: the text command, which owns the input and awaits this step
CommandResult run_admin_text_command(Execution execution, TextCommandInput& input) {
  auto preamble = channel_preamble(execution, input);
  if (!preamble.stored) co_return std::move(preamble.outcome);
  const std::string& stored = *preamble.stored;
  switch (input.row) {
    case TextCommand::AdminRedirect:
      co_return run_redirect(execution, input, stored, command_sub_word(input.text) == "cycle");
    case TextCommand::AdminDebug: {
      auto run = run_debug(execution, input, stored);
      co_return co_await std::move(run);
    }
    case TextCommand::AdminBlocked: {
      auto run = run_blocked(execution, input, stored);
      co_return co_await std::move(run);
    }
    case TextCommand::AdminRegisteredList: {
      auto run = run_registered_list(execution, input, stored);
      co_return co_await std::move(run);
    }
    case TextCommand::AdminPassmail: {
      auto run = run_passmail(execution, input, stored);
      co_return co_await std::move(run);
    }
    case TextCommand::AdminHelp: co_return run_admin_help(execution, input, stored);
    case TextCommand::AdminAddress: co_return run_address(execution, input, stored);
    case TextCommand::AdminVerb: {
      auto run = run_verb(execution, input, stored);
      co_return co_await std::move(run);
    }
    case TextCommand::AdminUnknown: co_return run_unknown_verb(execution, input, stored);
    default: break;
  }
  co_return reply_with({});
}

}  // namespace brellix::features
