// The stored-consent read behind a login's consent notice: the session asks
// it once per accepted login while consent is on. Built by the service's
// start-up, kept by the listener's connection context; the read runs on
// the blocking pool, each call on a connection of its own.
#pragma once

#include "persistence/main_database.h"
#include "session/context.h"

namespace brellix::runtime {
class BlockingPool;
}

namespace brellix::bootstrap {

// `pool` outlives every session (the service's own pool).
session::ConsentStatusReader make_consent_notice_reader(persistence::MainDatabase database,
                                                        runtime::BlockingPool& pool);

}  // namespace brellix::bootstrap
