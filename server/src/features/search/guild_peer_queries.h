// Searches and browses across the guild, both ways:
// - a local user's search goes to every peer offering searching and a
//   browse to the peer of the browsed user; the peers' answers reach the
//   requester's event queue;
// - a peer's search or browse (9040, 9050) is answered by a task of its own
//   from the share-query backend, streamed back under the result budget and
//   closed with 9042 or 9052, unless the peer withdraws it (9043) or the
//   session ends.
// The request tables of the peer sessions stay with the guild service; no
// lock is held here.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/peering/peering.h"
#include "runtime/watch.h"

namespace brellix::features {

// The total time a served request may take and the part of it kept back
// from the backend.
inline constexpr std::chrono::seconds kGuildServeTotal{60};
inline constexpr std::chrono::seconds kGuildServeMargin{5};
// The most results a search asks of one peer.
inline constexpr std::uint32_t kGuildSearchCountCap = 1000;

// --- this server's requests ------------------------------------------------

// Nothing for a count of 0, a requester the guild cannot carry or one that
// a guild peer reports (requests are not passed on to further peers).
std::vector<GuildRequest> send_guild_search(GuildService& guild, std::string_view requester, std::uint32_t max_count,
                                            std::string_view query,
                                            runtime::UnboundedSender<GuildQueryEvent> sink);
std::optional<GuildRequest> send_guild_browse(GuildService& guild, std::string_view requester,
                                              std::uint32_t max_count, std::string_view peer,
                                              std::string_view target_nick,
                                              runtime::UnboundedSender<GuildQueryEvent> sink);

// --- a peer's requests ----------------------------------------------------

struct GuildServedQuery {
  bool browse = false;
  std::uint32_t max_count = 0;
  std::string subject;  // the query text, or the browsed nick
};

struct GuildServeInput {
  GuildServedRequest request;
  std::string requester;  // the name the requester is shown by here
  std::optional<std::string> requester_label;
  // Raised (or its sender gone) once the peer withdraws the request.
  runtime::WatchReceiver<bool> cancel;
  GuildServedQuery query;
};
runtime::Awaitable<void> serve_guild_peer_query(std::shared_ptr<GuildService> guild, GuildServeInput input);

}  // namespace brellix::features
