// The worker context that the calling thread runs, for work that should stay
// on the thread that asked for it (its hand-overs then need no wake-up of
// another thread). Null off the scheduler's worker threads.
// Contexts that one thread alone runs (the scheduler's workers) are marked
// as such: work on their executors is serial without a strand.
#pragma once

namespace boost::asio {
class any_io_executor;
class execution_context;
class io_context;
}  // namespace boost::asio

namespace brellix::runtime {

boost::asio::io_context* current_worker_context();

// Marks `context` as run by one thread only, for as long as it lives.
void mark_run_by_one_thread(boost::asio::execution_context& context);
// Whether the context of `executor` was marked so.
bool runs_on_one_thread(const boost::asio::any_io_executor& executor);

}  // namespace brellix::runtime
