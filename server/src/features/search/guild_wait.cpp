#include "features/search/guild_wait.h"

#include <utility>

namespace brellix::features {

// kept alive by: the scheduler or the test that owns the clock
runtime::Awaitable<GuildWait> next_guild_event(runtime::Clock& clock, runtime::SteadyTime deadline,
                                               // kept alive by: the caller, which owns the channel end and awaits this call
                                               runtime::QueueReceiver<GuildQueryEvent>& events,
                                               runtime::QueueReceiver<char>* removed) {
  using Kind = GuildWait::Kind;
  auto on_deadline = [](std::monostate) { return std::optional<GuildWait>(GuildWait{Kind::Deadline, {}}); };
  auto on_event = [](std::expected<GuildQueryEvent, runtime::QueueError>&& item) {
    if (!item) return std::optional<GuildWait>(GuildWait{Kind::Ended, {}});
    return std::optional<GuildWait>(GuildWait{Kind::Event, std::move(*item)});
  };
  GuildWait outcome;
  if (removed) {
    auto on_removed = [](std::expected<char, runtime::QueueError>&&) {
      return std::optional<GuildWait>(GuildWait{Kind::Removed, {}});
    };
    auto wait = runtime::select(runtime::branch(removed->source(), on_removed),
                                runtime::branch(runtime::deadline(clock, deadline), on_deadline),
                                runtime::branch(events.source(), on_event));
    outcome = co_await std::move(wait);
  } else {
    auto wait = runtime::select(runtime::branch(runtime::deadline(clock, deadline), on_deadline),
                                runtime::branch(events.source(), on_event));
    outcome = co_await std::move(wait);
  }
  co_return outcome;
}

}  // namespace brellix::features
