// The update notice: the newer release that the hourly update check found,
// shared process-wide. The update check writes it; the administration's
// update-notice route and the notification-area icon read it.
// One mutex (a leaf); a holder that threw poisons it, and then a read gives
// none and a store is dropped.
#pragma once

#include <optional>
#include <string>

#include "runtime/poisonable_mutex.h"

namespace brellix::reachability {

// The five texts of a newer release, stored as the endpoint sent them.
struct ReleaseNotice {
  std::string version;
  std::string released;
  std::string url;
  std::string sha256;
  std::string notes;
  bool operator==(const ReleaseNotice&) const = default;
};

class ReleaseNoticeCell {
 public:
  std::optional<ReleaseNotice> read() const;
  // Replaces the notice; none empties it.
  void store(std::optional<ReleaseNotice> notice);

 private:
  mutable runtime::PoisonableMutex<std::optional<ReleaseNotice>> cell_;
};

inline std::optional<ReleaseNotice> read_release_notice(const ReleaseNoticeCell& cell) { return cell.read(); }
inline void store_release_notice(ReleaseNoticeCell& cell, std::optional<ReleaseNotice> notice) {
  cell.store(std::move(notice));
}

}  // namespace brellix::reachability
