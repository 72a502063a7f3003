#include <algorithm>
#include <limits>
#include <utility>

#include "features/command/category_notices.h"
#include "channels/channel_registry.h"
#include "features/command/command_services.h"
#include "features/command/handler_services.h"
#include "features/command/notice_frames.h"
#include "features/command/reply_texts.h"
#include "features/command/sender_check.h"
#include "features/command/session_texts.h"
#include "features/peering/peering.h"
#include "features/server_admin/motd_commands.h"
#include "features/server_admin/statistics_sources.h"
#include "observability/event_line.h"
#include "observability/version.h"
#include "links/store/linked_servers.h"
#include "persistence/accounts/filename_blocklist.h"
#include "persistence/accounts/passwords.h"
#include "protocol/moderation_commands.h"
#include "protocol/text_payload.h"
#include "registry/login_auth.h"
#include "features/server_admin/server_admin_commands.h"
#include "protocol/frame.h"
#include "protocol/hotlist_notices.h"
#include "protocol/server_control.h"
#include "registry/remote_users.h"
#include "registry/user_egress.h"
#include "settings/store/settings_control.h"
#include "texts/composite_renderers.h"
#include "texts/message_renderers.h"
#include "texts/protocol_text.h"

// The link network is reached through the link status service (the link
// side's view and controls) and brokering's sends to named servers; without
// them each command takes its "no link service" answer.

namespace brellix::features {

using session_command::CommandOutcome;
using session_command::SessionCommand;

namespace {

// An error frame (404) that the quiet rule leaves out.
session_command::FrameList notice(const Execution& execution, const SessionCommand& command, bool quiet,
                                  std::string_view text) {
  session_command::FrameList frames;
  if (quiet) return frames;
  if (auto frame = protocol::error_text_frame(text, command.encoding, execution.runtime.max_payload)) frames.push_back(std::move(*frame));
  return frames;
}

// Users, files and bytes of this server and of the linked servers; nothing
// when the user count or the share totals cannot be read.
struct Totals {
  std::int64_t users = 0;
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};
runtime::Awaitable<std::optional<Totals>> network_totals(Execution execution, bool strict) {
  const auto& runtime = execution.runtime;
  auto* sources = execution.services.commands.statistics.get();
  Totals totals;
  auto users = runtime.registry->count_online_users();
  if (!users && strict) co_return std::nullopt;
  totals.users = users ? static_cast<std::int64_t>(*users) : 0;
  if (sources) {
    auto read = sources->read_local_share_totals();
    auto local = co_await std::move(read);
    if (!local && strict) co_return std::nullopt;
    if (local) {
      totals.files = static_cast<std::int64_t>(local->files);
      totals.bytes = static_cast<std::int64_t>(local->bytes);
    }
    if (auto linked = sources->sum_linked_share_totals()) {
      totals.users += linked->users;
      totals.files += linked->files;
      totals.bytes += linked->bytes;
    }
    features::ServerStatistics peaks{};
    peaks.users = static_cast<std::uint64_t>(std::max<std::int64_t>(0, totals.users));
    peaks.files = static_cast<std::uint64_t>(std::max<std::int64_t>(0, totals.files));
    peaks.bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(0, totals.bytes));
    sources->raise_peaks(peaks);
  }
  co_return totals;
}

std::int32_t clamp32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, 0, std::numeric_limits<std::int32_t>::max()));
}

bool ascii_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// The SERVER user-mode category of the link control notices.
constexpr std::uint32_t kCategoryServer = 0x800;
// The PING category of the ping-all notice.
constexpr std::uint32_t kCategoryPing = 0x2000000;

features::LinkedServersPort* link_status(const Execution& execution) {
  return execution.services.server_text.links.get();
}

// A link control that went through: the operators following SERVER
// notices hear it, the sender gets nothing more.
void tell_server_operators(const Execution& execution, observability::NoticeKind kind, std::string_view actor,
                           std::string_view hostname, std::string_view text) {
  auto record = observability::new_admin_action(kind, observability::NoticeSourceKind::Actor, actor, hostname);
  (void)features::send_privileged_target_notice(execution.runtime, kCategoryServer, text, std::move(record));
}

std::string render_with(const Execution& execution, texts::Key key, std::string_view actor, std::string_view hostname) {
  return texts::render_protocol_text(key, execution.runtime.locale, {{"actor", actor}, {"hostname", hostname}});
}

// A name in the optional quoted form of the protocol: all blanks or
// control bytes as "", a name holding a space in quotes.
std::string quoted_field(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) <= 32; })) return "\"\"";
  if (text.find(' ') != std::string_view::npos) return "\"" + std::string(text) + "\"";
  return std::string(text);
}

}  // namespace

