// The frame at the bottom of a thread of coroutine frames of our own, in
// place of co_spawn's: a task set's task and a dispatched command each start
// under one, so that the thread's end is handled in that frame's last step
// rather than by co_spawn's handler a turn of the executor later.
// Written against Asio's own awaitable thread, as co_spawn is; this file
// and its source are the only places that name it.
// Used by the task set and the command dispatch; a thread is launched on
// the thread that calls launch_bottom, and runs its executor's rules from
// its first wait on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace brellix::runtime {

using BottomFrame =
    boost::asio::awaitable<boost::asio::detail::awaitable_thread_entry_point, boost::asio::any_io_executor>;

// Starts `bottom` on `executor` within this call: its first step runs here,
// up to its first wait (a bottom that must not start here dispatches to its
// executor first). `slot` is the thread's cancellation slot; the default one
// is connected to nothing, and nothing then cancels the thread.
void launch_bottom(BottomFrame bottom, const boost::asio::any_io_executor& executor,
                   boost::asio::cancellation_slot slot = {});

}  // namespace brellix::runtime
