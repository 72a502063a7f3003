// Unregister (8124): the one implementation for a session's command, the
// operator console, a linked server's relayed command and the
// administration API. The registration is marked absent (the account row
// stays), the live users lose their registered state, and the change is
// relayed to the linked servers and announced to the operators.
// One command task; no lock across a wait.
#pragma once

#include <expected>

#include "features/command/privileged_command.h"
#include "persistence/row_readers.h"

namespace brellix::features {

runtime::Awaitable<PrivilegedOutcome> unregister_user(PrivilegedCommand command);

// The administration removal of a registration by account id.
runtime::Awaitable<std::expected<void, AdminActionError>> unregister_account_by_id(CommandRuntime runtime,
                                                                                   persistence::Blob account_id);

}  // namespace brellix::features
