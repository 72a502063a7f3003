// What the link host tests build their peers' announcements from: a user
// record of a route and a topology entry behind a parent route.
#pragma once

#include <cstdint>
#include <string>

#include "links/codec/topology_messages.h"
#include "links/codec/user_records.h"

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

}  // namespace brellix::links::testing_support
