// Opening a logged-in session's share session. A login only checks that
// one could be opened and leaves the session's entry for its force-enter
// settle; the session opens it at its first share (a share-list change, a
// search, a browse, a share done or a hash request), so a session that never
// shares holds no share session, no spool and no registration. Built once
// by bootstrap over the run's share runtime; the login services and every
// session's share side hold the same one.
// Safe on any thread: it keeps nothing of its own beyond what it is built
// with, whose parts lock inside.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string_view>

#include "features/sharing/share_step.h"
#include "registry/session_key.h"
#include "registry/terminal_egress.h"
#include "shares/share_error.h"
#include "shares/share_runtime.h"

namespace brellix::features {

class ShareSettleTable;
struct ShareTrackingTables;

class ShareSessionOpener {
 public:
  // `flush_delay`: the spool's quiet time before a flush. Without a settle
  // table no spool is paused for a login's settle; without tracking tables
  // the minimum-share sweep knows no session.
  ShareSessionOpener(std::shared_ptr<shares::ShareRuntime> runtime, std::chrono::seconds flush_delay,
                     std::shared_ptr<ShareTrackingTables> tracking, std::shared_ptr<ShareSettleTable> settle);

  // The login's step for the terminal `key`: the error that opening its
  // share session would give now, or success, after which the session's
  // settle entry waits for its first share. Registers nothing.
  std::expected<void, shares::ShareStoreError> admit(const registry::SessionKey& key,
                                                     const registry::OpenFlag& live) const;
  // Whether the share writer takes requests (a failure to admit is then
  // one of this session alone).
  bool writer_healthy() const;

  // The session's first share: registers its share session under the
  // terminal's share identity and the user's name with ASCII letters in
  // lower case, and attaches it to the login's settle while that waits.
  std::expected<std::shared_ptr<StoreShareSession>, shares::ShareStoreError> open(const registry::SessionKey& key,
                                                                                 std::string_view user_name) const;

 private:
  std::shared_ptr<shares::ShareRuntime> runtime_;
  std::chrono::seconds flush_delay_;
  std::shared_ptr<ShareTrackingTables> tracking_;
  std::shared_ptr<ShareSettleTable> settle_;
};

}  // namespace brellix::features
