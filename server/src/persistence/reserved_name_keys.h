// The derived keys that migrations 34 and 35 add to the stored runtime
// settings document, so that the reserved-name triggers on `users` can refuse
// the announcement sender's name and the role labels as account names.
// Both run on the migration runner's connection inside its transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "persistence/main_database.h"

namespace brellix::persistence {

// Every character replaced by its full Unicode lower-case mapping, without
// context rules. nullopt for text that is not valid UTF-8.
std::optional<std::string> lower_case_key(std::string_view text);

// Sets `announcementSenderKey` from a string `announcementSender`.
PersistenceResult<void> store_announcement_sender_key(Connection& connection);
// Sets `roleReservedKeys`: the keys of the six default role names, then of
// every string in `roleDisplayNames`, each once, first occurrence first.
PersistenceResult<void> store_role_reserved_keys(Connection& connection);

}  // namespace brellix::persistence
