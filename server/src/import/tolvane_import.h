// Writing a reviewed selection of a Tolvane folder into a database: the
// imported credentials hashed ahead of the transaction, then users, bans
// and linked servers merged into the target with one audit record, in one
// `BEGIN IMMEDIATE` transaction under the account-write guard; any
// difference from what the preview showed ("changed") or any failure
// rolls everything back. The live apply makes a pre-import backup first.
// Blocking: run on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "import/prepared_password.h"
#include "import/restore_state_checks.h"
#include "import/tolvane_selection.h"
#include "persistence/main_database.h"
#include "persistence/staged_restore.h"

namespace brellix::import {

// Called after each user with (done, total).
using HashProgress = std::function<void(std::uint64_t, std::uint64_t)>;

// A password for every accepted user: the record's credential, or an
// unusable one ("unusable-" and 32 hex digits) when it has none.
std::expected<PreparedPasswords, ImportIssue> prepare_imported_passwords(const SelectedSource& source,
                                                                         const ImportPlan& plan,
                                                                         const HashProgress& progress);

// The audit details of an apply: targets, file digests, backup file and one
// object per planned section.
std::string import_audit_details(const SelectedSource& source, const ImportPlan& plan, std::string_view backup_file);

// The audit details of the command line's full import: 22 members in byte
// order (fingerprints, the line lists of the users and bans files, the
// counts written and the backup file), compact.
std::string full_import_audit_details(const SelectedSource& source, const ImportPlan& plan,
                                      std::string_view backup_file);

// The transaction around the writes and the audit row, whose target is
// `audit_target`; "changed" when the target no longer matches the plan.
std::expected<void, ImportIssue> run_selected_import_transaction(const persistence::MainDatabase& database,
                                                                 const SelectedSource& source, const ImportPlan& plan,
                                                                 const PreparedPasswords& passwords,
                                                                 std::string_view details_json,
                                                                 std::string_view actor,
                                                                 std::string_view audit_target = "tolvane");

struct LiveApplyResult {
  std::string backup_file;
  std::string details_json;
};
// Plans again and compares with the confirmed fingerprint ("changed"),
// makes the pre-import backup, then runs the transaction.
std::expected<LiveApplyResult, ImportIssue> apply_import_live(const persistence::MainDatabase& database,
                                                              const std::filesystem::path& data_root,
                                                              const SelectedSource& source,
                                                              const Fingerprint& confirmed,
                                                              const PreparedPasswords& passwords,
                                                              std::string_view actor);

// ----------------------------------------------------------- staged import

std::filesystem::path staged_import_path(const std::filesystem::path& data_root);  // state/tolvane-import.sqlite

// Writes a reviewed selection into a copy of the pre-import backup at
// `staged_path` (channels merged again and compared with the plan's, then
// users, bans and links with the audit record in one transaction), makes
// it stand alone and moves it to state/pending-restore.sqlite.
std::expected<void, ImportIssue> apply_staged_selection(const SelectedSource& source, const ImportPlan& plan,
                                                        const PreparedPasswords& passwords,
                                                        std::string_view details_json, std::string_view actor,
                                                        const std::filesystem::path& staged_path,
                                                        const std::filesystem::path& backup_path,
                                                        const std::filesystem::path& data_root,
                                                        std::string_view audit_target = "tolvane");

enum class StagedImportState : std::uint8_t { NothingStaged, Changed, Applied };
struct StagedImportResult {
  StagedImportState state = StagedImportState::NothingStaged;
  std::string backup_file;  // Applied
};
// The start-up step, before a pending restore is applied and main.sqlite
// opened: takes the request (deleted before it is used), re-plans it from
// the files it carries, refuses it ("rejected" audit row) when the
// fingerprint differs, writes the staged copy and swaps it in. Only an
// error of kind SwapNotUndone must stop the start.
std::expected<StagedImportResult, ImportIssue> apply_staged_import_request(
    const std::filesystem::path& data_root, std::int64_t now,
    const persistence::backup_restore::RestoreApplyOptions& swap = {});

// ----------------------------------------------------- command-line import

// Neither folder lies inside the other (both resolved).
std::expected<void, ImportError> check_source_and_data_root_apart(const std::filesystem::path& source,
                                                                  const std::filesystem::path& data_root);
// A fresh target: no pending restore or rollback copy, then main.sqlite
// opened and migrated, no user rows, no linked servers, no saved settings.
std::expected<persistence::MainDatabase, ImportError> open_import_target(const std::filesystem::path& data_root);

struct FullImportResult {
  std::uint64_t imported_users = 0;
  std::uint64_t imported_bans = 0;
  std::vector<std::uint64_t> unusable_password_lines;
  std::string backup_file;
  bool enabled_two_byte_usernames = false;
};
// The target checked again, a pre-import backup, the whole folder written
// into the staged copy and swapped in.
std::expected<FullImportResult, ImportIssue> apply_full_import(const SelectedSource& source, const ImportPlan& plan,
                                                               const persistence::MainDatabase& database,
                                                               const std::filesystem::path& data_root);
// The writing half of it, with the passwords already prepared: the
// pre-import backup, the staged copy and the swap.
std::expected<FullImportResult, ImportIssue> write_full_import(const SelectedSource& source, const ImportPlan& plan,
                                                               const PreparedPasswords& passwords,
                                                               const persistence::MainDatabase& database,
                                                               const std::filesystem::path& data_root);

}  // namespace brellix::import
