// Registered-user listings: one page of the administration's users table
// (search, sorting, keyset or offset paging, one snapshot with its revision)
// and four small reads (a name by id, every name with its level, the count
// below the console level, names shaped like IPv6 addresses).
// Read-only; each opens its own connection: call them on the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "persistence/accounts/list_rows.h"
#include "persistence/accounts/registered_accounts.h"
#include "persistence/main_database.h"

namespace brellix::persistence {

struct RegisteredUsersSort {
  std::string sort_key;  // "username", "level", "points", "uploads", "downloads", "visit", "rate", "ip"
  bool descending = false;
};

struct RegisteredUsersPageRequest {
  std::optional<std::string> search;
  std::optional<std::string> cursor;
  std::uint16_t page_size = 0;
  std::optional<RegisteredUsersSort> sort;
};

// At most page_size + 1 items. InvalidSchema for an unknown sort key or a
// cursor of the wrong form.
PersistenceResult<RegisteredUserPage> list_registered_users_page(const MainDatabase& database,
                                                                 const RegisteredUsersPageRequest& request);

PersistenceResult<std::optional<std::string>> registered_username_by_id(const MainDatabase& database,
                                                                        AccountId user_id);
PersistenceResult<std::vector<std::pair<std::string, std::int64_t>>> list_registered_names_and_levels(
    const MainDatabase& database);
PersistenceResult<std::int64_t> count_registered_users_below_console(const MainDatabase& database);
PersistenceResult<std::vector<std::string>> list_ipv6_shaped_usernames(const MainDatabase& database);

}  // namespace brellix::persistence
