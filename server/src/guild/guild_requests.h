// Searches and browses across the guild, both ways:
// - a local requester's search goes to every peer offering searching and a
//   browse to the peer of the browsed user, each under a request id of that
//   peer session's table; the peer's answers (9041, 9042, 9051, 9052) are fed
//   into the requester's event queue, and an end of ours sends 9043;
// - a peer's search or browse (9040, 9050) is registered among the requests
//   served on its session and answered by a task of its own from the share-
//   query backend, streamed back under the result budget and closed with
//   9042 or 9052, unless the peer withdraws it (9043) or the session ends.
// Request tables are locked only for one lookup, insertion or removal; no
// lock is held while a frame is queued or a sink is fed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/search/brokering_context.h"
#include "guild/guild_dispatch.h"
#include "guild/guild_service.h"

namespace brellix::features {
class LinkedShareQueryService;
}

namespace brellix::guild {

// The total time a served request may take and the part of it kept back
// from the backend.
inline constexpr std::chrono::seconds kServeTotal{60};
inline constexpr std::chrono::seconds kServeMargin{5};
inline constexpr std::uint32_t kSearchCountCap = 1000;

// --- this server's requests ------------------------------------------------

std::optional<features::GuildRequest> send_guild_browse(GuildService& service, std::string_view requester,
                                                         std::uint32_t max_count, std::string_view peer_key,
                                                         std::string_view target_nick,
                                                         runtime::UnboundedSender<features::GuildQueryEvent> sink);
std::vector<features::GuildRequest> send_guild_search(GuildService& service, std::string_view requester,
                                                       std::uint32_t max_count, std::string_view query,
                                                       runtime::UnboundedSender<features::GuildQueryEvent> sink);
void end_guild_requests(GuildService& service, const std::vector<features::GuildRequest>& requests);

// The remote user when its peer's live session offers the capability.
std::optional<RemoteUser> find_reachable_remote_user(GuildService& service, std::string_view name,
                                                     std::uint8_t capability);

// Brokering's view of the guild: searches, browses, relayed user messages
// and transfers of local users towards users of peers.
std::shared_ptr<features::BrokeringGuild> make_brokering_guild(std::shared_ptr<GuildService> service);

// --- a peer's requests ----------------------------------------------------

struct ServedQuery {
  bool browse = false;
  std::uint32_t max_count = 0;
  std::string subject;  // the query text, or the browsed nick
};

// 9040 and 9050: registers the request and starts its serving task.
void accept_remote_query(const std::shared_ptr<GuildService>& service, PeerContext& peer, std::uint32_t request_id,
                         std::string_view requester, ServedQuery query);
// 9041, 9042, 9051, 9052 and 9043.
void forward_browse_result(PeerContext& peer, std::uint32_t request_id, features::BrowseRecord entry);
void forward_search_result(GuildService& service, PeerContext& peer, std::uint32_t request_id,
                           features::SearchRecord record);
void end_remote_request(PeerContext& peer, std::uint32_t request_id, std::uint8_t kind, std::uint32_t count);
void withdraw_served_request(PeerContext& peer, std::uint32_t request_id);

// What a served request reads: the backend and the clock of its deadline.
struct ServeInput {
  std::string peer_key;
  RemoteUser requester;
  GuildPeerSender sender;
  runtime::WatchReceiver<bool> cancel;
  std::uint32_t request_id = 0;
  std::string server_name;
  ServedQuery query;
};
runtime::Awaitable<void> serve_peer_request(std::shared_ptr<GuildService> service, ServeInput input);

}  // namespace brellix::guild