CommandResult run_server_link_control(Execution execution, SessionCommand command) {
  auto sender = check_sender(execution.runtime, command);
  if (!sender.live()) co_return session_command::FrameList{};
  const auto& me = sender.snapshot->identity();
  const auto* control = command.parsed ? std::get_if<protocol::ServerControlCommand>(&*command.parsed) : nullptr;
  if (!control) {
    co_return route_text(execution, command, me.mode_error,
                         protocol_text(execution, texts::Key::WRONG_NUMBER_OF_ARGUMENTS));
  }
  const bool elite_only =
      control->kind == protocol::ServerControlKind::KillServer || control->kind == protocol::ServerControlKind::RemoveServer;
  if (me.level < (elite_only ? registry::kLevelElite : registry::kLevelAdmin)) {
    co_return permission_denied_text(execution, command, me.mode_error);
  }
  const auto kind = static_cast<LinkControlKind>(control->kind);
  const bool quiet = me.mode_error;
  std::optional<LinkControlAnswer> answer;
  if (auto* links = link_status(execution)) {
    auto server = protocol::decode_text(control->server.view(), command.encoding).value_or(std::string());
    auto controlling = links->control_link(kind, std::move(server));
    answer = co_await std::move(controlling);
  }
  // "No such server." and "currently unavailable" name no server: their
  // texts are sent as looked up (with the host name as a parameter a pack's
  // text would never match and the built-in one would go out instead).
  const auto reply = [&](texts::Key key, std::string_view hostname) {
    const bool names_host = key != texts::Key::SERVER_NOT_FOUND && key != texts::Key::SERVER_CONTROL_UNAVAILABLE;
    auto text = names_host ? texts::render_protocol_text(key, execution.runtime.locale, {{"hostname", hostname}})
                           : protocol_text(execution, key);
    return route_text(execution, command, quiet, text);
  };
  if (!answer) {
    co_return reply(kind == LinkControlKind::Connect ? texts::Key::SERVER_CONTROL_UNAVAILABLE
                                                     : texts::Key::SERVER_NOT_FOUND,
                    "");
  }
  const auto& host = answer->hostname;
  const auto& actor = me.nick;
  using observability::NoticeKind;
  switch (kind) {
    case LinkControlKind::Connect:
      switch (answer->outcome) {
        case 0:
          tell_server_operators(execution, NoticeKind::ServerLink, actor, host,
                                render_with(execution, texts::Key::SERVER_LINK_REQUESTED, actor, host));
          co_return session_command::FrameList{};
        case 1:
          co_return reply(texts::Key::SERVER_ALREADY_LINKED, host);
        case 2:
          co_return reply(texts::Key::SERVER_NOT_FOUND, host);
        default:
          co_return reply(texts::Key::SERVER_CONTROL_UNAVAILABLE, host);
      }
    case LinkControlKind::Disconnect:
    case LinkControlKind::Kill: {
      const bool kill = kind == LinkControlKind::Kill;
      if (answer->outcome == 0) co_return reply(texts::Key::SERVER_NOT_FOUND, host);
      if (answer->outcome != 2) co_return reply(kill ? texts::Key::SERVER_CANNOT_KILL : texts::Key::SERVER_CANNOT_DELINK, host);
      tell_server_operators(execution, kill ? NoticeKind::ServerKill : NoticeKind::ServerDelink, actor, host,
                            render_with(execution, kill ? texts::Key::SERVER_KILLED : texts::Key::SERVER_DELINK_REQUESTED,
                                        actor, host));
      co_return session_command::FrameList{};
    }
    case LinkControlKind::Remove:
      if (answer->outcome == 1) co_return reply(texts::Key::SERVER_NOT_FOUND, host);
      if (answer->outcome != 0) co_return reply(texts::Key::SERVER_CANNOT_REMOVE, host);
      tell_server_operators(execution, NoticeKind::ServerRemove, actor, host,
                            render_with(execution, texts::Key::SERVER_REMOVED, actor, host));
      co_return session_command::FrameList{};
  }
  co_return session_command::FrameList{};
}

