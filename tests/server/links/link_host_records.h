// What the link host tests build their peers' announcements from: a user
// record of a route and a topology entry behind a parent route.
#pragma once

#include <cstdint>
#include <string>

#include "links/codec/topology_messages.h"
#include "links/codec/user_records.h"
#include "links/link_host.h"

namespace brellix::links::testing_support {

inline LinkUserRecord user(std::string nick, std::int32_t route) {
  LinkUserRecord record;
  record.nick = std::move(nick);
  record.route_id = route;
  record.client = "client";
  return record;
}

inline TopologyEntry server(std::string name, std::int32_t route, std::int32_t parent) {
  TopologyEntry entry;
  entry.hostname = std::move(name);
  entry.route_id = route;
  entry.parent_route_id = parent;
  return entry;
}

// Applies `batch` against a preview taken just before it.
inline SyncApplyOutcome apply_with_fresh_preview(LinkHost& host, std::uint64_t generation, SyncBatch batch,
                                                 runtime::SteadyTime deadline = {}) {
  auto preview = host.preview_user_collisions(batch.users);
  if (!preview) return SyncFailed{preview.error()};
  return host.apply_previewed_sync_batch(*preview, generation, std::move(batch), deadline);
}

}  // namespace brellix::links::testing_support
