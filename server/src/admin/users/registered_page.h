// The registered-user list of the management pages: the row of one account
// and the page job that reads a page of the accounts, sorted as asked.
// The row writer is pure; the page job is blocking (run it on the blocking
// pool, as the list route does).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "admin/management/list_pages.h"
#include "features/administration/management_backend.h"

namespace brellix::admin {

// The row document (JSON object text, keys in their fixed order).
std::string write_registered_user_row(const persistence::RegisteredUserItem& row, std::string_view level_name);

PageJob registered_page_job(std::shared_ptr<const features::ManagementBackend> backend);

}  // namespace brellix::admin
