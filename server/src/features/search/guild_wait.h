// The wait of every task that collects guild answers: the next event of its
// queue, the deadline, or (for a relay whose pending entry another path may
// remove) the removal of that entry, whichever comes first.
#pragma once

#include <optional>

#include "features/command/guild_query.h"
#include "runtime/clock.h"
#include "runtime/queue.h"

namespace brellix::features {

struct GuildWait {
  enum class Kind : std::uint8_t { Event, Deadline, Ended, Removed };
  Kind kind = Kind::Ended;
  std::optional<GuildQueryEvent> event;
};

// `removed` may be null. The receivers must outlive the wait.
// kept alive by: the scheduler or the test that owns the clock
runtime::Awaitable<GuildWait> next_guild_event(runtime::Clock& clock, runtime::SteadyTime deadline,
                                               // kept alive by: the caller, which owns the channel end and awaits this call
                                               runtime::QueueReceiver<GuildQueryEvent>& events,
                                               runtime::QueueReceiver<char>* removed);

}  // namespace brellix::features
