// The guild's side of searches and browses across the guild: the request
// ids of each peer session both ways and the frames that carry them.
// - this server's requests (what a local search or browse asks, decided in
//   features/search/guild_peer_queries.h) go out under an id of the peer
//   session's table; the peer's answers (9041, 9042, 9051, 9052) are fed
//   into the requester's event queue, and an end of ours sends 9043;
// - a peer's search or browse (9040, 9050) is registered among the requests
//   served on its session and handed to its serving task, whose results and
//   end go out here, unless the peer withdraws it (9043) or the session ends.
// Request tables are locked only for one lookup, insertion or removal; no
// lock is held while a frame is queued or a sink is fed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/command/brokering_context.h"
#include "features/search/guild_peer_queries.h"
#include "guild/guild_dispatch.h"
#include "guild/guild_service.h"

namespace brellix::guild {

// --- this server's requests ------------------------------------------------

// Each ask under a fresh id of each chosen session, sent; what the
// service's open_peer_requests does.
std::vector<features::GuildRequest> open_guild_requests(GuildService& service, const features::GuildAsk& ask,
                                                        runtime::UnboundedSender<features::GuildQueryEvent> sink);
void end_guild_requests(GuildService& service, const std::vector<features::GuildRequest>& requests);

// The remote user when its peer's live session offers the capability.
std::optional<RemoteUser> find_reachable_remote_user(GuildService& service, std::string_view name,
                                                     std::uint8_t capability);

// The features' one guild port: the privileged operations' directory, the
// channel announcements, private messages and invitations towards users of
// peers, and brokering's searches, browses, relayed user messages and
// transfers. Holds the service weakly; once it has gone every operation
// answers as "no guild".
std::shared_ptr<features::GuildPort> make_guild_port(std::shared_ptr<GuildService> service);

// --- a peer's requests ----------------------------------------------------

using ServedQuery = features::GuildServedQuery;

// 9040 and 9050: registers the request and starts its serving task.
void accept_remote_query(const std::shared_ptr<GuildService>& service, PeerContext& peer, std::uint32_t request_id,
                         std::string_view requester, ServedQuery query);
// 9041, 9042, 9051, 9052 and 9043.
void forward_browse_result(PeerContext& peer, std::uint32_t request_id, features::BrowseRecord entry);
void forward_search_result(GuildService& service, PeerContext& peer, std::uint32_t request_id,
                           features::SearchRecord record);
void end_remote_request(PeerContext& peer, std::uint32_t request_id, std::uint8_t kind, std::uint32_t count);
void withdraw_served_request(PeerContext& peer, std::uint32_t request_id);

// A served request's result (9041, 9051) under the result budget; false
// when it was dropped.
bool queue_served_result(const features::GuildServedRequest& request, std::string_view server,
                         const features::GuildServedResult& result);
// Its end (9042, 9052) unless it was withdrawn meanwhile.
void finish_served_request(GuildService& service, const features::GuildServedRequest& request,
                           const features::GuildServedEnd& end);

}  // namespace brellix::guild
