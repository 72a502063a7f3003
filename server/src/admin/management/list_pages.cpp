#include "admin/management/list_pages.h"

#include <chrono>

#include "features/command/level_names.h"

namespace brellix::admin {

ListError page_error(features::ManagementCode code) {
  return code == features::ManagementCode::RevisionConflict ? ListError::ExpiredCursor
                                                            : ListError::ManagementUnavailable;
}

features::ManagementPageRequest backend_request(const ListRequest& request) {
  features::ManagementPageRequest out;
  out.page_size = request.limit;
  out.filter = request.filter;
  if (request.continuation) {
    out.cursor = request.continuation->position;
    out.expected_revision = request.continuation->snapshot;
  }
  return out;
}

std::array<std::string, 6> level_names(const features::ManagementBackend& backend) {
  std::array<std::string, 6> names;
  for (std::uint8_t level = 0; level < names.size(); ++level) {
    names[level] = features::level_display_name(backend.parts().runtime, level);
  }
  return names;
}

std::int64_t unix_now(const runtime::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
}

}  // namespace brellix::admin
