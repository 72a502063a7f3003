#include "features/whois/whois.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "channels/channel_views.h"
#include "features/command/handler_services.h"
#include "features/command/notice_frames.h"
#include "features/command/query_commands.h"
#include "features/command/reply_texts.h"
#include "features/command/sender_check.h"
#include "features/command/message_delivery.h"
#include "features/command/level_names.h"
#include "features/command/operation_steps.h"
#include "features/points/points.h"
#include "features/server_admin/server_admin.h"
#include "features/command/shown_share_counts.h"
#include "observability/event_line.h"
#include "persistence/accounts/account_names.h"
#include "persistence/accounts/activity.h"
#include "persistence/accounts/registered_accounts.h"
#include "protocol/frame.h"
#include "protocol/server_control.h"
#include "protocol/text_payload.h"
#include "protocol/user_info.h"
#include "registry/remote_users.h"
#include "registry/session_registry.h"
#include "registry/terminal_preferences.h"
#include "registry/user_egress.h"
#include "shares/share_queries.h"
#include "shares/share_store.h"
#include "support/unicode.h"
#include "texts/composite_renderers.h"
#include "texts/protocol_text.h"

namespace brellix::features {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint64_t seconds_since(std::int64_t then) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return now > then ? static_cast<std::uint64_t>(now - then) : 0;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::optional<protocol::SharedBytes> build_whois_frame(const CommandRuntime& runtime, const WhoisAnswer& answer,
                                                       protocol::Encoding encoding) {
  std::string channels;
  for (const auto& channel : answer.channels) {
    channels += channel;
    channels.push_back(' ');
  }
  auto level = protocol::encode_text(level_display_name(runtime, answer.level) + answer.level_suffix, encoding);
  auto channel_text = protocol::encode_text(channels, encoding);
  auto status = protocol::encode_text(answer.status, encoding);
  auto client = protocol::encode_text(answer.client, encoding);
  if (!level || !channel_text || !status || !client) return std::nullopt;
  protocol::WhoisRecord record;
  record.nick = answer.nick_bytes;
  record.level = level->view();
  record.online_seconds = answer.online_seconds;
  record.channels = channel_text->view();
  record.status = status->view();
  record.shared_files = answer.shared;
  record.downloads = answer.downloads;
  record.uploads = answer.uploads;
  record.link_speed = answer.link_speed;
  record.client_info = client->view();
  // The extended fields are views into these buffers until the frame is built.
  std::optional<protocol::SharedBytes> address, port, data_port, contact, server;
  if (answer.extended) {
    const WhoisTail& tail = *answer.extended;
    if (auto bytes = protocol::encode_text(tail.address, encoding)) address = std::move(*bytes);
    if (auto bytes = protocol::encode_text(tail.port, encoding)) port = std::move(*bytes);
    if (auto bytes = protocol::encode_text(tail.data_port, encoding)) data_port = std::move(*bytes);
    if (auto bytes = protocol::encode_text("anon@" + tail.contact, encoding)) contact = std::move(*bytes);
    if (auto bytes = protocol::encode_text(tail.server, encoding)) server = std::move(*bytes);
    if (!address || !port || !data_port || !contact || !server) return std::nullopt;
    record.extended = protocol::WhoisExtended{tail.total_downloads, tail.total_uploads, address->view(), port->view(),
                                              data_port->view(),    contact->view(),    server->view()};
  }
  const protocol::Message message = protocol::encode_604_message(record);
  auto frame = protocol::encode_frame(message, runtime.max_payload);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

std::uint8_t classify_client_kind(std::string_view client) {
  std::string folded;
  for (char c : client) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e) {
      folded.push_back(' ');
    } else {
      folded.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : c);
    }
  }
  const auto first = folded.find_first_not_of(' ');
  const std::string_view trimmed = first == std::string::npos ? std::string_view() : std::string_view(folded).substr(first);
  if (starts_with(trimmed, "napchan")) return 0;
  if (starts_with(trimmed, "utatane")) return 1;
  return 2;
}

