// Two long-running upkeep tasks of the main function: the hourly checkpoint
// and backup of main.sqlite, and the watcher that reloads the protocol
// language pack when its setting or its file changes. Both end on the stop
// signal between two rounds of work (never during one) and are joined by the
// stop sequence before the final checkpoint.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "observability/operation_log.h"
#include "persistence/main_database.h"
#include "runtime/clock.h"
#include "runtime/scheduler.h"
#include "runtime/select.h"
#include "runtime/watch.h"
#include "settings/store/open_nap_settings.h"

namespace brellix::background {

struct BackupTaskInputs {
  runtime::Clock* clock = nullptr;        // outlives the task
  runtime::BlockingPool* pool = nullptr;  // outlives the task
  persistence::MainDatabase database;
  std::filesystem::path data_root;
  observability::OperationRecorder recorder;  // null: no operation events
  std::chrono::seconds period{3600};
};

// Waits a full period before its first round; then, each tick of the hourly
// grid, the WAL checkpoint and the hourly backup, with their event lines
// and operation events.
runtime::Awaitable<void> backup_checkpoint_task(BackupTaskInputs inputs, runtime::WatchReceiver<bool> stop);

// One round, for the task and its tests.
runtime::Awaitable<void> run_backup_round(BackupTaskInputs inputs);

struct LanguageWatchInputs {
  runtime::BlockingPool* pool = nullptr;  // outlives the task
  std::filesystem::path data_root;
};

// Reloads the configured pack (`apply_protocol_language` on the blocking
// pool) after a settings change that changed its name, its existence or
// its file's stamp. Ends on the stop signal or when the settings' sender
// is gone.
runtime::Awaitable<void> watch_protocol_language(
    LanguageWatchInputs inputs, runtime::WatchReceiver<std::shared_ptr<const settings::OpenNapSettings>> settings,
    runtime::WatchReceiver<bool> stop);

}  // namespace brellix::background
