#include "entry/import_commands.h"

#include <cstdio>
#include <string_view>

#include <nlohmann/json.hpp>

#include "import/tolvane_import.h"
#include "import/tolvane_inventory.h"
#include "observability/audit.h"
#include "observability/event_line.h"
#include "persistence/migrations.h"
#include "platform/system.h"

namespace brellix::entry {
namespace {

void write_to(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

int inventory_tolvane_command(std::span<const std::string> arguments) {
  if (arguments.size() != 2 || arguments[0] != "--source" || !platform::is_absolute_path(arguments[1])) {
    write_to(stderr, "unsupported arguments: use inventory-tolvane --source <absolute-path>\n");
    return 2;
  }
  auto inventory = import::walk_inventory(arguments[1]);
  if (!inventory) {
    write_to(stderr, std::string(R"({"stage":"inventory-tolvane","error":")") +
                         std::string(import::failure_kind(inventory.error())) + "\"}\n");
    return 1;
  }
  write_to(stdout, import::render_inventory(*inventory));
  return 0;
}

bool apply_staged_import_at_start(const std::filesystem::path& data_root, std::int64_t now,
                                  const persistence::backup_restore::RestoreApplyOptions& swap) {
  auto result = import::apply_staged_import_request(data_root, now, swap);
  if (result) {
    switch (result->state) {
      case import::StagedImportState::NothingStaged: break;
      case import::StagedImportState::Changed:
        observability::write_event_line("BRELLIX_TOLVANE_IMPORT_NOT_APPLIED reason=changed");
        break;
      case import::StagedImportState::Applied:
        observability::write_event_line("BRELLIX_TOLVANE_IMPORT_APPLIED backup_file={}", result->backup_file);
        break;
    }
    return true;
  }
  const auto report = import::import_issue_json_text(result.error());
  observability::write_event_line("BRELLIX_TOLVANE_IMPORT_FAILED report={}", report);
  const auto& issue = result.error();
  if (issue.error && issue.error->kind == import::ImportErrorKind::SwapNotUndone) return false;
  // {"error": report}, the report kept as written.
  const std::string details = "{\"error\":" + report + "}";
  auto database = persistence::open_and_migrate_main_database(data_root / "main.sqlite");
  std::optional<std::string> failure;
  if (!database) {
    failure = persistence::describe(database.error());
  } else if (auto recorded = observability::append_audit_event(
                 *database, "tolvane-import", observability::AuditAction::AdminImportTolvane, "tolvane",
                 observability::AuditOutcome::Failure, details);
             !recorded) {
    failure = persistence::describe(recorded.error());
  }
  if (failure) observability::write_event_line("BRELLIX_TOLVANE_IMPORT_FAILURE_NOT_RECORDED error={}", *failure);
  return true;
}

}  // namespace brellix::entry