std::expected<shares::ShareTotals, shares::ShareStoreError> sum_user_share_totals(const shares::ShareStore& store,
                                                                                 registry::SessionRegistry& registry,
                                                                                 std::string_view name_key) {
  shares::ShareTotals sums;
  auto terminals = registry.snapshot_user_terminals(name_key);
  if (!terminals) return sums;  // a registry that cannot answer lists no terminal
  for (const auto& terminal : *terminals) {
    const shares::ShareSessionIdentity identity{terminal.key_copy.session_id.bytes, terminal.key_copy.generation};
    auto counts = shares::read_generation_totals(store, identity);
    if (!counts) return std::unexpected(counts.error());
    sums.files = saturating_add(sums.files, counts->files);
    sums.bytes = saturating_add(sums.bytes, counts->bytes);
  }
  return sums;
}

runtime::Awaitable<std::string> whois_status_text(CommandRuntime runtime, registry::TerminalIdentity target,
                                                  registry::TerminalIdentity asker) {
  std::string status = texts::render_whois_state(runtime.locale, false, target.cloaked);
  const std::string asker_key = registry::name_key(asker.nick);
  const std::string target_key = registry::name_key(target.nick);
  if (runtime.registry) {
    auto friendly = registry::user_hotlist_contains(*runtime.registry, target_key, asker_key);
    if (!friendly) {
      observability::write_event_line("BRELLIX_WHOIS_DEGRADED hotlist-friend-probe");
    } else if (*friendly) {
      status += " Friend";
    }
  }
  if (runtime.share_store && runtime.registry && runtime.login_auth) {
    auto call = [store = runtime.share_store, registry = runtime.registry, target_key] {
      return sum_user_share_totals(*store, *registry, target_key);
    };
    auto totals = co_await runtime.login_auth->run_store_call(std::move(call));
    if (!totals) {
      observability::write_event_line("BRELLIX_WHOIS_DEGRADED shared-size-totals");
    } else {
      const std::uint8_t layout = classify_client_kind(asker.client_info);
      status += texts::format_whois_shared_size(runtime.locale, layout, asker.level == registry::UserLevel{5},
                                                totals->bytes >> 20);
    }
  }
  co_return status;
}

std::optional<std::pair<RemoteGuildUser, std::string>> resolve_guild_whois_target(GuildService& guild,
                                                                                   std::string_view nick) {
  auto entry = guild.resolve_remote_user(nick);
  if (!entry) return std::nullopt;
  auto shown = guild.present_remote_user(*entry);
  if (!shown || shown->hidden) return std::nullopt;
  auto table = guild.peer_table().lock();
  if (!table) return std::nullopt;
  auto peer = (*table)->find(shown->peer);
  if (peer == (*table)->end()) return std::nullopt;
  std::string server = peer->second.server_name;
  return std::make_pair(std::move(*shown), std::move(server));
}

std::optional<registry::EncodedFrames> guild_whois_frames(const CommandRuntime& runtime, std::string_view nick_bytes,
                                                          protocol::Encoding encoding, std::string_view target, bool extended) {
  if (!runtime.guild_service || !runtime.egress) return std::nullopt;
  auto linked = runtime.egress->remote_users().lookup_remote_user(target);
  if (!linked || *linked) return std::nullopt;
  auto resolved = resolve_guild_whois_target(*runtime.guild_service, target);
  if (!resolved) return std::nullopt;
  const auto& [user, server] = *resolved;
  WhoisAnswer answer;
  answer.nick_bytes = nick_bytes;
  answer.level = user.level;
  answer.online_seconds = seconds_since(user.login_time);
  answer.status = "Remote " + render_text(runtime, texts::Key::GUILD_WHOIS_ORIGIN, {{"server", server}});
  answer.shared = user.shared;
  answer.link_speed = user.link_speed;
  answer.client = user.client;
  if (extended) answer.extended = WhoisTail{0, 0, "0.0.0.0", "0", "0", server, server};
  auto frame = build_whois_frame(runtime, answer, encoding);
  if (!frame) return std::nullopt;
  return registry::EncodedFrames{std::move(*frame)};
}

}  // namespace brellix::features

