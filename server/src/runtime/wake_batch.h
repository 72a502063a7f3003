// Wakes gathered while one thread delivers to many receivers at once (a
// channel's text to every member). While a batch is open on a thread, the
// wakes that thread gives are kept, and when the batch closes they are given
// together: the woken tasks of one executor are resumed together instead of
// by one job each, and a lock held inside the batch's scope is released
// before any of them is scheduled. Closed on their own worker, the tasks
// resume at the end of its turn (runtime/turn_end.h); elsewhere one posted
// job resumes them, behind the handlers of their executor that were ready
// when the batch closed. Either way, what the handlers ahead of them push to
// the same tasks is found with the batch's own (see wake_all_of). A batch
// opened inside another on the same thread adds to the outer one.
// A wake given through a batch is the same wake, only later: a task that
// finds its signal woken, or is cancelled meanwhile, sees exactly what it
// would have seen had the wake come at the close.
#pragma once

#include <memory>
#include <vector>

namespace brellix::runtime {

class WakeBatch {
 public:
  WakeBatch();
  ~WakeBatch();
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;

  struct Pending;

 private:
  bool outermost_ = false;
};

}  // namespace brellix::runtime