CommandResult run_reset_link_passwords(Execution execution, SessionCommand command) {
  auto sender = check_sender(execution.runtime, command);
  // The new password is never repeated nor kept: its copies are wiped and
  // the command with its payload is released when the command ends.
  std::optional<links::WipedBytes> password;
  if (command.parsed) {
    if (auto* text = std::get_if<std::string>(&*command.parsed)) {
      password.emplace(std::vector<std::uint8_t>(text->begin(), text->end()));
      persistence::wipe_secret(*text);
    }
  } else if (auto parsed = protocol::parse_set_server_passwords(command.message); parsed.is_parsed()) {
    password.emplace(std::vector<std::uint8_t>(parsed->begin(), parsed->end()));
    persistence::wipe_secret(*parsed);
  }
  command.parsed.reset();
  if (!sender.live()) co_return session_command::FrameList{};
  const auto& me = sender.snapshot->identity();
  if (me.level != registry::kLevelConsole) co_return permission_denied_text(execution, command, me.mode_error);
  if (!password) {
    co_return route_text(execution, command, me.mode_error,
                         protocol_text(execution, texts::Key::WRONG_NUMBER_OF_ARGUMENTS));
  }
  auto repo = execution.services.commands.linked_servers.shared();
  if (!execution.runtime.login_auth) co_return session_command::FrameList{};
  auto call = [repo, secret = std::move(*password)]() -> registry::StoreResult<bool> {
    auto set = links::set_all_link_passwords(*repo, secret.bytes());
    if (!set) return std::unexpected(registry::StoreFailure{"link passwords"});
    return true;
  };
  password.reset();
  auto job = execution.runtime.login_auth->run_store_call(std::move(call));
  auto done = co_await std::move(job);
  if (!done) co_return session_command::FrameList{};
  // The confirmation of keys 10 and 11 with a fixed mask where the password
  // would stand: it is never repeated, not even to the console.
  const std::string confirmation = protocol_text(execution, texts::Key::SERVER_PASSWORDS_RESET_PREFIX) +
                                   std::string(kLinkPasswordMask) +
                                   protocol_text(execution, texts::Key::SERVER_PASSWORDS_RESET_SUFFIX);
  co_return route_text(execution, command, false, confirmation);
}

CommandResult run_which_server(Execution execution, SessionCommand command) {
  const auto& runtime = execution.runtime;
  auto sender = check_sender(runtime, command);
  if (sender.poisoned) observability::write_event_line("BRELLIX_WHICH_SERVER_DEGRADED requester-snapshot");
  if (!sender.live()) co_return session_command::FrameList{};
  const auto& me = sender.snapshot->identity();
  if (me.level < registry::kLevelModerator) co_return permission_denied_text(execution, command, me.mode_error);
  auto name = protocol::decode_text(command.message.payload.view(), command.encoding);
  if (!name) co_return session_command::FrameList{};
  std::optional<std::pair<std::string, std::string>> found;  // stored name, server
  auto local = runtime.registry->snapshot_user_terminals(registry::name_key(*name));
  if (!local) {
    observability::write_event_line("BRELLIX_WHICH_SERVER_DEGRADED directory");
    co_return session_command::FrameList{};
  }
  if (!local->empty()) {
    found.emplace(local->front().identity().nick, runtime.server_name);
  } else if (runtime.egress) {
    auto remote = runtime.egress->remote_users().lookup_remote_user(*name);
    if (!remote) {
      observability::write_event_line("BRELLIX_WHICH_SERVER_DEGRADED directory");
      co_return session_command::FrameList{};
    }
    if (*remote) {
      auto owner = runtime.egress->remote_users().lookup_link_owner((*remote)->route_id);
      if (!owner || !*owner) co_return session_command::FrameList{};
      found.emplace((*remote)->nick, (*owner)->server_name);
    }
  }
  std::string text;
  if (found) {
    text = texts::render_protocol_text(texts::Key::USER_SERVER, runtime.locale,
                                       {{"username", found->first}, {"server_hostname", found->second}});
  } else {
    text = protocol_text(execution, texts::Key::PRIVATE_MESSAGE_OFFLINE_PREFIX) + *name +
           protocol_text(execution, texts::Key::PRIVATE_MESSAGE_OFFLINE_SUFFIX);
  }
  co_return route_text(execution, command, me.mode_error, text);
}

CommandResult run_server_stats(Execution execution, SessionCommand) {
  auto gather = network_totals(execution, true);
  auto totals = co_await std::move(gather);
  session_command::FrameList frames;
  if (totals) {
    if (auto frame = protocol::encode_214_frame(clamp32(totals->users), clamp32(totals->files), totals->bytes,
                                                execution.runtime.max_payload)) {
      frames.push_back(std::move(*frame));
    }
  } else {
    observability::write_event_line("BRELLIX_SERVER_STATS_DEGRADED snapshot");
  }
  co_return std::move(frames);
}