namespace brellix::features {

using session_command::CommandOutcome;
using session_command::SessionCommand;

namespace {

// The account of a user who is not online: what whois and whowas show.
using OfflineAccount = persistence::OfflineUserRecord;

struct LookupFailed {};

// Nothing: no such account; a failure when the store cannot be read.
runtime::Awaitable<std::expected<std::optional<OfflineAccount>, LookupFailed>> find_offline_account(
    features::CommandRuntime runtime, std::string name) {
  if (!runtime.login_auth || !runtime.database) co_return std::optional<OfflineAccount>{};
  auto call = [database = runtime.database,
               key = persistence::derive_username_key(name)]() -> std::expected<std::optional<OfflineAccount>, int> {
    auto record = persistence::find_offline_user_record(*database, key);
    if (!record) return std::unexpected(0);
    return std::move(*record);
  };
  auto run = runtime.login_auth->run_store_call(std::move(call));
  auto answer = co_await std::move(run);
  if (!answer) co_return std::unexpected(LookupFailed{});
  co_return std::move(*answer);
}

std::string full_lower(std::string_view text) { return support::lowercase_utf8(text).value_or(std::string(text)); }

std::string dotted(std::uint32_t address) {
  return std::to_string(address & 0xFF) + "." + std::to_string((address >> 8) & 0xFF) + "." +
         std::to_string((address >> 16) & 0xFF) + "." + std::to_string(address >> 24);
}

// a.b.c.d as a + 256b + 65536c + 16777216d; nothing for an IPv6 peer.
std::optional<std::uint32_t> ipv4_number(const registry::PeerAddress& address) {
  const auto text = address.text();
  unsigned a = 0, b = 0, c = 0, d = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4) return std::nullopt;
  if (a > 255 || b > 255 || c > 255 || d > 255) return std::nullopt;
  return a | (b << 8) | (c << 16) | (d << 24);
}

std::string ipv4_text(const registry::PeerAddress& address) {
  auto number = ipv4_number(address);
  return number ? dotted(*number) : std::string("0.0.0.0");
}

std::uint64_t elapsed_since(std::uint64_t then) {
  const auto now = current_unix_time();
  return now > then ? now - then : 0;
}

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// First occurrences of each text, in order, joined by ",".
std::string join_distinct(const std::vector<std::string>& texts) {
  std::vector<std::string> kept;
  for (const auto& text : texts) {
    if (std::find(kept.begin(), kept.end(), text) == kept.end()) kept.push_back(text);
  }
  std::string joined;
  for (const auto& text : kept) {
    if (!joined.empty()) joined += ',';
    joined += text;
  }
  return joined;
}

// The values of one whois answer (604) as this server knows them, in plain text.
struct WhoisValues {
  std::uint8_t level = 1;
  std::string level_suffix;
  std::uint64_t online_seconds = 0;
  std::vector<std::string> channels;
  std::string status;
  std::uint64_t shared = 0;
  std::uint64_t downloads = 0;
  std::uint64_t uploads = 0;
  std::uint8_t link_speed = 0;
  std::string client;
  std::uint64_t total_downloads = 0;
  std::uint64_t total_uploads = 0;
  std::string ip;
  std::string client_port;
  std::string data_port;
  std::string alias;
  std::string server;
};

// One whois answer (604) in the requester's encoding; nothing when a text
// cannot be encoded or the frame is over the maximum payload.
std::optional<protocol::SharedBytes> whois_frame(const Execution& execution, std::string_view nick_bytes,
                                                 const WhoisValues& values, bool detail, protocol::Encoding encoding) {
  features::WhoisAnswer answer;
  answer.nick_bytes = nick_bytes;
  answer.level = values.level;
  answer.level_suffix = values.level_suffix;
  answer.online_seconds = values.online_seconds;
  answer.channels = values.channels;
  answer.status = values.status;
  answer.shared = values.shared;
  answer.downloads = values.downloads;
  answer.uploads = values.uploads;
  answer.link_speed = values.link_speed;
  answer.client = values.client;
  if (detail) {
    answer.extended = features::WhoisTail{values.total_downloads, values.total_uploads, values.ip,
                                         values.client_port,     values.data_port,     values.alias,
                                         values.server};
  }
  return features::build_whois_frame(execution.runtime, answer, encoding);
}

void append(registry::EncodedFrames& frames, registry::EncodedFrames more) {
  for (auto& frame : more) frames.push_back(std::move(frame));
}

// The server statistics (214) after a whois of oneself; nothing when a figure cannot be read.
runtime::Awaitable<std::optional<protocol::SharedBytes>> statistics_frame(Execution execution) {
  const auto& runtime = execution.runtime;
  auto users = runtime.registry->count_online_users();
  if (!users) co_return std::nullopt;
  features::ShareTotals local;
  std::int64_t linked_users = 0, linked_files = 0, linked_bytes = 0;
  if (auto* sources = execution.services.commands.statistics.get()) {
    auto read = sources->read_local_share_totals();
    auto totals = co_await std::move(read);
    if (!totals) co_return std::nullopt;
    local = *totals;
    if (auto linked = sources->sum_linked_share_totals()) {
      linked_users = linked->users;
      linked_files = linked->files;
      linked_bytes = linked->bytes;
    }
  }
  const auto total_users = static_cast<std::int64_t>(*users) + linked_users;
  const auto total_files = static_cast<std::int64_t>(local.files) + linked_files;
  const auto total_bytes = std::max<std::int64_t>(0, static_cast<std::int64_t>(local.bytes) + linked_bytes);
  if (auto* sources = execution.services.commands.statistics.get()) {
    features::ServerStatistics peaks{};
    peaks.users = static_cast<std::uint64_t>(std::max<std::int64_t>(0, total_users));
    peaks.files = static_cast<std::uint64_t>(std::max<std::int64_t>(0, total_files));
    peaks.bytes = static_cast<std::uint64_t>(total_bytes);
    sources->raise_peaks(peaks);
  }
  auto clamp = [](std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, 0, std::numeric_limits<std::int32_t>::max()));
  };
  auto frame =
      protocol::encode_214_frame(clamp(total_users), clamp(total_files), total_bytes, runtime.max_payload);
  if (!frame) co_return std::nullopt;
  co_return std::move(*frame);
}

