#include <map>
#include <utility>

#include "commands/arm_texts.h"
#include "commands/command_reply.h"
#include "commands/query_arms.h"
#include "commands/sender_check.h"
#include "effects/notice_frames.h"
#include "observability/event_line.h"
#include "protocol/frame.h"
#include "protocol/global_user_list.h"
#include "registry/remote_users.h"
#include "registry/session_registry.h"
#include "registry/user_egress.h"
#include "texts/protocol_text.h"

// GCC 12 reads the deallocation of Asio's recycled coroutine frames as a
// mismatch with their allocation; a false report in this file's coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace brellix::commands {

using session_command::CommandOutcome;
using session_command::SessionCommand;

namespace {

// What every kind of user gives the filter and its entry.
struct Candidate {
  std::uint64_t level = 0;
  bool cloaked = false;
  std::uint64_t shared = 0;
  std::string address;
  std::string client;
  std::string server;
  std::string name;
};

struct Filter {
  protocol::GlobalUserListQuery query;
  std::string server_pattern;
  std::string address_pattern;
  std::optional<std::string> client_pattern;

  bool level_selected(std::uint64_t level) const {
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

  bool passes(const Candidate& candidate) const {
    // A cloaked user is listed only on request, whatever the level flags say.
    if (candidate.cloaked ? !query.cloaked : !level_selected(candidate.level)) return false;
    if (query.not_sharing && candidate.shared != 0) return false;
    if (!registry::matches_wildcard_pattern(candidate.address, address_pattern)) return false;
    if (!registry::matches_wildcard_pattern(candidate.server, server_pattern)) return false;
    if (client_pattern && !registry::matches_wildcard_pattern(candidate.client, *client_pattern)) return false;
    return true;
  }
};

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

class Listing {
 public:
  Listing(const Execution& execution, const SessionCommand& command, Filter filter)
      : execution_(execution), command_(command), filter_(std::move(filter)) {}

  void offer(const Candidate& candidate) {
    if (!filter_.passes(candidate)) return;
    const auto& query = filter_.query;
    const bool utf8 = command_.utf8 != 0;
    if (command_.reply_route) {
      auto line = protocol::encode_global_user_list_line(
          candidate.name, candidate.address, query.show_shared ? std::optional(candidate.shared) : std::nullopt,
          query.show_client ? std::optional<std::string_view>(candidate.client) : std::nullopt,
          query.show_server ? std::optional<std::string_view>(candidate.server) : std::nullopt);
      auto frames = route_text(execution_, command_, false, line.view());
      if (frames.empty()) skipped(candidate);
      for (auto& frame : frames) frames_.push_back(std::move(frame));
      return;
    }
    auto name = effects::encode_for_recipient(candidate.name, utf8);
    auto client = effects::encode_for_recipient(candidate.client, utf8);
    auto server = effects::encode_for_recipient(candidate.server, utf8);
    if (!name || !client || !server) {
      skipped(candidate);
      return;
    }
    auto payload = protocol::encode_global_user_list_line(
        *name, candidate.address, query.show_shared ? std::optional(candidate.shared) : std::nullopt,
        query.show_client ? std::optional<std::string_view>(*client) : std::nullopt,
        query.show_server ? std::optional<std::string_view>(*server) : std::nullopt);
    auto frame = protocol::encode_frame({832, std::move(payload)}, execution_.runtime.max_payload);
    if (!frame) {
      skipped(candidate);
      return;
    }
    frames_.push_back(std::move(*frame));
  }

  session_command::FrameList finish() {
    if (command_.reply_route) {
      for (auto& frame : route_text(execution_, command_, false, ".")) frames_.push_back(std::move(frame));
    } else if (auto end = protocol::encode_empty_831_frame(execution_.runtime.max_payload)) {
      frames_.push_back(std::move(*end));
    }
    return std::move(frames_);
  }

 private:
  static void skipped(const Candidate& candidate) {
    observability::write_event_line("BRELLIX_GLOBAL_USER_LIST_DEGRADED row-skipped cause=encoding server={}",
                                    observability::client_text(candidate.server));
  }

  const Execution& execution_;
  const SessionCommand& command_;
  Filter filter_;
  session_command::FrameList frames_;
};

}  // namespace

ArmResult run_global_user_list(Execution execution, SessionCommand command) {
  const auto& runtime = execution.runtime;
  auto sender = check_sender(runtime, command);
  if (!sender.live()) {
    drop_reply(command.reply);
    co_return CommandOutcome::FailedWithoutReply;
  }
  if (sender.snapshot->identity().level < registry::kLevelModerator) {
    send_frames(command.reply, route_text(execution, command, sender.snapshot->identity().mode_error,
                                          protocol_text(execution, texts::Key::PERMISSION_DENIED_BODY)));
    co_return CommandOutcome::Done;
  }
  const bool utf8 = command.utf8 != 0;
  const auto* query = command.parsed ? std::get_if<protocol::GlobalUserListQuery>(&*command.parsed) : nullptr;
  Filter filter;
  if (query) {
    filter.query = *query;
    auto server = decode_text(query->name_pattern, utf8);
    auto address = decode_text(query->address_pattern, utf8);
    std::optional<std::string> client;
    bool decoded = server && address;
    if (query->client_pattern) {
      client = decode_text(*query->client_pattern, utf8);
      decoded = decoded && client;
      if (client && client->empty()) client.reset();
    }
    if (!decoded) {
      // A pattern that does not decode lists nobody.
      send_frames(command.reply, {});
      co_return CommandOutcome::Done;
    }
    filter.server_pattern = std::move(*server);
    filter.address_pattern = std::move(*address);
    filter.client_pattern = std::move(client);
  } else {
    filter.server_pattern = "*";
    filter.address_pattern = "*";
  }

  auto locals = runtime.registry->list_session_summaries();
  std::optional<std::vector<registry::RemoteUserRecord>> remotes;
  if (runtime.egress) {
    auto listed = runtime.egress->remote_users().list_remote_users();
    if (!listed) {
      drop_reply(command.reply);
      co_return CommandOutcome::FailedWithoutReply;
    }
    remotes = std::move(*listed);
  }
  if (!locals) {
    drop_reply(command.reply);
    co_return CommandOutcome::FailedWithoutReply;
  }

  Listing listing(execution, command, std::move(filter));
  if (auto console = effects::read_console_name(runtime); !console.empty()) {
    listing.offer({5, false, 0, "0.0.0.0", "Console", runtime.server_name, std::move(console)});
  }
  for (const auto& local : *locals) {
    listing.offer({local.level, local.cloaked, local.share_count, ipv4_text(local.peer_address), local.client_info,
                   runtime.server_name, local.nick});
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
      listing.offer({remote.level, (remote.flags & 0x2) != 0, 0, dotted(remote.login_value), remote.client_info,
                     *owner->second, remote.nick});
    }
  }
  send_frames(command.reply, listing.finish());
  co_return CommandOutcome::Done;
}

}  // namespace brellix::commands
