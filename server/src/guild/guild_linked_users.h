// Users of linked servers shown to the guild peers: a link cluster takes part
// in a guild as a whole, so its linked users are announced as users of this
// server (9010, 9011), with their joins and parts of shared channels (9020,
// 9021), unless a name is a remote guild user's label (our own guild users
// presented to the links, coming back). The link side reaches this through
// the notices object; the peer session's synchronisation reads the table.
// Any thread; each step takes the presence, remote-user table, announced
// memberships and peer-table locks one after the other, never nested.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "guild/guild_service.h"
#include "links/linked_user_notices.h"

namespace brellix::guild {

// Nothing for a remote guild user's label (or a poisoned presence table) or
// a user the guild cannot carry. `fresh`: a new login (a new login time).
void announce_user_to_peers(GuildService& service, const registry::RemoteUserRecord& user, bool fresh = true);
// Forgets the nick's announced channel joins and sends its 9011.
void announce_user_removed_to_peers(GuildService& service, std::string_view nick);
// The user's figures are looked up first; a join of a user the table does
// not hold (or a console entry) is dropped, a part goes out with zero
// figures.
void announce_link_user_membership(GuildService& service, bool joined, std::string_view nick,
                                   std::string_view channel);

// A member of a channel who is a user of a linked server.
struct LinkChannelMember {
  std::string nick;
  std::uint64_t shared = 0;
  bool flag = false;
  std::uint8_t speed = 0;
};
// In the table's order; console entries and remote guild users left out.
// Empty (and "BRELLIX_GUILD_DEGRADED error_id=link-channel-members") when
// the table cannot be read.
std::vector<LinkChannelMember> link_channel_members(GuildService& service, std::string_view channel);

// The 9010 of every linked user a new session is told of, in the table's
// order; empty with "BRELLIX_GUILD_DEGRADED error_id=link-users-snapshot"
// when the table cannot be read.
std::vector<wire::UserOnline> linked_users_for_sync(GuildService& service);

// What link synchronisation tells the guild; holds the service weakly.
std::shared_ptr<links::LinkedUserNotices> make_linked_user_notices(std::weak_ptr<GuildService> service);

}  // namespace brellix::guild