std::string whois_notice_text(const Execution& execution, const registry::SessionSnapshot& requester) {
  const auto& runtime = execution.runtime;
  const auto level_name = features::level_display_name(runtime, static_cast<std::uint8_t>(requester.identity().level));
  return texts::render_protocol_text(texts::Key::WHOIS_REQUEST_NOTICE, runtime.locale,
                                     {{"requester_level", level_name},
                                      {"requester", requester.identity().nick},
                                      {"requester_ip", ipv4_text(requester.peer_address)}});
}

// The "has requested your information" notice to a local target of level
// Moderator and above, on each terminal that did not switch WHOIS off.
void notify_whois_target(const Execution& execution, const registry::SessionSnapshot& requester,
                         const std::vector<registry::SessionSnapshot>& terminals) {
  if (terminals.empty() || terminals.front().identity().level < registry::kLevelModerator) return;
  const auto& runtime = execution.runtime;
  const auto text = whois_notice_text(execution, requester);
  for (const auto& terminal : terminals) {
    if ((terminal.identity().user_mode & registry::kModeWhois) != 0) continue;
    auto payload = protocol::encode_text(text, terminal.identity().encoding);
    if (!payload || !runtime.egress) continue;
    registry::TerminalTarget target;
    target.snapshot = terminal;
    target.name_key = registry::name_key(terminal.identity().nick);
    target.key = terminal.key_copy;
    (void)runtime.egress->deliver(runtime.egress->recipient_terminal(target),
                                  protocol::error_message(std::move(*payload)));
  }
}

// The same notice to a user of a linked server, once, through its link, in
// the links' text encoding: only while the name still leads to the user
// the reply described and that user is a Moderator or above.
runtime::Awaitable<void> notify_remote_whois_target(Execution execution, registry::SessionSnapshot requester,
                                                    registry::RemoteUserRecord described) {
  const auto& runtime = execution.runtime;
  const auto& remote = execution.services.commands.remote_users;
  if (!runtime.egress) co_return;
  auto route = runtime.egress->resolve_user_route(described.nick);
  const auto* far = route ? std::get_if<registry::RemoteUserRoute>(&*route) : nullptr;
  if (far == nullptr || far->owner != described.owning_link() ||
      registry::name_key(far->stored_name) != registry::name_key(described.nick) ||
      far->level < registry::kLevelModerator)
    co_return;
  auto payload = texts::payload_of(
      protocol::encode_text(whois_notice_text(execution, requester), features::kLinkEncoding));
  if (!payload) co_return;
  auto sending = remote->deliver_to_remote_user(far->stored_name, 404, payload->to_string());
  (void)co_await std::move(sending);
}

