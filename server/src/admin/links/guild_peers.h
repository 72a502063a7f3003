// The administration routes of guild peers: list the stored peers with
// their live state, add, change and remove a peer, and ask the running
// guild service to connect to a peer now. Every stored change is handed to
// the guild service, which answers whether a restart is still needed.
// Keys arrive as hexadecimal text, are decoded into wiped buffers, stored
// encrypted by the guild peer store and never returned ("hasKey").
// Handlers run on the connection's task; the store work runs on the
// blocking pool, one job per request. The guild service's locks are taken
// only to copy, never across an await.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/documents/reader.h"
#include "admin/http/router.h"
#include "features/peering/guild_service.h"
#include "persistence/main_database.h"
#include "runtime/scheduler.h"

namespace brellix::admin {

inline constexpr std::string_view kGuildPeersPath = "/api/v1/admin/guild-peers";
inline constexpr std::string_view kGuildPeerConnectPath = "/api/v1/admin/guild-peers/connect";

// The running guild service the routes talk to; empty while none runs (a
// change is then stored and answers "restartRequired": true, connect 503).
struct GuildRuntimeHandle {
  std::shared_ptr<features::GuildService> service;
};

// The request bodies: hostname, port, connectHost, enabled, key,
// autoReconnect, comment; and hostname alone. Unknown keys are refused.
extern const documents::DocumentSpec kGuildPeerRequestSpec;
extern const documents::DocumentSpec kHostnameRequestSpec;

// The key's bytes: trimmed, at least 32 hexadecimal digits, an even count;
// none otherwise. The byte-length limits are the store's.
std::optional<std::vector<std::uint8_t>> decode_guild_peer_key(std::string_view text);

// The same-cluster refusal of an add or change while the service runs:
// 409 "guild_cluster_unavailable" when the cluster state is unreadable or
// names ineligible servers; 409 "guild_peer_same_cluster" with "peer" null
// for the local server or a cluster member, or naming the configured peer
// whose reported cluster holds the name. None when the name may be peered.
std::optional<http::Response> check_guild_same_cluster(features::GuildService& service, std::string_view hostname);

// kept alive by: the blocking pool outlives the router (both the server's)
http::Router guild_peer_routes(persistence::MainDatabase database, runtime::BlockingPool& pool,
                               GuildRuntimeHandle guild);

}  // namespace brellix::admin
