// The ban list of the management pages: the row of one ban and the page job
// that reads a page of the bans still in force.
// The row writer is pure; the page job is blocking (run it on the blocking
// pool, as the list route does).
#pragma once

#include <memory>
#include <string>

#include "admin/management/list_pages.h"
#include "features/administration/management_backend.h"
#include "runtime/clock.h"

namespace brellix::admin {

// The row document (JSON object text, keys in their fixed order).
std::string write_ban_row(const persistence::BanListItem& row);

// Bans that have expired by the clock's time are left out. The clock is the
// server's and outlives the job.
PageJob ban_page_job(std::shared_ptr<const features::ManagementBackend> backend, runtime::Clock* clock);

}  // namespace brellix::admin