// The operator console's user, who has no session.
WhoisValues console_whois_values(const Execution& execution, std::string_view server_seen) {
  WhoisValues values;
  values.level = registry::kLevelConsole;
  values.online_seconds = elapsed_since(execution.services.commands.start_time);
  values.status = "Active";
  values.client = "Console";
  values.ip = "0.0.0.0";
  values.client_port = "0";
  values.data_port = "0";
  values.alias = execution.runtime.server_alias;
  values.server = std::string(server_seen);
  return values;
}

// What the terminals of a local user show together: their channels, their
// addresses and ports, the earliest login and the summed transfers. False
// when a channel projection cannot be read (already logged).
bool gather_terminal_values(const Execution& execution, const std::vector<registry::SessionSnapshot>& terminals,
                            WhoisValues& values) {
  std::vector<std::string> channels, ips, client_ports, data_ports;
  std::uint64_t earliest = std::numeric_limits<std::uint64_t>::max();
  for (const auto& terminal : terminals) {
    auto joined = channels::list_session_channels_ordered(execution.services.channels, terminal.key_copy);
    if (!joined && joined.error() != channels::ChannelMembershipError::StaleSession) {
      observability::write_event_line("BRELLIX_WHOIS_DEGRADED local-channel-projection");
      return false;
    }
    if (joined) {
      for (auto& name : *joined) {
        if (std::find(channels.begin(), channels.end(), name) == channels.end()) channels.push_back(std::move(name));
      }
    }
    ips.push_back(ipv4_text(terminal.peer_address));
    client_ports.push_back(std::to_string(terminal.remote_port));
    data_ports.push_back(std::to_string(terminal.identity().data_port));
    earliest = std::min(earliest, terminal.login_time);
    values.downloads = saturating_sum(values.downloads, terminal.login.transfers->downloads);
    values.uploads = saturating_sum(values.uploads, terminal.login.transfers->uploads);
  }
  values.channels = std::move(channels);
  values.ip = join_distinct(ips);
  values.client_port = join_distinct(client_ports);
  values.data_port = join_distinct(data_ports);
  values.online_seconds = elapsed_since(earliest);
  return true;
}

// The whois values of a user of this server, from its open terminals (at
// least one); nothing when a channel projection cannot be read (logged).
runtime::Awaitable<std::optional<WhoisValues>> local_whois_values(
    Execution execution,
    // kept alive by: run_whois, which owns the requester's snapshot and awaits this call
    const registry::TerminalIdentity& me,
    // kept alive by: run_whois, which owns the snapshots and awaits this call
    const std::vector<registry::SessionSnapshot>& terminals, std::string server_seen) {
  const auto& runtime = execution.runtime;
  const auto& entry = terminals.front().identity();
  WhoisValues values;
  if (!gather_terminal_values(execution, terminals, values)) co_return std::nullopt;
  // The user's total over its terminals, as the share store counts it.
  auto shared = features::read_shown_share_counts(runtime.registry, &execution.services.commands.blocking_pool.get(),
                                                 {terminals.front().key_copy});
  auto counts = co_await std::move(shared);
  values.shared = features::shown_share_count(counts, terminals.front().key_copy);
  values.link_speed = entry.link_speed;
  values.client = entry.client_info;
  values.total_downloads = terminals.front().login.transfers->total_downloads;
  values.total_uploads = terminals.front().login.transfers->total_uploads;
  auto status = features::whois_status_text(runtime, entry, me);
  values.status = co_await std::move(status);
  auto suffix = features::render_whois_point_suffix(runtime, entry.nick.str());
  values.level_suffix = co_await std::move(suffix);
  values.level = static_cast<std::uint8_t>(entry.level);
  values.alias = runtime.server_alias;
  values.server = std::move(server_seen);
  co_return values;
}

