// A turn for bulk work on an executor's context: a coroutine that awaits
// `bulk_turn` goes on only after what is already ready on that context has
// run, and of the coroutines that wait so on one context only one goes on
// per pass of the context's queue. A burst of bulk work (search pages read
// in the sessions' readers) then takes one turn per pass, as one more
// session would, and the worker's other sessions are not held up behind it.
// Used by the session engine before a search's first page.
// Thread-safety: any thread; each context's waiters are guarded by the
// lane's own mutex, taken alone and never held while a waiter runs.
#pragma once

#include "runtime/select.h"

namespace brellix::runtime {

Awaitable<void> bulk_turn(boost::asio::any_io_executor executor);

}  // namespace brellix::runtime
