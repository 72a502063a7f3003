// The management pages' routes of the administration API: the one paged
// list route that serves the online users, registered users, linked
// servers, bans and channels (each family writes its own rows) over one
// shared state (the running service's management backend, the list cursors
// and their key), with the families' action routes assembled beside it.
// The state is built once with the router and shared by every request; the
// page reads run as one job each on the blocking pool.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "admin/http/router.h"
#include "admin/management/list_views.h"
#include "features/administration/management_backend.h"
#include "links/store/admin_listing.h"
#include "observability/operation_log.h"
#include "runtime/scheduler.h"

namespace brellix::admin {

struct ManagementState {
  // Null: the action routes record no audit events.
  observability::OperationRecorder recorder;
  std::shared_ptr<const features::ManagementBackend> backend;
  std::shared_ptr<CursorStore> cursors = std::make_shared<CursorStore>();
  CursorKey cursor_key{};
  runtime::BlockingPool* pool = nullptr;
  runtime::Clock* clock = nullptr;
  // The stored linked servers and the live link states; without a
  // repository the list is the empty page of a server without links.
  std::shared_ptr<const links::LinkedServerManagementState> links =
      std::make_shared<const links::LinkedServerManagementState>();
};

// A fresh state (empty cursor store, new key); ManagementUnavailable when
// the system random source fails.
std::expected<ManagementState, ListError> new_management_state(
    std::shared_ptr<const features::ManagementBackend> backend, observability::OperationRecorder recorder,
    runtime::BlockingPool& pool, runtime::Clock& clock);

// The management route fragment over `state`.
http::Router management_routes(ManagementState state);

}  // namespace brellix::admin
