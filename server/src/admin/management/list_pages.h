// What the paged lists of the management pages share between the one list
// route (`management_routes`) and each family's page job: the page a job
// hands back with its rows already written, the backend's page request for
// a validated list request, the fold of a backend page into written rows,
// and the level names a page reads once.
// A page job runs on the blocking pool, one job per request; the helpers
// are pure and safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "admin/management/list_views.h"
#include "features/administration/management_backend.h"
#include "runtime/clock.h"

namespace brellix::admin {

// What a view's page job hands back: its rows already written.
struct RenderedPage {
  std::vector<std::string> rows;
  std::string snapshot;
  std::optional<std::string> next_position;
  std::uint64_t total = 0;
};
// Runs on the blocking pool. Stale continuations are ExpiredCursor, a failed
// read ManagementUnavailable.
using PageJob = std::function<std::expected<RenderedPage, ListError>(const ListRequest&)>;

// ExpiredCursor for a revision conflict, ManagementUnavailable for any
// other failure.
ListError page_error(features::ManagementCode code);

// The backend's page request: size, filter and the continuation's position
// and snapshot.
features::ManagementPageRequest backend_request(const ListRequest& request);

template <typename Row, typename Write>
RenderedPage render(features::ManagementPage<Row> page, Write write) {
  RenderedPage out;
  out.rows.reserve(page.rows.size());
  for (const auto& row : page.rows) out.rows.push_back(write(row));
  out.snapshot = std::move(page.revision);
  out.next_position = std::move(page.next_cursor);
  out.total = page.total;
  return out;
}

// The display names of levels 0 to 5, read once per page.
std::array<std::string, 6> level_names(const features::ManagementBackend& backend);

// The clock's wall time in whole seconds since the Unix epoch.
std::int64_t unix_now(const runtime::Clock& clock);

}  // namespace brellix::admin
