// Reading and rewriting stored settings sections for the migrations that
// convert them: the runtime settings document (section `open_nap_runtime`)
// and any section by name. Internal to the persistence module; runs on the
// runner's connection inside its transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "persistence/main_database.h"

namespace brellix::persistence {

// "SELECT json_value FROM app_settings WHERE section = 'open_nap_runtime'";
// nullopt when the section is missing (or its value NULL).
PersistenceResult<std::optional<std::string>> read_runtime_document_text(Connection& connection);

// "SELECT json_value FROM app_settings WHERE section = ?1"; nullopt as above.
PersistenceResult<std::optional<std::string>> read_section_text(Connection& connection, std::string_view section);

// "UPDATE app_settings SET json_value = ?1 WHERE section = 'open_nap_runtime'";
// revision, updated_at and updated_by stay as they are, and the number of
// changed rows is not examined.
PersistenceResult<void> rewrite_runtime_document(Connection& connection, std::string_view text);

}  // namespace brellix::persistence