CommandResult run_usage_stats(Execution execution, SessionCommand command) {
  const auto& runtime = execution.runtime;
  auto sender = check_sender(runtime, command);
  if (!sender.live()) co_return session_command::FrameList{};
  const auto& me = sender.snapshot->identity();
  if (me.level < registry::kLevelModerator) {
    // The reply route is not used for this refusal.
    co_return notice(execution, command, me.mode_error,
                     protocol_text(execution, texts::Key::PERMISSION_DENIED_BODY));
  }
  auto local_users = runtime.registry->count_online_users();
  auto gather = network_totals(execution, false);
  auto totals = co_await std::move(gather);
  auto& sources = *execution.services.commands.statistics;
  const std::uint64_t servers = sources.linked_server_count().value_or(0);
  auto channels = channels::channel_count(execution.services.channels);
  std::uint64_t accounts = 0;
  if (runtime.login_auth) {
    auto count = runtime.login_auth->count_registered_accounts();
    auto counted = co_await std::move(count);
    if (counted) accounts = *counted;
  }
  const auto start = execution.services.commands.start_time;
  const auto now = current_unix_time();
  const auto traffic = sources.traffic();
  protocol::ServerStatsRecord record;
  record.value1 = local_users ? *local_users : 0;
  record.value2 = servers;
  record.value3 = clamp32(totals->users);
  record.value4 = clamp32(totals->files);
  record.value5 = std::max<std::int64_t>(0, totals->bytes) >> 30;
  record.value6 = channels ? *channels : 0;
  record.value7 = start;
  record.value8 = now > start ? now - start : 0;
  record.value10 = accounts;
  // Rates over the last complete minute: KiB per second in and out, and
  // searches per second.
  record.value11 = static_cast<double>(traffic.received_bytes_last_minute) / 60.0 / 1024.0;
  record.value12 = static_cast<double>(traffic.transmitted_bytes_last_minute) / 60.0 / 1024.0;
  record.value13 = static_cast<double>(traffic.searches_last_minute) / 60.0;
  record.value14 = traffic.received_bytes;
  record.value15 = traffic.transmitted_bytes;
  if (command.reply_route) {
    co_return route_text(execution, command, false,
                         protocol_text(execution, texts::Key::USAGE_STATS_QUERY) +
                             protocol::format_10115_text(record));
  }
  session_command::FrameList frames;
  if (auto frame = protocol::encode_10115_frame(record, runtime.max_payload)) frames.push_back(std::move(*frame));
  co_return std::move(frames);
}

CommandResult run_client_software_stats(Execution execution, SessionCommand command) {
  const auto& runtime = execution.runtime;
  if (!runtime.login_auth) co_return session_command::FrameList{};
  auto list = runtime.login_auth->list_client_software_stats();
  auto rows = co_await std::move(list);
  if (!rows) {
    observability::write_event_line("BRELLIX_CLIENT_VERSION_STATS_DEGRADED persistence");
    co_return session_command::FrameList{};
  }
  if (command.reply_route) {
    std::vector<std::string> lines{protocol_text(execution, texts::Key::SOFTWARE_STATS_TITLE),
                                   protocol_text(execution, texts::Key::SOFTWARE_STATS_FORMAT)};
    for (const auto& [software, count] : *rows) lines.push_back(std::to_string(count) + "        \t " + software);
    lines.push_back(texts::render_protocol_text(texts::Key::ITEMS_LISTED, runtime.locale,
                                                {{"total", std::to_string(rows->size())}}));
    co_return route_lines(execution, command, false, lines);
  }
  session_command::FrameList frames;
  for (const auto& [software, count] : *rows) {
    auto text = protocol::encode_text(software, command.encoding);
    std::optional<protocol::SharedBytes> frame;
    if (text) {
      if (auto encoded = protocol::encode_10118_frame(text->view(), count, runtime.max_payload)) frame = std::move(*encoded);
    }
    if (!frame) {
      observability::write_event_line("BRELLIX_CLIENT_VERSION_STATS_DEGRADED encoding");
      continue;
    }
    frames.push_back(std::move(*frame));
  }
  if (auto end = protocol::encode_empty_10118_frame(runtime.max_payload)) frames.push_back(std::move(*end));
  co_return std::move(frames);
}

