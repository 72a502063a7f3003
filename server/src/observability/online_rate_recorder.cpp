#include "observability/online_rate_recorder.h"

#include "observability/event_line.h"

namespace brellix::observability {

std::pair<OnlineRateSender, OnlineRateReceiver> make_online_rate_queue(std::uint64_t max_sessions) {
  return runtime::make_bounded_queue<OnlineRateChange>(online_rate_queue_capacity(max_sessions));
}

bool offer_online_rate_change(OnlineRateSender& sender, const OnlineRateChange& change) {
  auto sent = sender.try_send(change);
  if (sent) return true;
  if (sent.error() == runtime::QueueError::Full) {
    write_event_line("BRELLIX_ONLINE_RATE_DEGRADED error_id=queue-full");
  }
  return false;
}

// kept alive by: the scheduler or the test that owns the pool
runtime::Awaitable<void> run_online_rate_recorder(OnlineRateReceiver changes, runtime::BlockingPool& pool,
                                                  persistence::MainDatabase database, double days) {
  using Outcome = std::expected<std::expected<void, std::string>, runtime::BlockingError>;
  while (true) {
    auto change = co_await changes.receive();
    if (!change) break;
    // The job is built here rather than handed to a coroutine as an argument:
    // GCC 12 destroys a coroutine argument that owns memory twice.
    auto channel = runtime::make_oneshot<Outcome>();
    const bool queued = pool.submit([database, change = *change, days, reply = std::move(channel.first)]() mutable {
      try {
        (void)reply.send(Outcome(record_online_transition(database, change, days)));
      } catch (...) {
        (void)reply.send(Outcome(std::unexpect, runtime::BlockingError::TaskFailed));
      }
    });
    Outcome recorded(std::unexpect, runtime::BlockingError::PoolStopped);
    if (queued) {
      auto answer = co_await channel.second.receive();
      if (answer) recorded = std::move(*answer);
    }
    if (!recorded) {
      write_event_line("BRELLIX_ONLINE_RATE_DEGRADED error_id=record-join error={}",
                       runtime::describe(recorded.error()));
    } else if (!*recorded) {
      write_event_line("BRELLIX_ONLINE_RATE_DEGRADED error_id=record error={}", recorded->error());
    }
  }
}

}  // namespace brellix::observability