// The whois values of a user of a linked server, as its server announced
// them; nothing when its channels or its server cannot be read (logged).
std::optional<WhoisValues> remote_whois_values(const Execution& execution, const registry::TerminalIdentity& me,
                                               const registry::RemoteUserRecord& record, bool cloaked) {
  const auto& runtime = execution.runtime;
  auto joined = runtime.egress->remote_users().list_remote_user_channels(record.nick);
  if (!joined) {
    observability::write_event_line("BRELLIX_WHOIS_DEGRADED remote-channel-projection");
    return std::nullopt;
  }
  auto ordered = channels::order_existing_channel_names(execution.services.channels, *joined);
  if (!ordered) {
    observability::write_event_line("BRELLIX_WHOIS_DEGRADED remote-channel-order");
    return std::nullopt;
  }
  auto owner = runtime.egress->remote_users().lookup_link_owner(record.route_id);
  if (!owner || !*owner) {
    observability::write_event_line("BRELLIX_WHOIS_DEGRADED remote-server-name");
    return std::nullopt;
  }
  const auto owner_shown = (*owner)->alias.empty() ? (*owner)->server_name : (*owner)->alias;
  WhoisValues values;
  values.level = static_cast<std::uint8_t>(std::min<std::uint64_t>(record.level, 5));
  if (record.points_balance) {
    values.level_suffix = texts::render_protocol_text(texts::Key::WHOIS_POINT_SUFFIX, runtime.locale,
                                                     {{"balance", std::to_string(*record.points_balance)}});
  }
  values.channels = std::move(*ordered);
  values.status = texts::render_whois_state(runtime.locale, true, cloaked);
  // The share count and login time its server announced; a server that
  // sends no login time (0) shows 0 seconds online.
  if (record.carried_value != 0) values.online_seconds = elapsed_since(record.carried_value);
  values.shared = record.status_figure_3;
  // Its server announces the current uploads and downloads first, then the
  // totals; the totals arrive as signed counts, a negative one shown as 0.
  values.uploads = record.status_figure_1;
  values.downloads = record.status_figure_2;
  values.total_uploads = record.uploads > 0 ? static_cast<std::uint64_t>(record.uploads) : 0;
  values.total_downloads = record.downloads > 0 ? static_cast<std::uint64_t>(record.downloads) : 0;
  values.link_speed = record.link_speed;
  values.client = record.client_info;
  values.ip = dotted(record.login_value);
  values.client_port = "0";
  values.data_port = std::to_string(record.data_port);
  values.alias = owner_shown;
  values.server = me.level == registry::kLevelUser ? owner_shown : (*owner)->server_name;
  return values;
}

// The reply about a name that is not online: the whowas answer (605) and
// the offline text for a known account, the unknown-user texts otherwise;
// nothing when the account store cannot be read (logged).
runtime::Awaitable<std::optional<registry::EncodedFrames>> offline_whois_frames(
    Execution execution,
    // kept alive by: run_whois, which owns the command and awaits this call
    const SessionCommand& command, std::string target, std::string target_bytes, bool quiet, bool routed) {
  const auto& runtime = execution.runtime;
  registry::EncodedFrames frames;
  auto lookup = find_offline_account(runtime, target);
  auto account = co_await std::move(lookup);
  if (!account) {
    observability::write_event_line("BRELLIX_WHOIS_DEGRADED account-lookup");
    co_return std::nullopt;
  }
  const auto offline_text = protocol_text(execution, texts::Key::WHOIS_OFFLINE);
  if (*account) {
    const auto level_name = features::level_display_name(
        runtime, static_cast<std::uint8_t>(std::clamp<std::int64_t>((*account)->level, 0, 5)));
    auto level_bytes = protocol::encode_text(level_name, command.encoding);
    if (level_bytes) {
      auto message = protocol::encode_605_message(target_bytes, level_bytes->view(),
                                                  static_cast<std::uint64_t>(std::max<std::int64_t>(0, (*account)->last_seen)));
      if (auto frame = protocol::encode_frame(message, runtime.max_payload)) frames.push_back(std::move(*frame));
    }
    append(frames, route_text(execution, command, quiet, offline_text));
  } else if (!(quiet && !routed)) {
    append(frames, route_text(execution, command, quiet,
                              texts::render_protocol_text(texts::Key::WHOIS_UNKNOWN, runtime.locale,
                                                          {{"username", target}})));
    append(frames, route_text(execution, command, quiet, offline_text));
  }
  co_return frames;
}

}  // namespace

CommandResult run_whois_arguments_invalid(Execution execution, SessionCommand command) {
  auto sender = check_sender(execution.runtime, command);
  if (sender.poisoned) observability::write_event_line("BRELLIX_WHOIS_DEGRADED invalid-arguments-session-lookup");
  session_command::FrameList frames;
  // The prepared CP932 frame, whatever the session's text flag.
  if (sender.live() && !sender.snapshot->identity().mode_error && execution.frames.invalid_arguments) {
    frames.push_back(*execution.frames.invalid_arguments);
  }
  co_return std::move(frames);
}