CommandResult run_server_version(Execution execution, SessionCommand command) {
  auto sender = check_sender(execution.runtime, command);
  if (!sender.live()) co_return session_command::FrameList{};
  // The local notice, unless the request names a linked server.
  std::vector<std::string> lines;
  auto asked = protocol::decode_text(command.message.payload.view(), command.encoding);
  auto* links = link_status(execution);
  if (asked && !asked->empty() && links) {
    for (auto& c : *asked) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    auto listing = links->list_linked_servers();
    const auto servers = co_await std::move(listing);
    // A server's name is looked for first, then its alias, each as the
    // lower-cased request byte for byte.
    auto found = std::find_if(servers.begin(), servers.end(), [&](const auto& s) { return s.name == *asked; });
    if (found == servers.end()) {
      found = std::find_if(servers.begin(), servers.end(), [&](const auto& s) { return s.alias == *asked; });
    }
    if (found != servers.end()) {
      const bool moderator = sender.snapshot->identity().level >= registry::kLevelModerator;
      const std::string& shown = moderator || found->alias.empty() ? found->name : found->alias;
      lines = {"--", "Server " + shown, found->version, "--"};
    }
  }
  // The answer goes whole or not at all.
  session_command::FrameList frames;
  if (lines.empty()) {
    if (auto notice = protocol::encode_version_notice_frames(observability::format_server_version_id(),
                                                             execution.runtime.max_payload)) {
      for (auto& frame : *notice) frames.push_back(std::move(frame));
    }
  }
  for (const auto& line : lines) {
    auto frame = protocol::error_text_frame(line, command.encoding, execution.runtime.max_payload);
    if (!frame) {
      frames.clear();
      break;
    }
    frames.push_back(std::move(*frame));
  }
  if (frames.empty()) observability::write_event_line("BRELLIX_SERVER_VERSION_DEGRADED response");
  co_return std::move(frames);
}

CommandResult run_ping_routes(Execution execution, SessionCommand command) {
  const auto& runtime = execution.runtime;
  auto sender = check_sender(runtime, command);
  if (!sender.live()) co_return session_command::CommandOutcome::FailedWithoutReply;
  const auto& me = sender.snapshot->identity();
  if (me.level < registry::kLevelModerator) co_return permission_denied_text(execution, command, me.mode_error);
  const auto console = features::read_console_name(runtime);
  std::vector<PingRoute> routes{PingRoute{runtime.server_name, console}};
  if (auto* links = link_status(execution)) {
    auto listing = links->list_ping_routes();
    for (auto& route : co_await std::move(listing)) routes.push_back(std::move(route));
  }
  std::vector<std::string> lines;
  if (command.reply_route) {
    for (const auto& route : routes) lines.push_back(route.user + "  \t" + route.server);
    lines.push_back(texts::render_protocol_text(texts::Key::ITEMS_LISTED, runtime.locale,
                                                {{"total", std::to_string(routes.size())}}));
    auto frames = route_lines(execution, command, false, lines);
    if (frames.size() != lines.size()) co_return session_command::CommandOutcome::FailedWithoutReply;
    co_return std::move(frames);
  }
  session_command::FrameList frames;
  for (const auto& route : routes) {
    auto line = protocol::error_text_frame(route.server + " " + route.user, command.encoding, execution.runtime.max_payload);
    if (!line) co_return session_command::CommandOutcome::FailedWithoutReply;
    frames.push_back(std::move(*line));
  }
  auto echo = raw_frame(execution, 8109, command.message.payload.view());
  if (!echo) co_return session_command::CommandOutcome::FailedWithoutReply;
  frames.push_back(std::move(*echo));
  co_return std::move(frames);
}

CommandResult run_link_topology(Execution execution, SessionCommand command) {
  const auto& runtime = execution.runtime;
  auto sender = check_sender(runtime, command);
  if (!sender.live()) co_return session_command::CommandOutcome::FailedWithoutReply;
  const auto& me = sender.snapshot->identity();
  if (me.level < registry::kLevelModerator) co_return permission_denied_text(execution, command, me.mode_error);
  std::vector<std::string> lines{runtime.server_name + "  \t" + runtime.server_alias};
  if (runtime.egress) {
    auto owners = runtime.egress->remote_users().list_link_owners();
    if (!owners) co_return session_command::CommandOutcome::FailedWithoutReply;
    std::sort(owners->begin(), owners->end());
    for (const auto& [server, route, owner] : *owners) lines.push_back(server + "  \t" + owner);
  }
  const auto rows = lines.size();
  lines.push_back(texts::render_protocol_text(texts::Key::ITEMS_LISTED, runtime.locale,
                                              {{"total", std::to_string(rows)}}));
  auto frames = route_lines(execution, command, false, lines);
  if (frames.size() != lines.size()) co_return session_command::CommandOutcome::FailedWithoutReply;
  co_return std::move(frames);
}

