// The online-user list's page: one row per online user over all of its
// terminals, from one snapshot of the session registry, filtered, sorted and
// continued from a cursor's position.
// Blocking (registry locks; a sorted order copies every terminal, the
// list's own order only the page's): run it on the blocking pool. Keeps no
// state between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "admin/management/list_views.h"
#include "admin/management/online_rows.h"
#include "handlers/management_backend.h"

namespace brellix::admin::management {

enum class PageFailure : std::uint8_t { Unavailable, StaleContinuation };

struct OnlineUserPage {
  std::vector<OnlineUserRow> rows;
  std::string snapshot;  // "<registry generation>:0:0"
  std::optional<std::string> next_position;
  std::uint64_t total = 0;
};

std::expected<OnlineUserPage, PageFailure> list_online_users(const handlers::ManagementBackend& backend,
                                                             const ListRequest& request);

// The rows of one snapshot made into a page: merge, replace the software
// and speed of multi-terminal rows through `lookup`, sort, filter and cut.
struct MultiTerminalFacts {
  std::string client_software;
  std::string reported_speed;
};
using TerminalLookup = std::function<std::optional<MultiTerminalFacts>(std::string_view name_key)>;
std::expected<OnlineUserPage, PageFailure> page_online_rows(std::vector<OnlineUserRow> rows, std::string snapshot,
                                                            const ListRequest& request, const TerminalLookup& lookup);

}  // namespace brellix::admin::management
