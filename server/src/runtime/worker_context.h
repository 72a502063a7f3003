// The worker context that the calling thread runs, for work that should stay
// on the thread that asked for it (its hand-overs then need no wake-up of
// another thread). Null off the scheduler's worker threads.
#pragma once

namespace boost::asio {
class io_context;
}

namespace brellix::runtime {

boost::asio::io_context* current_worker_context();

}  // namespace brellix::runtime
