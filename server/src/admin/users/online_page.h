// The online-user list's page: one row per online user over all of its
// terminals, from one snapshot of the session registry, filtered, sorted and
// continued from a cursor's position.
// Blocking (registry locks; every order sorts a light view of all terminals
// and copies only the page's users): run it on the blocking pool. Keeps no
// state between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin/management/list_pages.h"
#include "admin/management/list_views.h"
#include "admin/users/online_rows.h"
#include "features/administration/management_backend.h"

namespace brellix::admin {

enum class PageFailure : std::uint8_t { Unavailable, StaleContinuation };

struct OnlineUserPage {
  std::vector<OnlineUserRow> rows;
  std::string snapshot;  // "<registry generation>:0:0"
  std::optional<std::string> next_position;
  std::uint64_t total = 0;
};

std::expected<OnlineUserPage, PageFailure> list_online_users(const features::ManagementBackend& backend,
                                                             const ListRequest& request);

// The software and speed that a user with several terminals shows, looked
// up by name key.
struct MultiTerminalFacts {
  std::string client_software;
  std::string reported_speed;
};
using TerminalLookup = std::function<std::optional<MultiTerminalFacts>(std::string_view name_key)>;

// The row document (JSON object text, keys in their fixed order).
std::string write_online_user_row(const OnlineUserRow& row);

// The list route's job: the page above, its rows written.
PageJob online_page_job(std::shared_ptr<const features::ManagementBackend> backend);

}  // namespace brellix::admin
