// Reading and rewriting the stored runtime settings document (section
// `open_nap_runtime`) for the migrations that convert it. Internal to the
// persistence module; runs on the runner's connection and transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "persistence/main_database.h"

namespace brellix::persistence {

// The stored text; nullopt when the section is missing or its value NULL.
PersistenceResult<std::optional<std::string>> read_runtime_document_row(Connection& connection);

// "UPDATE app_settings SET json_value = ?1 WHERE section = 'open_nap_runtime'";
// revision, updated_at and updated_by stay as they are.
PersistenceResult<void> rewrite_runtime_document_text(Connection& connection, std::string_view text);

}  // namespace brellix::persistence
