// The share side of a client session over the run's share runtime: the
// state of the session's share registration, its spool flushes, the totals
// it reports once its list is in, and the release at the session's end.
// One instance per service, shared by every session; safe on any thread.
#pragma once

#include <memory>

#include "session/context.h"
#include "shares/share_runtime.h"

namespace brellix::bootstrap {

std::shared_ptr<session::ShareRuntime> make_session_share_runtime(std::shared_ptr<shares::ShareRuntime> runtime);

}  // namespace brellix::bootstrap
