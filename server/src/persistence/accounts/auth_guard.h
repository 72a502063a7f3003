// The authentication revision guard as the account stores take it: every
// store write that changes a user's rights or credentials holds the
// handle's authentication revision clock from before its "BEGIN IMMEDIATE"
// until after its COMMIT or ROLLBACK (declare the hold before the connection
// and the transaction, so it is released last), so such writes run one at a
// time and a reader of the clock sees a change in progress (an odd value).
// A hold keeps the clock's mutex locked: release it on the thread that took
// it, and never hold it across an await.
#pragma once

#include "persistence/main_database.h"
#include "settings/store/auth_revision_clock.h"

namespace brellix::persistence {

using AuthRevisionHold = settings::HeldAuthRevisionClock;

// Moves the clock from an even v to v + 1 and keeps it locked until the hold
// is dropped (then v + 2); AuthRevisionClockExhausted for an odd v or
// v = 2^64 - 2.
inline PersistenceResult<AuthRevisionHold> hold_auth_revision_clock(const MainDatabase& database) {
  return settings::advance_auth_revision_clock(database);
}

}  // namespace brellix::persistence
