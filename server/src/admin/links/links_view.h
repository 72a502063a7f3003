// The linked-server list of the management pages: one page of the stored
// linked servers with the live state of each link, and its row document.
// The page read is blocking (run it on the blocking pool); the row writer
// is pure.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "admin/management/list_pages.h"
#include "admin/management/list_views.h"
#include "links/store/admin_listing.h"

namespace brellix::admin {

// The row of one stored linked server; `runtime_present` false: no link
// runtime runs, so the live columns are null.
std::string write_linked_server_row(const links::LinkedServerAdminItem& item, bool runtime_present);

// ExpiredCursor for a stale continuation, ManagementUnavailable for a
// failed read.
std::expected<RenderedPage, ListError> list_linked_servers(const links::LinkedServerManagementState& state,
                                                           const ListRequest& request);

// The list route's job over the state.
PageJob linked_server_page_job(std::shared_ptr<const links::LinkedServerManagementState> links);

}  // namespace brellix::admin