CommandResult run_whois(Execution execution, SessionCommand command) {
  const auto& runtime = execution.runtime;
  auto sender = check_sender(runtime, command);
  if (sender.poisoned) observability::write_event_line("BRELLIX_WHOIS_DEGRADED requester-snapshot");
  if (!sender.live()) {
    co_return session_command::FrameList{};
  }
  const auto& requester = *sender.snapshot;
  const auto& me = requester.identity();
  const protocol::Encoding encoding = command.encoding;
  const bool routed = command.reply_route.has_value();
  const bool quiet = me.mode_error;
  const std::string target_bytes = command.message.payload.to_string();
  auto target = protocol::decode_text(target_bytes, command.encoding);
  if (!target || target->empty()) {
    co_return route_text(execution, command, quiet, protocol_text(execution, texts::Key::WRONG_NUMBER_OF_ARGUMENTS));
  }
  const auto lowered = full_lower(*target);
  const bool self = lowered == full_lower(me.nick);
  const bool detail = me.level >= registry::kLevelModerator || self;
  const auto server_seen = me.level == registry::kLevelUser ? runtime.server_alias : runtime.server_name;
  registry::EncodedFrames frames;

  if (const auto console = features::read_console_name(runtime); !console.empty() && full_lower(console) == lowered) {
    const auto values = console_whois_values(execution, server_seen);
    if (auto frame = whois_frame(execution, target_bytes, values, detail, encoding)) frames.push_back(std::move(*frame));
    co_return std::move(frames);
  }

  const auto key = registry::name_key(*target);
  auto terminals = runtime.registry->snapshot_user_terminals(key);
  if (!terminals) {
    observability::write_event_line("BRELLIX_WHOIS_DEGRADED local-directory");
    co_return session_command::FrameList{};
  }
  std::erase_if(*terminals, [](const registry::SessionSnapshot& terminal) { return !terminal.is_open(); });
  // Not a user of this server: a user of a guild peer answers alone.
  if (terminals->empty()) {
    if (auto guild = features::guild_whois_frames(runtime, target_bytes, encoding, *target, detail)) {
      co_return std::move(*guild);
    }
  }
  const bool hidden = [&] {
    if (terminals->empty()) return false;
    return terminals->front().identity().cloaked && me.level < registry::kLevelModerator;
  }();
  bool offline = hidden;

  if (!terminals->empty() && !hidden) {
    auto gathering = local_whois_values(execution, me, *terminals, server_seen);
    auto values = co_await std::move(gathering);
    if (!values) {
      co_return session_command::FrameList{};
    }
    if (auto frame = whois_frame(execution, target_bytes, *values, detail, encoding)) {
      frames.push_back(std::move(*frame));
      if (!self) notify_whois_target(execution, requester, *terminals);
    }
  } else if (!offline && runtime.egress) {
    auto remote = runtime.egress->remote_users().lookup_remote_user(*target);
    if (!remote) {
      observability::write_event_line("BRELLIX_WHOIS_DEGRADED remote-directory");
      co_return session_command::FrameList{};
    }
    const bool cloaked = *remote && ((*remote)->flags & 0x2) != 0;
    if (!*remote || (cloaked && me.level < registry::kLevelModerator)) {
      offline = true;
    } else {
      const auto& record = **remote;
      auto values = remote_whois_values(execution, me, record, cloaked);
      if (!values) {
        co_return session_command::FrameList{};
      }
      if (auto frame = whois_frame(execution, target_bytes, *values, detail, encoding)) {
        frames.push_back(std::move(*frame));
        if (!self) {
          auto notifying = notify_remote_whois_target(execution, requester, record);
          co_await std::move(notifying);
        }
      }
    }
  } else {
    offline = true;
  }

  if (offline) {
    auto answering = offline_whois_frames(execution, command, *target, target_bytes, quiet, routed);
    auto more = co_await std::move(answering);
    if (!more) {
      co_return session_command::FrameList{};
    }
    append(frames, std::move(*more));
  }

  // A whois of oneself, asked as a protocol message, ends with the figures.
  if (self && !routed && !frames.empty()) {
    auto stats = statistics_frame(execution);
    if (auto frame = co_await std::move(stats)) frames.push_back(std::move(*frame));
  }
  co_return std::move(frames);
}

