// Small helpers around the guild service's peer entries: the record of how
// a peer session ended, the status the administration shows for a peer, the
// claim of an idle peer for an outbound attempt, the request for an
// immediate connection, the users that guild peers report as shown here,
// and the name and speed of one of them.
// Each helper takes the peer table's mutex for one short pass; presence
// figures are read before it is taken. A poisoned table reads as
// "state-unavailable" in the status and as "not found" everywhere else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "features/peering/guild_service.h"

namespace brellix::features {

// Kinds 1 to 13 close with code kind + 1, kind 14 with its own code, any
// other kind with 1.
std::uint8_t guild_close_code(std::uint8_t kind, std::uint8_t custom_code);
// This server's close: the code of the kind, the record itself without the
// kind and custom code (kind 255).
GuildCloseRecord new_local_close_record(std::uint8_t kind, std::uint8_t custom_code, std::string_view text);
GuildCloseRecord new_remote_close(std::uint8_t kind, std::uint8_t code_for_14, std::string_view text);
GuildCloseRecord new_network_close(std::string_view text);

struct GuildPeerStatus {
  std::string state;  // disabled, waiting, idle, connecting, connected, state-unavailable
  std::optional<GuildDirection> direction;
  std::optional<std::int64_t> connected_since;
  std::uint64_t connected_seconds = 0;
  std::vector<std::string> capabilities;
  std::uint64_t users = 0;
  std::optional<std::uint64_t> presence_total;
  std::optional<GuildCloseRecord> last_close;
  std::optional<std::string> last_error;
  std::optional<std::int64_t> next_retry;
};
GuildPeerStatus peer_status(GuildService& guild, std::string_view server_name);

struct GuildConnectClaim {
  std::string server_name;
  std::optional<std::string> display;
  std::string connect_host;
  registry::SharedSecret key;
  std::uint16_t port = 0;
  bool enabled = true;
  bool auto_reconnect = true;
  std::optional<std::int64_t> next_retry;
};
// Marks an enabled, unconnected, idle peer as connecting; none otherwise.
std::optional<GuildConnectClaim> claim_peer_for_connect(GuildService& guild, std::string_view server_name);
// Asks the peer's task to connect now; false for an unknown peer.
bool request_peer_connect(GuildService& guild, std::string_view server_name);

// Every user that guild peers report and this server shows, under the name
// it is shown by here, with the peer's server name; hidden users and users
// without a name here are left out. Nothing when the peer table or the
// presence table cannot be read (the global user list then sends no list).
std::optional<std::vector<std::pair<RemoteGuildUser, std::string>>> list_visible_guild_users(GuildService& guild);

// The name under which a user that a guild peer reports is shown here, with
// its link speed; none without a guild service, for a name no peer reports,
// or when the presence table cannot be read.
struct GuildUserSpeed {
  std::string name;
  std::uint8_t link_speed = 0;
  // Its home server hides it from notices (no hotlist notice names it).
  bool hidden = false;
};
std::optional<GuildUserSpeed> lookup_guild_user(GuildService* guild, std::string_view name);

}  // namespace brellix::features