CommandResult run_linked_servers(Execution execution, SessionCommand command) {
  const auto& runtime = execution.runtime;
  auto sender = check_sender(runtime, command);
  if (!sender.live()) co_return session_command::FrameList{};
  const auto& me = sender.snapshot->identity();
  std::vector<LinkedServerEntry> entries;
  if (auto* links = link_status(execution)) {
    auto listing = links->list_linked_servers();
    entries = co_await std::move(listing);
  }
  const bool staff = me.level >= registry::kLevelModerator;
  if (command.reply_route) {
    if (entries.empty()) {
      co_return route_text(execution, command, false, protocol_text(execution, texts::Key::NO_LINKED_SERVERS));
    }
    std::vector<std::string> lines{texts::render_protocol_text(
        texts::Key::LINKED_SERVERS_HEADING, runtime.locale, {{"server", staff ? runtime.server_name : runtime.server_alias}})};
    for (const auto& entry : entries) {
      std::string shown;
      std::optional<std::string> parent;
      if (staff) {
        shown = entry.name + ":" + std::to_string(entry.port);
        parent = entry.parent_name;
      } else {
        shown = entry.alias.empty() ? entry.name : entry.alias;
        if (entry.parent_alias && !entry.parent_alias->empty()) {
          parent = entry.parent_alias;
        } else {
          parent = entry.parent_name;
        }
      }
      auto row = texts::render_linked_server_row_bytes(
          runtime.locale, shown, parent ? std::optional<std::string_view>(*parent) : std::nullopt,
          staff ? std::optional<std::int64_t>(entry.link_id) : std::nullopt, clamp32(static_cast<std::int64_t>(entry.users)),
          clamp32(static_cast<std::int64_t>(entry.max_users)), protocol::Encoding::Utf8);
      if (row) lines.push_back(row->to_string());
    }
    lines.push_back(staff ? texts::render_protocol_text(texts::Key::TOTAL_LINKED_SERVERS, runtime.locale,
                                                         {{"total", std::to_string(entries.size())}})
                          : std::string("."));
    co_return route_lines(execution, command, false, lines);
  }
  const auto age = command.request_time > sender.snapshot->login_time ? command.request_time - sender.snapshot->login_time
                                                                      : 0;
  session_command::FrameList frames;
  for (const auto& entry : entries) {
    std::string first;
    std::string second;
    bool quote = false;
    if (age <= 10) {
      first = entry.parent_name.value_or(runtime.server_name);
      second = entry.name;
    } else {
      if (entry.parent_alias && !entry.parent_alias->empty()) {
        first = *entry.parent_alias;
      } else if (entry.parent_name) {
        first = *entry.parent_name;
      } else {
        first = runtime.server_alias;
        quote = true;
      }
      second = entry.alias.empty() ? entry.name : entry.alias;
    }
    auto first_bytes = protocol::encode_text(first, command.encoding);
    auto second_bytes = protocol::encode_text(second, command.encoding);
    if (!first_bytes || !second_bytes) co_return session_command::CommandOutcome::FailedWithoutReply;
    auto payload = (quote ? quoted_field(first_bytes->view()) : first_bytes->to_string()) + " 0 " + second_bytes->to_string() + " " +
                   std::to_string(entry.port) + " 1";
    auto frame = raw_frame(execution, 10112, payload);
    if (!frame) co_return session_command::CommandOutcome::FailedWithoutReply;
    frames.push_back(std::move(*frame));
  }
  if (auto end = raw_frame(execution, 10112, "")) frames.push_back(std::move(*end));
  co_return std::move(frames);
}

CommandResult run_ping_all_servers(Execution execution, SessionCommand command) {
  auto sender = check_sender(execution.runtime, command);
  if (!sender.live()) co_return session_command::FrameList{};
  const auto& me = sender.snapshot->identity();
  if (me.level < registry::kLevelModerator) {
    co_return notice(execution, command, me.mode_error,
                     protocol_text(execution, texts::Key::PERMISSION_DENIED_BODY));
  }
  std::vector<std::string> targets;
  auto* links = link_status(execution);
  if (links) {
    auto listing = links->list_ping_all_targets();
    targets = co_await std::move(listing);
  }
  if (targets.empty()) {
    co_return notice(execution, command, false, protocol_text(execution, texts::Key::PING_NO_LINK));
  }
  const auto& runtime = execution.runtime;
  auto record = observability::new_admin_action(observability::NoticeKind::PingAll,
                                                observability::NoticeSourceKind::Server, runtime.server_name, "");
  (void)features::send_privileged_target_notice(runtime, kCategoryPing,
                                               protocol_text(execution, texts::Key::PING_ALL_STARTED_WALLOP),
                                               std::move(record));
  auto pinging = links->send_server_ping(std::move(targets), features::now_millis_nonzero());
  if (!co_await std::move(pinging)) observability::write_event_line("BRELLIX_PING_ALL_DEGRADED route-send");
  co_return session_command::FrameList{};
}

