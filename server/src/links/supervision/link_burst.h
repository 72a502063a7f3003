// The initial synchronisation burst a new link's peer receives: the servers
// this side reaches (except the peer), the local online users, the users
// learnt from other links, and the closing figures; on the accepting side
// with the ban list when the link settings say so. Built on the blocking
// pool from one consistent read of the registry and the remote-user table,
// then queued on the new session's outbound queue ahead of anything else.
// Pure apart from the reads; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "links/codec/link_writers.h"
#include "links/codec/topology_messages.h"
#include "links/link_host.h"
#include "persistence/main_database.h"
#include "protocol/frame.h"
#include "registry/link_user_record.h"
#include "registry/remote_users.h"
#include "registry/session_registry.h"

namespace brellix::links {

struct BurstInputs {
  std::int32_t own_route = 0;
  std::uint64_t peer_generation = 0;
  std::uint64_t max_payload = 2048;
  std::uint64_t max_sessions = 0;
  LinkDialect dialect = LinkDialect::SlavaNap24;
  bool accepting_side = false;
  LinkSyncLimits limits;
  std::vector<TopologyEntry> servers;  // what this side reaches, peer excluded
  std::optional<persistence::MainDatabase> database;
};

struct BurstFailure {
  std::string error_id;  // "initial-sync-unavailable", "initial-sync-frame-limit", ...
};

// The 8012 of a local online user, or nothing when its credential cannot be
// built (a registered user whose account row does not open).
std::optional<protocol::Message> encode_local_user_record(const registry::LinkUserRecord& user,
                                                          const persistence::LinkedAccountRow* row,
                                                          const persistence::ApplicationCipher* cipher,
                                                          std::int32_t own_route, LinkDialect dialect,
                                                          std::uint16_t type);
// The 8012 of a user learnt over a link, its credential passed on as it came.
std::optional<protocol::Message> encode_remote_user_record(const registry::RemoteUserRecord& user,
                                                           LinkDialect dialect, std::uint16_t type);

// Blocking. The messages in sending order (wrapped types already inside
// their 8003 with the own route id).
std::expected<std::vector<protocol::Message>, BurstFailure> build_initial_burst(
    const BurstInputs& inputs, registry::SessionRegistry& registry, registry::RemoteUserTable& remote_users);

}  // namespace brellix::links
