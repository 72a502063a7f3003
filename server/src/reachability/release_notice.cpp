#include "reachability/release_notice.h"

namespace brellix::reachability {

std::optional<ReleaseNotice> ReleaseNoticeCell::read() const {
  auto guard = cell_.lock();
  if (!guard) return std::nullopt;
  return **guard;
}

void ReleaseNoticeCell::store(std::optional<ReleaseNotice> notice) {
  auto guard = cell_.lock();
  if (!guard) return;
  **guard = std::move(notice);
}

}  // namespace brellix::reachability
