#include "background/upkeep_tasks.h"

#include "observability/event_line.h"
#include "observability/operation_event.h"
#include "persistence/backup_generations.h"
#include "persistence/hourly_backup.h"
#include "persistence/maintenance.h"
#include "runtime/interval.h"
#include "texts/language_pack.h"

namespace brellix::background {
namespace {

using Changed = std::expected<void, runtime::WatchError>;

void record(const observability::OperationRecorder& recorder, const observability::OperationEvent& event) {
  if (!recorder) return;
  if (observability::record_operation_event(recorder, event) != observability::OperationQueueResult::Queued) {
    observability::write_event_line("BRELLIX_OPERATION_LOG_DEGRADED event={}", event.name);
  }
}

observability::OperationEvent system_event(std::string name) {
  observability::OperationEvent event;
  event.name = std::move(name);
  event.category = observability::OperationCategory::System;
  return event;
}

}  // namespace

runtime::Awaitable<void> run_backup_round(BackupTaskInputs inputs) {
  auto checkpoint = [database = inputs.database] { return persistence::run_wal_checkpoint(database); };
  auto checked = co_await runtime::run_blocking(*inputs.pool, std::move(checkpoint));
  if (!checked || !*checked) {
    const std::string error = checked ? persistence::describe(checked->error()) : std::string("worker");
    observability::write_event_line("BRELLIX_MAIN_CHECKPOINT_DEGRADED stage=periodic error={}", error);
    record(inputs.recorder, system_event("system.database_checkpoint_failed").with("error", error));
  } else if ((*checked)->busy) {
    const auto& result = **checked;
    observability::write_event_line("BRELLIX_MAIN_CHECKPOINT_INCOMPLETE stage=periodic log={} checkpointed={}",
                                    result.log, result.checkpointed);
    record(inputs.recorder, system_event("system.database_checkpoint_incomplete")
                                .with("log", result.log)
                                .with("checkpointed", result.checkpointed));
  }
  auto backup = [context = persistence::backup_restore::new_backup_context(inputs.database, inputs.data_root)] {
    return persistence::backup_restore::run_hourly_backup(context);
  };
  auto backed_up = co_await runtime::run_blocking(*inputs.pool, std::move(backup));
  std::string outcome = "failed";
  if (!backed_up) {
    observability::write_event_line("BRELLIX_MAIN_BACKUP_DEGRADED error=worker");
  } else if (!*backed_up) {
    observability::write_event_line("BRELLIX_MAIN_BACKUP_DEGRADED error={}",
                                    persistence::backup_restore::fmt_backup_error(backed_up->error()));
  } else {
    outcome = **backed_up ? "created" : "unchanged";
  }
  record(inputs.recorder, system_event("system.database_backup").with("outcome", outcome));
}

runtime::Awaitable<void> backup_checkpoint_task(BackupTaskInputs inputs, runtime::WatchReceiver<bool> stop) {
  // The first tick is due at once and is taken without a round.
  runtime::Interval interval(*inputs.clock, inputs.period, runtime::MissedTicks::CatchUp);
  interval.consume();
  bool running = !stop.borrow();
  while (running) {
    auto stop_branch = runtime::branch(stop.changed_source(), [&stop](Changed&& changed) -> std::optional<bool> {
      if (!changed || stop.borrow()) return false;
      return std::nullopt;
    });
    auto tick_branch = runtime::branch(interval.source(), [](std::monostate) -> std::optional<bool> { return true; });
    auto waiting = runtime::select(std::move(stop_branch), std::move(tick_branch));
    running = co_await std::move(waiting);
    if (running) {
      // The grid holds: a tick that fell due during the round comes at once.
      interval.consume();
      auto round = run_backup_round(inputs);
      co_await std::move(round);
    }
  }
}

runtime::Awaitable<void> watch_protocol_language(
    LanguageWatchInputs inputs, runtime::WatchReceiver<std::shared_ptr<const settings::OpenNapSettings>> settings,
    runtime::WatchReceiver<bool> stop) {
  auto current = settings.borrow_and_update();
  texts::LanguagePackProbe probe =
      texts::probe_language_pack(inputs.data_root, current ? current->protocol_language_name : std::string());
  bool running = !stop.borrow();
  while (running) {
    auto stop_branch = runtime::branch(stop.changed_source(), [&stop](Changed&& changed) -> std::optional<bool> {
      if (!changed || stop.borrow()) return false;
      return std::nullopt;
    });
    auto settings_branch = runtime::branch(settings.changed_source(),
                                           [](Changed&& changed) -> std::optional<bool> { return changed.has_value(); });
    auto waiting = runtime::select(std::move(stop_branch), std::move(settings_branch));
    running = co_await std::move(waiting);
    if (running) {
      current = settings.borrow();
      const std::string name = current ? current->protocol_language_name : std::string();
      texts::LanguagePackProbe next = texts::probe_language_pack(inputs.data_root, name);
      if (next != probe) {
        probe = std::move(next);
        auto apply = [root = inputs.data_root, name] { texts::apply_protocol_language(root, name); };
        (void)co_await runtime::run_blocking(*inputs.pool, std::move(apply));
      }
    }
  }
}

}  // namespace brellix::background
