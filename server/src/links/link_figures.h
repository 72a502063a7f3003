// What each linked server last reported of itself (its 214: users, files,
// bytes and its user limit), read from the remote-user table's per-route
// figures, for the statistics, the realtime view and the login redirect.
// Any thread; the table locks inside each read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "registry/remote_users.h"

namespace brellix::links {

struct LinkedServerFigures {
  std::string server;
  std::uint32_t route_id = 0;
  std::int64_t users = 0;
  std::int64_t files = 0;
  std::int64_t bytes = 0;
  std::int64_t max_users = 0;
};

// One entry per server of the network (link owner), in the table's order;
// none when the table cannot be read.
std::optional<std::vector<LinkedServerFigures>> collect_linked_server_figures(registry::RemoteUserTable& table);

struct LinkedFigureTotals {
  std::uint64_t servers = 0;
  std::int64_t users = 0;
  std::int64_t files = 0;
  std::int64_t bytes = 0;
  std::int64_t max_users = 0;
};
LinkedFigureTotals sum_linked_server_figures(const std::vector<LinkedServerFigures>& figures);

}  // namespace brellix::links