CommandResult run_server_ping(Execution execution, SessionCommand command) {
  const auto& runtime = execution.runtime;
  auto sender = check_sender(runtime, command);
  if (sender.poisoned) co_return session_command::FrameList{};
  if (!sender.live()) co_return session_command::CommandOutcome::FailedWithoutReply;
  const bool quiet = sender.snapshot->identity().mode_error;
  const auto fields = words_of(command.message.payload.view());
  if (fields.empty()) {
    co_return notice(execution, command, quiet, protocol_text(execution, texts::Key::SHARE_INVALID_ARGUMENTS));
  }
  auto target = protocol::decode_text(fields.front(), command.encoding);
  if (target) {
    const bool own = ascii_equal(*target, runtime.server_name) || ascii_equal(*target, runtime.server_alias);
    const bool digits = std::all_of(target->begin(), target->end(), [](char c) { return c >= '0' && c <= '9'; });
    if (own || digits) {
      session_command::FrameList frames;
      if (auto echo = protocol::encode_server_ping_frame(command.message.payload.view(), runtime.max_payload)) {
        frames.push_back(std::move(*echo));
      }
      co_return std::move(frames);
    }
    auto forwarding = features::forward_server_ping_over_link(*execution.services.commands.brokering, *target,
                                                              sender.snapshot->identity().nick.str(),
                                                              command.message.payload.to_string());
    if (co_await std::move(forwarding)) co_return session_command::FrameList{};
  }
  co_return notice(execution, command, quiet, protocol_text(execution, texts::Key::SERVER_PING_FAILED));
}

CommandResult run_remote_variable(Execution execution, SessionCommand command) {
  const auto& runtime = execution.runtime;
  auto sender = check_sender(runtime, command);
  if (!sender.live()) co_return session_command::CommandOutcome::FailedWithoutReply;
  const auto& me = sender.snapshot->identity();
  if (me.level < registry::kLevelAdmin) co_return permission_denied_text(execution, command, me.mode_error);
  auto text = protocol::decode_text(command.message.payload.view(), command.encoding);
  if (!text) co_return session_command::FrameList{};
  auto words = words_of(*text);
  if (words.empty()) co_return session_command::FrameList{};
  const bool to_all = command.message.message_type == 8127;
  std::string joined;
  for (std::size_t i = to_all ? 0 : 1; i < words.size(); ++i) {
    if (!joined.empty()) joined += ' ';
    joined += words[i];
  }
  // The reply target the remote server names in its answers: the channel
  // the command came from, else "1" (a private reply).
  std::string prefix = "1";
  if (command.reply_route) {
    if (const auto* channel = std::get_if<protocol::SharedBytes>(&command.reply_route->target)) {
      if (auto name = protocol::decode_text(channel->view(), command.encoding)) prefix = *name;
    }
  }
  auto message = protocol::encode_text(prefix + " " + joined, command.encoding);
  if (!message) co_return session_command::FrameList{};
  const auto& brokering = execution.services.commands.brokering;
  if (to_all) {
    auto sending =
        features::send_named_payload_over_link(*brokering, me.nick.str(), message->to_string(), command.encoding);
    (void)co_await std::move(sending);
    co_return session_command::FrameList{};
  }
  auto sending = features::send_named_text_over_link(*brokering, words.front(), me.nick.str(), message->to_string(),
                                                      command.encoding);
  if (co_await std::move(sending)) co_return session_command::FrameList{};
  // No link reached a server of that name: it counts as offline.
  co_return route_text(execution, command, false,
                       texts::render_protocol_text(texts::Key::OFFLINE_SERVER, runtime.locale,
                                                   {{"target", words.front()}}));
}

CommandResult run_blocked_list(Execution execution, SessionCommand command) {
  auto sender = check_sender(execution.runtime, command);
  if (sender.poisoned) co_return session_command::FrameList{};
  if (!sender.live()) co_return session_command::CommandOutcome::FailedWithoutReply;
  const auto& me = sender.snapshot->identity();
  if (me.level < registry::kLevelAdmin) {
    if (me.mode_error) co_return session_command::FrameList{};
    co_return permission_denied_text(execution, command, false);
  }
  if (command.reply_route) co_return route_text(execution, command, false, ".");
  session_command::FrameList frames;
  if (auto echo = raw_frame(execution, 8122, command.message.payload.view())) frames.push_back(std::move(*echo));
  co_return std::move(frames);
}

