// Loading the runtime settings snapshot: one transaction on a connection of
// the server's pool (or of its own, without one) reads the three runtime
// sections and the three one-flag sections and converts them
// (settings/store/snapshot_documents.h). The write-capable loads also create
// the sections on a first run and write back the load-time repairs (role
// labels and their reserved keys, the announcement sender's reserved key)
// without changing any revision; a stored document that already holds them
// is not written, so a plain load only reads.
// Blocking: asynchronous callers run these on the blocking pool. Loading
// never touches the settings control.
#pragma once

#include <optional>
#include <string>

#include "persistence/main_database.h"
#include "settings/store/open_nap_settings.h"
#include "settings/store/section_store.h"

namespace brellix::settings {

inline constexpr std::string_view kListenersSection = "open_nap_listeners";
inline constexpr std::string_view kRuntimeSection = "open_nap_runtime";
inline constexpr std::string_view kIdentitySection = "server_identity";

// SettingsNotInitialized when a runtime section is missing. Reads in a read
// transaction and takes the write lock only for a repair to write back.
SettingsResult<OpenNapSettingsRecord> load_settings_snapshot(const persistence::MainDatabase& database);

// On a database with none of the three runtime sections, creates them at
// revision 1 from default_settings_snapshot(first_run_server_name) and a
// random server identifier. Some but not all present: InvalidStoredSettings.
SettingsResult<OpenNapSettingsRecord> load_or_bootstrap_settings_snapshot(const persistence::MainDatabase& database,
                                                                          std::string first_run_server_name);

// Reads without writing: nullopt when none of the runtime sections exists.
SettingsResult<std::optional<OpenNapSettingsRecord>> read_settings_snapshot(const persistence::MainDatabase& database);

// Inserts the three runtime sections at revision 1 with "system-bootstrap".
SettingsResult<void> bootstrap_settings_sections(persistence::Connection& connection, const ServerId& server_id,
                                                 const OpenNapSettings& settings);

// The three runtime rows read in order on the caller's transaction; the
// first absent one ends the read (later ones are not read).
struct RuntimeSectionRows {
  std::optional<SettingsSectionRow> listeners;
  std::optional<SettingsSectionRow> runtime;
  std::optional<SettingsSectionRow> identity;
};
SettingsResult<RuntimeSectionRows> read_runtime_section_rows(persistence::Connection& connection,
                                                             bool stop_at_first_absent);

}  // namespace brellix::settings
