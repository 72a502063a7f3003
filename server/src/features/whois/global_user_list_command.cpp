#include <map>
#include <optional>
#include <string>
#include <utility>

#include "features/command/notice_frames.h"
#include "features/command/query_commands.h"
#include "features/command/reply_texts.h"
#include "features/command/sender_check.h"
#include "features/peering/peering.h"
#include "features/command/shown_share_counts.h"
#include "observability/event_line.h"
#include "protocol/field_join.h"
#include "protocol/frame.h"
#include "protocol/global_user_list.h"
#include "protocol/text_payload.h"
#include "registry/remote_users.h"
#include "registry/session_key.h"
#include "registry/session_registry.h"
#include "registry/user_egress.h"
#include "support/unicode.h"
#include "texts/protocol_text.h"

namespace brellix::features {

using session_command::CommandOutcome;
using session_command::SessionCommand;

namespace {

// One candidate row, whichever source it comes from. `marker` is the cloak
// flag of local and linked users; `count` their shared-file count.
struct ListedUser {
  std::string name;
  std::uint64_t level = 0;
  std::string address;
  std::string client;
  std::string server;
  bool marker = false;
  std::uint64_t count = 0;
};

struct UserListFilter {
  protocol::GlobalUserListQuery query;
  std::string server_pattern = "*";
  std::string address_pattern = "*";
  std::optional<std::string> client_pattern;
};

bool level_selected(const protocol::GlobalUserListQuery& query, std::uint64_t level) {
  const bool any = query.console || query.elite || query.admin || query.moderator || query.user || query.leech;
  if (!any) return true;
  switch (level) {
    case 5: return query.console;
    case 4: return query.elite;
    case 3: return query.admin;
    case 2: return query.moderator;
    case 1: return query.user;
    default: return query.leech;
  }
}

// The code points of a text after full lower-casing; a byte that starts no
// well-formed sequence stands for itself.
std::u32string lowered_code_points(std::string_view text) {
  std::u32string out;
  std::size_t offset = 0;
  while (offset < text.size()) {
    const std::size_t at = offset;
    const auto code_point = support::next_code_point(text, offset);
    if (!code_point) {
      out.push_back(static_cast<unsigned char>(text[at]));
      offset = at + 1;
      continue;
    }
    out += support::full_lowercase(*code_point);
  }
  return out;
}

// "*" alone matches every text. Otherwise both are lower-cased and compared
// with wildcards: "?" stands for exactly one character, "*" for any run of
// characters, the empty one included.
bool matches_pattern(std::string_view text, std::string_view pattern) {
  if (pattern == "*") return true;
  const std::u32string value = lowered_code_points(text);
  const std::u32string mask = lowered_code_points(pattern);
  std::size_t v = 0;
  std::size_t m = 0;
  std::optional<std::size_t> star;
  std::size_t resume = 0;
  while (v < value.size()) {
    if (m < mask.size() && (mask[m] == U'?' || (mask[m] != U'*' && mask[m] == value[v]))) {
      ++v;
      ++m;
    } else if (m < mask.size() && mask[m] == U'*') {
      star = m++;
      resume = v;
    } else if (star) {
      m = *star + 1;
      v = ++resume;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == U'*') ++m;
  return m == mask.size();
}

bool matches_user_list_filter(const UserListFilter& filter, const ListedUser& user) {
  const auto& query = filter.query;
  // A marked user is listed only on request, whatever the level switches say.
  if (user.marker ? !query.cloaked : !level_selected(query, user.level)) return false;
  if (query.not_sharing && user.count != 0) return false;
  if (!matches_pattern(user.address, filter.address_pattern)) return false;
  if (!matches_pattern(user.server, filter.server_pattern)) return false;
  if (filter.client_pattern && !matches_pattern(user.client, *filter.client_pattern)) return false;
  return true;
}

std::string dotted(std::uint32_t address) {
  return std::to_string(address & 0xFF) + "." + std::to_string((address >> 8) & 0xFF) + "." +
         std::to_string((address >> 16) & 0xFF) + "." + std::to_string(address >> 24);
}

std::string ipv4_text(const registry::PeerAddress& address) {
  const auto text = address.text();
  // Only a dotted IPv4 text is shown; anything else reads as no address.
  if (text.find(':') != std::string::npos || text.empty()) return "0.0.0.0";
  return text;
}

// The rows of the matching users, or nothing when one of them cannot be
// written: the list is sent whole or not at all.
std::optional<session_command::FrameList> encode_user_list_rows(const Execution& execution,
                                                                const SessionCommand& command,
                                                                const UserListFilter& filter,
                                                                const std::vector<ListedUser>& users) {
  const auto& query = filter.query;
  session_command::FrameList frames;
  for (const auto& user : users) {
    if (!matches_user_list_filter(filter, user)) continue;
    const auto count = query.show_shared ? std::optional(user.count) : std::nullopt;
    if (command.reply_route) {
      auto line = protocol::encode_global_user_list_line(
          user.name, user.address, count,
          query.show_client ? std::optional<std::string_view>(user.client) : std::nullopt,
          query.show_server ? std::optional<std::string_view>(user.server) : std::nullopt);
      auto routed = route_text(execution, command, false, line.view());
      if (routed.empty()) return std::nullopt;
      for (auto& frame : routed) frames.push_back(std::move(frame));
      continue;
    }
    auto name = protocol::encode_text(user.name, command.encoding);
    std::optional<protocol::SharedBytes> client;
    std::optional<protocol::SharedBytes> server;
    if (query.show_client) {
      if (auto bytes = protocol::encode_text(user.client, command.encoding)) client = std::move(*bytes);
    }
    if (query.show_server) {
      if (auto bytes = protocol::encode_text(user.server, command.encoding)) server = std::move(*bytes);
    }
    if (!name || (query.show_client && !client) || (query.show_server && !server)) return std::nullopt;
    auto payload = protocol::encode_global_user_list_line(
        name->view(), user.address, count, client ? std::optional<std::string_view>(client->view()) : std::nullopt,
        server ? std::optional<std::string_view>(server->view()) : std::nullopt);
    auto frame = protocol::encode_frame({832, std::move(payload)}, execution.runtime.max_payload);
    if (!frame) return std::nullopt;
    frames.push_back(std::move(*frame));
  }
  if (command.reply_route) {
    for (auto& frame : route_text(execution, command, false, ".")) frames.push_back(std::move(frame));
  } else if (auto end = protocol::encode_empty_831_frame(execution.runtime.max_payload)) {
    frames.push_back(std::move(*end));
  }
  return frames;
}

}  // namespace

CommandResult run_global_user_list(Execution execution, SessionCommand command) {
  const auto& runtime = execution.runtime;
  auto sender = check_sender(runtime, command);
  if (!sender.live()) {
    co_return CommandOutcome::FailedWithoutReply;
  }
  if (sender.snapshot->identity().level < registry::kLevelModerator) {
    co_return route_text(execution, command, sender.snapshot->identity().mode_error,
                         protocol_text(execution, texts::Key::PERMISSION_DENIED_BODY));
  }
  const auto* query = command.parsed ? std::get_if<protocol::GlobalUserListQuery>(&*command.parsed) : nullptr;
  UserListFilter filter;
  if (query) {
    filter.query = *query;
    auto server = protocol::decode_text(query->name_pattern, command.encoding);
    auto address = protocol::decode_text(query->address_pattern, command.encoding);
    std::optional<std::string> client;
    bool decoded = server && address;
    if (query->client_pattern) {
      client = protocol::decode_text(*query->client_pattern, command.encoding);
      decoded = decoded && client;
      if (client && client->empty()) client.reset();
    }
    if (!decoded) {
      co_return CommandOutcome::FailedWithoutReply;
    }
    filter.server_pattern = std::move(*server);
    filter.address_pattern = std::move(*address);
    filter.client_pattern = std::move(client);
  }

  // Each source is copied under its own lock; a copy that fails ends the
  // run with no reply. A local terminal's shared-file count is its user's,
  // as the share store counts it.
  auto published = runtime.registry->published_summaries();
  std::optional<std::vector<registry::SessionSummary>> locals;
  std::vector<registry::SessionKey> local_keys;
  if (published) {
    locals.emplace();
    locals->reserve((*published)->size());
    local_keys.reserve((*published)->size());
    (*published)->for_each_published([&](const registry::PublishedSummary& entry) {
      locals->push_back(entry.summary);
      local_keys.push_back(registry::SessionKey{entry.summary.session_id, entry.generation});
    });
  }
  auto counted = features::read_shown_share_counts(runtime.registry, &execution.services.commands.blocking_pool.get(),
                                                   local_keys);
  const auto local_counts = co_await std::move(counted);
  std::optional<std::vector<registry::RemoteUserRecord>> remotes;
  if (runtime.egress) {
    auto listed = runtime.egress->remote_users().list_remote_users();
    if (!listed) {
      co_return CommandOutcome::FailedWithoutReply;
    }
    remotes = std::move(*listed);
  }
  // The users of guild peers as they are shown here.
  std::optional<std::vector<std::pair<features::RemoteGuildUser, std::string>>> guild;
  if (runtime.guild_service) {
    guild = features::list_visible_guild_users(*runtime.guild_service);
    if (!guild) {
      co_return CommandOutcome::FailedWithoutReply;
    }
  }
  if (!locals) {
    co_return CommandOutcome::FailedWithoutReply;
  }

  std::vector<ListedUser> users;
  const std::string console = features::read_console_name(runtime);
  if (!console.empty()) users.push_back({console, 5, "0.0.0.0", "Console", runtime.server_name, false, 0});
  for (std::size_t i = 0; i < locals->size(); ++i) {
    const auto& local = (*locals)[i];
    // The console user's own terminal is the row above.
    if (!console.empty() && registry::name_key(local.nick) == registry::name_key(console)) continue;
    users.push_back({local.nick.str(), local.level, ipv4_text(local.peer_address), local.client_info.str(),
                     runtime.server_name, local.cloaked, features::shown_share_count(local_counts, local_keys[i])});
  }
  if (remotes) {
    std::map<std::uint32_t, std::optional<std::string>> owners;
    for (const auto& remote : *remotes) {
      auto [owner, inserted] = owners.try_emplace(remote.route_id);
      if (inserted) {
        auto looked_up = runtime.egress->remote_users().lookup_link_owner(remote.route_id);
        if (looked_up && *looked_up) owner->second = (*looked_up)->server_name;
      }
      if (!owner->second) {
        observability::write_event_line("BRELLIX_GLOBAL_USER_LIST_DEGRADED row-skipped cause=no-link-owner route={}",
                                        remote.route_id);
        continue;
      }
      users.push_back({remote.nick, remote.level, dotted(remote.login_value), remote.client_info, *owner->second,
                       (remote.flags & 0x2) != 0, remote.status_figure_3});
    }
  }
  if (guild) {
    for (auto& [user, server] : *guild) {
      users.push_back({std::move(user.nick), user.level, "0.0.0.0", std::move(user.client), std::move(server), false,
                       user.shared});
    }
  }

  auto rows = encode_user_list_rows(execution, command, filter, users);
  if (!rows) {
    observability::write_event_line("BRELLIX_GLOBAL_USER_LIST_DEGRADED cause=row-encoding");
    co_return CommandOutcome::FailedWithoutReply;
  }
  co_return std::move(*rows);
}

}  // namespace brellix::features
