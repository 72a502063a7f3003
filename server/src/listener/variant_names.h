// The debug forms of the shared error enumerations that have no form of
// their own elsewhere: the variant's name, with tuple data in parentheses
// and named fields in braces, as log lines print them.
// Pure functions, safe on any thread.
#pragma once

#include <string>

#include "persistence/main_database.h"

namespace brellix::listener {

// "InvalidSchema", "UnsupportedMigration(12)",
// "PragmaMismatch { setting: \"journal_mode\", expected: \"wal\", actual: \"delete\" }", ...
std::string debug_text(const persistence::PersistenceError& error);

}  // namespace brellix::listener
