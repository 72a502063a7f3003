// The administration routes of the Tolvane import: the status of the import
// job with the last recorded import, the scan of a folder that lists its
// data files, the targets it offers and its channels, the preview of a
// selection kept under an identifier, its apply (a task of its own that
// outlives the request) and the folder picker for a local operator. One `ImportApiState` per server remembers
// the last scan; its mutex is held only for copies and replacements, never
// across file or database work (which runs on the blocking pool).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "admin/http/router.h"
#include "import/tolvane_folder.h"
#include "import/tolvane_selection.h"
#include "persistence/main_database.h"
#include "runtime/scheduler.h"

namespace brellix::admin {

inline constexpr std::string_view kImportTolvanePath = "/api/v1/admin/import/tolvane";
inline constexpr std::string_view kImportTolvaneScanPath = "/api/v1/admin/import/tolvane/scan";
inline constexpr std::string_view kImportTolvanePickerPath = "/api/v1/admin/import/tolvane/folder-picker";
inline constexpr std::string_view kImportTolvanePreviewPath = "/api/v1/admin/import/tolvane/preview";
inline constexpr std::string_view kImportTolvaneApplyPath = "/api/v1/admin/import/tolvane/apply";

// The apply job, as the status route reports it. Hashing, Writing and
// Restarting are busy: no scan is accepted meanwhile.
struct ImportJobIdle {};
struct ImportJobHashing {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
struct ImportJobWriting {};
struct ImportJobRestarting {};
struct ImportJobDone {
  std::string backup_file;
  std::string details_json;
  std::optional<bool> links_applied;
};
struct ImportJobChanged {};
struct ImportJobFailed {
  std::string error_json;
};
using ImportJobState = std::variant<ImportJobIdle, ImportJobHashing, ImportJobWriting, ImportJobRestarting,
                                    ImportJobDone, ImportJobChanged, ImportJobFailed>;
bool is_busy(const ImportJobState& job);
// {"state": ...} with the case's members in the documented order.
std::string import_job_json(const ImportJobState& job);

// The last preview an apply may carry out, once.
struct StoredPreview {
  std::uint64_t preview_id = 0;
  std::string folder;
  import::TargetSet targets;
  import::ChannelSelection channels;
  import::Fingerprint fingerprint;
};

// Applies the stored link settings to the running links after a live
// import of "links"; its answer is recorded as `linksApplied`. The link
// synchronisation fills it; empty, the job records false.
using LinkApplyHandle = std::function<runtime::Awaitable<bool>()>;

struct ScannedFolder {
  std::string folder;
  import::FolderListing listing;
};

// Lock: `mutex` guards every field.
struct ImportApiState {
  std::mutex mutex;
  std::optional<ScannedFolder> scan;
  std::optional<StoredPreview> preview;
  ImportJobState job;
  import::FolderSnapshot files;
  std::uint64_t last_preview_id = 0;
};

// Asks for a restart of the server process and answers at once: nothing,
// or the failure's text. Serve fills it; empty, a staged import ends in
// the error state {"error":"restart"}.
using RestartLauncher = std::function<std::expected<void, std::string>()>;

struct ImportApiContext {
  persistence::MainDatabase database;
  std::filesystem::path data_root;
  // kept alive by: the server, which owns the pool for as long as the router
  runtime::BlockingPool* pool = nullptr;
  std::shared_ptr<ImportApiState> state;
  LinkApplyHandle link_apply{};
  RestartLauncher restart_launcher{};
};

// Under the state's mutex, replaces the job.
void set_import_job_state(ImportApiState& state, ImportJobState job);

// The newest audit record of the import: {"details", "occurredAt",
// "outcome"} as compact JSON, "null" when none was ever recorded.
persistence::PersistenceResult<std::string> read_last_import_result(const persistence::MainDatabase& database);

// The routes; `context.state` is created when empty.
http::Router tolvane_import_routes(ImportApiContext context);

}  // namespace brellix::admin