CommandResult run_whowas(Execution execution, SessionCommand command) {
  const auto& runtime = execution.runtime;
  auto sender = check_sender(runtime, command);
  if (sender.poisoned) observability::write_event_line("BRELLIX_WHO_WAS_DEGRADED requester-snapshot");
  if (!sender.live()) {
    co_return session_command::FrameList{};
  }
  const auto& me = sender.snapshot->identity();
  const bool quiet = me.mode_error;
  auto target = protocol::decode_text(command.message.payload.view(), command.encoding);
  if (!target) {
    co_return route_text(execution, command, quiet, protocol_text(execution, texts::Key::WRONG_NUMBER_OF_ARGUMENTS));
  }
  const bool moderator = me.level >= registry::kLevelModerator;
  const auto key = registry::name_key(*target);
  std::optional<protocol::Message> message;
  auto built = [&](std::string_view name, std::uint64_t address, std::string_view server, std::uint64_t time,
                   std::string_view client) {
    auto name_bytes = protocol::encode_text(name, command.encoding);
    auto server_bytes = protocol::encode_text(server, command.encoding);
    auto client_bytes = protocol::encode_text(client, command.encoding);
    if (name_bytes && server_bytes && client_bytes) {
      message = protocol::encode_10121_message(name_bytes->view(), moderator ? address : 0, server_bytes->view(), time, client_bytes->view());
    }
  };
  bool look_further = true;
  auto terminals = runtime.registry->snapshot_user_terminals(key);
  if (!terminals) {
    observability::write_event_line("BRELLIX_WHO_WAS_DEGRADED local-directory");
    look_further = false;
  } else {
    std::erase_if(*terminals, [](const registry::SessionSnapshot& terminal) { return !terminal.is_open(); });
    bool hidden = false;
    if (!moderator && !terminals->empty()) {
      auto ignores = registry::user_ignores_name(*runtime.registry, key, registry::name_key(me.nick));
      hidden = ignores && *ignores;
    }
    if (!terminals->empty() && !hidden) {
      const auto& terminal = terminals->front();
      built(terminal.identity().nick, ipv4_number(terminal.peer_address).value_or(0),
            moderator ? runtime.server_name : runtime.server_alias, terminal.login_time, terminal.identity().client_info);
      look_further = false;
    } else if (runtime.egress) {
      auto remote = runtime.egress->remote_users().lookup_remote_user(*target);
      if (!remote) {
        observability::write_event_line("BRELLIX_WHO_WAS_DEGRADED remote-directory");
        look_further = false;
      } else if (*remote && !hidden) {
        look_further = false;
        auto owner = runtime.egress->remote_users().lookup_link_owner((*remote)->route_id);
        if (owner && *owner) {
          const auto& shown = moderator || (*owner)->alias.empty() ? (*owner)->server_name : (*owner)->alias;
          // The login time its server announced.
          built((*remote)->nick, (*remote)->login_value, shown, (*remote)->carried_value, (*remote)->client_info);
        }
      }
    }
  }
  if (look_further) {
    auto lookup = find_offline_account(runtime, *target);
    auto account = co_await std::move(lookup);
    if (!account) {
      observability::write_event_line("BRELLIX_WHO_WAS_DEGRADED account-lookup");
    } else if (*account) {
      built((*account)->username, static_cast<std::uint64_t>(std::max<std::int64_t>(0, (*account)->last_ipv4)),
            moderator ? runtime.server_name : runtime.server_alias,
            static_cast<std::uint64_t>(std::max<std::int64_t>(0, (*account)->last_seen)), "n/a");
    }
  }
  session_command::FrameList frames;
  std::optional<protocol::SharedBytes> frame;
  if (message) {
    if (auto encoded = protocol::encode_frame(*message, runtime.max_payload)) frame = std::move(*encoded);
  }
  if (frame) {
    frames.push_back(std::move(*frame));
  } else {
    frames = route_text(execution, command, quiet, protocol_text(execution, texts::Key::WHOIS_OFFLINE));
  }
  co_return std::move(frames);
}

}  // namespace brellix::features
