// The OpenNap service's stop: the signal to every part, then each part
// taken down in the stop sequence's order within its time limits.
#include "bootstrap/open_nap_service.h"
#include "bootstrap/open_nap_service_state.h"

#include <exception>
#include <variant>

#include "registry/session_cleanup.h"
#include "runtime/oneshot.h"
#include "runtime/select.h"
#include "runtime/timer.h"

namespace brellix::bootstrap {
namespace {

struct StepEnd {
  bool timed_out = false;
  std::expected<void, std::string> result;
  // The failure is the one the step's call answered, not the step's own.
  bool answered_by_call = false;
};

// What a step's pool job sends back: the call's answer, or the text of the
// exception that ended it.
struct StepAnswer {
  std::expected<void, std::string> result;
  bool answered_by_call = false;
};

}  // namespace

// kept alive by: the scheduler or the test that owns the pool
runtime::Awaitable<std::size_t> run_stop_steps(std::vector<StopStep> steps, runtime::BlockingPool& pool,
                                               // kept alive by: the scheduler or the test that owns the clock
                                               runtime::Clock& clock, StopLimits limits) {
  std::size_t degraded = 0;
  const runtime::SteadyTime whole_deadline = clock.now() + limits.whole;
  for (auto& step : steps) {
    const runtime::SteadyTime deadline = std::min(clock.now() + limits.per_step, whole_deadline);
    auto [sender, receiver] = runtime::make_oneshot<StepAnswer>();
    // An abandoned step keeps running on its pool thread; its answer is
    // dropped with the receiver.
    auto job = [run = std::move(step.run), sender = std::move(sender)]() mutable {
      StepAnswer answer;
      try {
        answer.result = run();
        answer.answered_by_call = true;
      } catch (const std::exception& error) {
        answer.result = std::unexpected(std::string(error.what()));
      }
      (void)sender.send(std::move(answer));
    };
    StepEnd end;
    if (!pool.submit(std::move(job))) {
      end.result = std::unexpected(std::string("blocking pool is stopped"));
    } else {
      auto answered = runtime::branch(
          receiver.source(),
          [](std::expected<StepAnswer, runtime::OneshotError> answer) -> std::optional<StepEnd> {
            if (!answer) return StepEnd{false, std::unexpected(std::string("step ended without an answer"))};
            return StepEnd{false, std::move(answer->result), answer->answered_by_call};
          });
      auto expired = runtime::branch(runtime::deadline(clock, deadline),
                                     [](std::monostate) -> std::optional<StepEnd> { return StepEnd{true, {}}; });
      auto wait = runtime::select(std::move(answered), std::move(expired));
      end = co_await std::move(wait);
    }
    if (end.timed_out) {
      ++degraded;
      write_stderr_line("BRELLIX_SHUTDOWN_DEGRADED " + step.word + " error=timeout");
    } else if (!end.result) {
      ++degraded;
      const std::string& word = end.answered_by_call && !step.error_word.empty() ? step.error_word : step.word;
      write_stderr_line("BRELLIX_SHUTDOWN_DEGRADED " + word + " error=" + end.result.error());
    }
  }
  co_return degraded;
}

StopStep session_cleanup_stop_step(std::shared_ptr<registry::SessionRegistry> registry) {
  return StopStep{"cleanup-worker-join",
                  [registry = std::move(registry)] {
                    auto stopped = registry::shut_down_session_cleanup(*registry);
                    if (!stopped) {
                      return std::expected<void, std::string>(std::unexpect,
                                                              std::string(registry::describe(stopped.error())));
                    }
                    return std::expected<void, std::string>();
                  },
                  "transfer-totals-save"};
}

void signal_open_nap_shutdown(OpenNapService& service) {
  auto& state = service.state();
  state.stop_sender.send(true);
  if (state.background.jobs) state.background.jobs->cancel_all();
  // A guild peer that dialled in holds a listener task until its session
  // ends, so the guild sessions are told to close before the listeners are
  // joined.
  if (state.guild) state.guild->signal_stop();
  if (state.listeners) state.listeners->shut_down();
}

// kept alive by: the server task, which owns the service and awaits its stop
runtime::Awaitable<std::optional<std::string>> stop_open_nap_service(OpenNapService& service, StopLimits limits) {
  auto& state = service.state();
  signal_open_nap_shutdown(service);
  // The periodic jobs go first: they use nearly everything below.
  if (state.background.jobs) {
    auto join = state.background.jobs->join();
    auto limited = runtime::with_deadline(*state.clock, state.clock->now() + limits.per_step, std::move(join));
    if (!co_await std::move(limited)) write_stderr_line("BRELLIX_SHUTDOWN_DEGRADED periodic-jobs error=timeout");
    state.background.jobs.reset();
  }
  // Listeners and their sessions end before anything they use is stopped.
  if (state.listeners) {
    const bool ended = co_await state.listeners->wait_stopped(limits.per_step);
    if (!ended) write_stderr_line("BRELLIX_SHUTDOWN_DEGRADED listener-join error=timeout");
  }
  // The auxiliary listeners end with the stop signal, each group within 5 s.
  if (state.background.supervisor) {
    auto join = state.background.supervisor->join();
    auto limited = runtime::with_deadline(*state.clock, state.clock->now() + limits.per_step * 3, std::move(join));
    auto joined = co_await std::move(limited);
    if (!joined) {
      write_stderr_line("BRELLIX_SHUTDOWN_DEGRADED auxiliary-listener-join error=timeout");
    } else if (joined->failed > 0) {
      write_stderr_line("BRELLIX_SHUTDOWN_DEGRADED auxiliary-listener-join error=task failed");
    }
    state.background.supervisor.reset();
  }
  // The logins' force-enter tasks end their settling before the channels go.
  if (state.force_enter_tasks) {
    auto stopping = state.force_enter_tasks->stop();
    auto limited = runtime::with_deadline(*state.clock, state.clock->now() + limits.per_step, std::move(stopping));
    if (!co_await std::move(limited)) write_stderr_line("BRELLIX_SHUTDOWN_DEGRADED force-enter-join error=timeout");
  }
  // The dynamic-DNS tasks end with the stop signal (a run in flight ends
  // with its request's time-out).
  if (state.link_tasks) {
    auto join = state.link_tasks->join();
    auto limited = runtime::with_deadline(*state.clock, state.clock->now() + limits.per_step, std::move(join));
    auto joined = co_await std::move(limited);
    if (!joined) write_stderr_line("BRELLIX_SHUTDOWN_DEGRADED pellar-link error=timeout");
    state.link_tasks.reset();
  }
  if (state.reachability_tasks) {
    auto join = state.reachability_tasks->join();
    auto limited = runtime::with_deadline(*state.clock, state.clock->now() + limits.per_step, std::move(join));
    auto joined = co_await std::move(limited);
    if (!joined) write_stderr_line("BRELLIX_SHUTDOWN_DEGRADED reachability error=timeout");
    state.reachability_tasks.reset();
  }
  // The console terminal leaves with its drain task, on this task's thread.
  state.console->take().reset();
  // Guild sessions close with 9006 code 1 and their tasks are joined.
  if (state.guild) {
    auto stopping = state.guild->stop(limits.per_step);
    if (!co_await std::move(stopping)) write_stderr_line("BRELLIX_SHUTDOWN_DEGRADED guild-stop error=timeout");
  }
  // The links end quietly once the sessions are gone.
  if (state.server_links.supervisor) {
    auto stopping = state.server_links.supervisor->stop(limits.per_step);
    if (!co_await std::move(stopping)) write_stderr_line("BRELLIX_SHUTDOWN_DEGRADED link-notify error=timeout");
  }
  // Linked searches end with their 202, and the dispatch task and the relay
  // tasks go, before the local query tasks and the share store.
  if (state.linked_queries) {
    state.linked_queries->stop();
    state.linked_queries.reset();
  }
  // Searches still streaming end with the sessions that asked for them.
  if (state.commands) {
    state.commands->query_gate.starter.reset();
    state.commands->query_tasks.reset();
  }
  // The lifecycle queue closes with the registry's sink; the task handles
  // what is queued (the departures of the sessions that just ended), then
  // the online-rate recorder stores what it was given.
  if (state.registry) state.registry->close_lifecycle_sink();
  // The writer's last rounds (the sessions' removals) show nothing more.
  if (state.share_display) state.share_display->stop();
  if (state.lifecycle_tasks) {
    auto join = state.lifecycle_tasks->join();
    auto limited = runtime::with_deadline(*state.clock, state.clock->now() + limits.per_step, std::move(join));
    auto joined = co_await std::move(limited);
    if (!joined) write_stderr_line("BRELLIX_SHUTDOWN_DEGRADED user-lifecycle error=timeout");
    state.lifecycle_tasks.reset();
  }
  // No session is left to log in or to run account work: a check that still
  // comes (an administration request draining) answers "verifier
  // unavailable" at once instead of queuing behind the stores' shutdown.
  if (state.login_auth) {
    state.login_auth->password_gate().close();
    state.login_auth->store_gate().close();
  }
  std::vector<StopStep> steps;
  if (state.registry) steps.push_back(session_cleanup_stop_step(state.registry));
  // The share writer's failure is the service's result, reported by its id.
  auto writer_failure = std::make_shared<std::optional<std::string>>();
  if (state.share_writer) {
    steps.push_back({"share-writer", [writer = *state.share_writer, writer_failure] {
                       auto stopped = shares::stop_share_writer(writer);
                       if (!stopped) *writer_failure = std::string(shares::share_error_id(stopped.error()));
                       return std::expected<void, std::string>();
                     }});
    state.share_writer.reset();
  }
  if (state.share_store) {
    steps.push_back({"share-store-close", [store = *state.share_store] {
                       shares::close_share_store(store);
                       return std::expected<void, std::string>();
                     }});
  }
  if (state.operation_log) {
    // One shutdown lets both the store and the file writer finish.
    steps.push_back({"operation-store-close", [log = state.operation_log, limit = limits.per_step * 4 / 5] {
                       if (!log->shutdown(limit)) return std::expected<void, std::string>(std::unexpect, "timeout");
                       return std::expected<void, std::string>();
                     }});
  }
  if (state.audit_writer) {
    steps.push_back({"audit-writer-close", [writer = state.audit_writer, limit = limits.per_step * 4 / 5] {
                       if (!writer->stop(limit)) return std::expected<void, std::string>(std::unexpect, "timeout");
                       return std::expected<void, std::string>();
                     }});
  }
  if (state.channel_log) {
    steps.push_back({"channel-log-flush", [writer = state.channel_log, limit = limits.per_step * 4 / 5] {
                       if (!writer->stop(limit)) return std::expected<void, std::string>(std::unexpect, "timeout");
                       return std::expected<void, std::string>();
                     }});
  }
  {
    std::lock_guard lock(state.steps_mutex);
    for (auto& step : state.stop_steps) steps.push_back(std::move(step));
    state.stop_steps.clear();
  }
  (void)co_await run_stop_steps(std::move(steps), *state.pool, *state.clock, limits);
  std::optional<std::string> failure = *writer_failure;
  if (failure) write_stderr_line("BRELLIX_SHARE_RUNTIME_WORKER_FAILED error_id=" + *failure);
  if (state.temp_cleanup.joinable()) {
    auto join = [&state] { state.temp_cleanup.join(); };
    (void)co_await runtime::run_blocking(*state.pool, std::move(join));
  }
  co_return failure;
}

}  // namespace brellix::bootstrap
