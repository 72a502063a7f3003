// The inbound dispatcher of a guild peer session: every received frame is
// decoded, checked for its origin and capability, and acted on; the session
// hands frames over one at a time in arrival order.
// Runs on the session's task; locks as each step says, none across a
// suspension.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/peering/guild_peers.h"
#include "guild/guild_service.h"

namespace brellix::guild {

// What the session knows of itself while it runs.
struct PeerContext {
  std::string peer_key;
  std::string peer_name;
  std::vector<std::uint8_t> capabilities;
  std::string presence_name;
  std::optional<std::string> presence_abbreviation;
  GuildPeerSender sender;
  std::uint64_t token = 0;
  std::uint64_t received_users = 0;
};

// How and why a session ended: the peer entry's close record.
using CloseRecord = features::GuildCloseRecord;

// This server's close of a session with the wire code `code` (a code 1 to
// 14 is the reason kind code - 1; any other is kept as the custom code).
CloseRecord local_close_with_code(std::uint8_t code, std::string_view text);

// None: go on; a record: the session ends with it.
runtime::Awaitable<std::optional<CloseRecord>> dispatch_guild_frame(std::shared_ptr<GuildService> service,
                                                                    PeerContext* peer, std::uint16_t type,
                                                                    std::string payload);

// Codes of the 9007 this server sends.
inline constexpr std::uint8_t kPeerErrorMalformed = 6;
inline constexpr std::uint8_t kPeerErrorUnsupported = 8;
inline constexpr std::uint8_t kPeerErrorUnknownUser = 13;
inline constexpr std::uint8_t kPeerErrorServerMismatch = 14;

// The user that this peer announced under `nick` on this session, moved to
// a qualified name first when its plain nick has since been taken here (the
// move is announced as below).
std::optional<RemoteUser> find_session_user(GuildService& service, const PeerContext& peer, std::string_view nick);

// The local users watching a remote user's visible name told that it came
// or went (209 with its speed, 210); nothing for a hidden user or one
// without a visible name.
void notify_remote_user_watchers(GuildService& service, const RemoteUser& user, bool online);
// A remote user shown under another name: its watchers see the old name go
// and the new one come, the members of its channels see it part under the
// old name and join under the new one.
void announce_visible_name_change(GuildService& service, const RemoteUser& old_user, const RemoteUser& new_user);

// How a labelled remote user is presented to the linked servers; none
// without a label.
std::optional<LinkUserOnline> link_presentation_record(const RemoteUser& user);
// A remote user's arrival: its watchers told, and presented to the linked
// servers when it has a label.
void announce_remote_user_online(GuildService& service, const RemoteUser& user);
// Remote users going away: their watchers told, their parts shown to the
// local members of their channels, and each labelled one withdrawn from the
// linked servers.
void apply_remote_user_departures(GuildService& service, const std::vector<RemoteUser>& users);

}  // namespace brellix::guild