CommandResult run_client_block_list(Execution execution, SessionCommand command) {
  const auto& runtime = execution.runtime;
  auto sender = check_sender(runtime, command);
  if (sender.poisoned) co_return session_command::FrameList{};
  if (!sender.live()) co_return session_command::CommandOutcome::FailedWithoutReply;
  const auto& me = sender.snapshot->identity();
  if (me.level < registry::kLevelModerator) {
    if (me.mode_error) co_return session_command::FrameList{};
    co_return permission_denied_text(execution, command, false);
  }
  std::vector<settings::ClientBlockRule> rules;
  if (runtime.settings) {
    if (auto current = runtime.settings->session_settings()) rules = current->client_block_rules;
  }
  session_command::FrameList frames;
  std::size_t sent = 0;
  for (const auto& rule : rules) {
    if (!rule.enabled) continue;
    auto row = route_text(execution, command, false, rule.pattern);
    if (row.empty()) {
      observability::write_event_line("BRELLIX_CLIENT_BLOCKLIST_DEGRADED list-row");
      continue;
    }
    ++sent;
    for (auto& frame : row) frames.push_back(std::move(frame));
  }
  if (command.reply_route) {
    const auto end = sent == 0 ? std::string(".")
                               : texts::render_protocol_text(texts::Key::ITEMS_LISTED, runtime.locale,
                                                             {{"total", std::to_string(sent)}});
    for (auto& frame : route_text(execution, command, false, end)) frames.push_back(std::move(frame));
  } else if (auto echo = raw_frame(execution, 8123, command.message.payload.view())) {
    frames.push_back(std::move(*echo));
  }
  co_return std::move(frames);
}

CommandResult run_filename_block_list(Execution execution, SessionCommand command) {
  const auto& runtime = execution.runtime;
  auto sender = check_sender(runtime, command);
  if (sender.poisoned) co_return session_command::FrameList{};
  if (!sender.live()) co_return session_command::CommandOutcome::FailedWithoutReply;
  const auto& me = sender.snapshot->identity();
  if (me.level < registry::kLevelAdmin) co_return permission_denied_text(execution, command, me.mode_error);
  const auto& list = execution.services.commands.filename_rules;
  if (!runtime.login_auth) {
    observability::write_event_line("BRELLIX_FILENAME_BLOCKLIST_DEGRADED command runtime-unavailable");
    co_return session_command::FrameList{};
  }
  const auto type = command.message.message_type;
  if (type == 8105 || type == 8106) {
    if (command.message.payload.empty()) {
      co_return route_text(execution, command, me.mode_error,
                           protocol_text(execution, texts::Key::WRONG_NUMBER_OF_ARGUMENTS));
    }
    auto text = protocol::decode_text(command.message.payload.view(), command.encoding);
    if (!text) co_return session_command::FrameList{};
    const bool add = type == 8105;
    auto change = [list = list.shared(), rule = std::move(*text), add]() -> std::expected<std::string, int> {
      auto changed = add ? persistence::add_filename_block_rule(*list, rule)
                         : persistence::remove_filename_block_rule(*list, rule);
      if (changed) return std::string();
      if (changed.error().kind == persistence::FilenameBlockListErrorKind::RuleTooShort) return std::string("short");
      return persistence::describe(changed.error());
    };
    auto run = runtime.login_auth->run_store_call(std::move(change));
    auto outcome = co_await std::move(run);
    if (!outcome) {
      observability::write_event_line("BRELLIX_FILENAME_BLOCKLIST_DEGRADED {} error=worker-unavailable",
                                      add ? "add" : "remove");
    } else if (*outcome == "short") {
      observability::write_event_line("BRELLIX_FILENAME_BLOCKLIST_REJECTED add single-character-rule");
    } else if (!outcome->empty()) {
      observability::write_event_line("BRELLIX_FILENAME_BLOCKLIST_DEGRADED {} error={}", add ? "add" : "remove",
                                      *outcome);
    }
    co_return session_command::FrameList{};
  }
  if (type != 8107) co_return session_command::FrameList{};
  std::vector<std::string> rules;
  if (auto snapshot = persistence::snapshot_filename_block_rules(*list)) rules = std::move(snapshot->texts);
  session_command::FrameList frames;
  if (command.reply_route) {
    std::vector<std::string> lines;
    for (const auto& rule : rules) {
      lines.push_back(texts::render_protocol_text(texts::Key::BLOCKED_LIST_ROW, runtime.locale, {{"rule", rule}}));
    }
    lines.push_back(texts::render_protocol_text(texts::Key::ITEMS_LISTED, runtime.locale,
                                                {{"total", std::to_string(rules.size())}}));
    co_return route_lines(execution, command, false, lines);
  }
  // Each row carries the rule and one blank; one that cannot be written is
  // left out.
  for (const auto& rule : rules) {
    auto bytes = protocol::encode_text(rule + ' ', command.encoding);
    std::optional<protocol::SharedBytes> frame;
    if (bytes) frame = raw_frame(execution, 8107, bytes->view());
    if (frame) frames.push_back(std::move(*frame));
  }
  if (auto end = raw_frame(execution, 8107, "")) frames.push_back(std::move(*end));
  co_return std::move(frames);
}

}  // namespace brellix::features
