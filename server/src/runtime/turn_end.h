// The end of a worker's turn: the moment, after every handler the worker had
// ready, when its context's reactor is about to look for new readiness. A
// batch of wakes closed on a worker (the members a channel's line reached)
// resumes its tasks of that worker there, rather than in a job behind the
// next look: what the resumed members write is then answered before that
// look, and the answers (the next line of a talker the line reached) are read
// in the turn that follows, not a turn later. The batch's tasks run behind
// every handler the worker had queued for the turn, and ahead of those posted
// during it and of what the look finds.
// A worker context gets its turn's end when the scheduler makes it
// (make_turn_end); the worker thread then finds it through thread_turn_end.
// Not synchronised: only the thread that runs the context adds to it and
// runs it.
#pragma once

#include <vector>

#include "runtime/wake_wait.h"

namespace boost::asio {
class io_context;
}

namespace brellix::runtime {

class TurnEnd {
 public:
  virtual ~TurnEnd() = default;
  // Resumes `handlers`, in their order, at the end of the context's current
  // turn; they are taken from the list. Call it on the thread that runs the
  // context, for handlers of that context's own executor. Until they have
  // run, the context counts them as work it has to do.
  virtual void resume_at_end(std::vector<WaitHandler>& handlers) = 0;
};

// Gives `context`, before anything has watched a socket or a timer in it, a
// reactor that runs the turn's end before each of its looks. The turn's end
// lasts as long as the context.
void make_turn_end(boost::asio::io_context& context);

// The turn's end `context` was made with; none for any other context.
TurnEnd* turn_end_of(boost::asio::io_context& context);

// The turn's end of the worker context the calling thread runs; none on any
// other thread. Set by the worker thread for the time it runs its context.
TurnEnd* thread_turn_end();
void set_thread_turn_end(TurnEnd* turn_end);

}  // namespace brellix::runtime
