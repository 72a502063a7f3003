// Muzzle and unmuzzle (622, 623, 8108 toggle): one implementation for a
// session's command, the operator console, a linked server's relayed
// command and the administration API. The muzzle
// lives on the live terminals (or a linked server's user record) and, for a
// registered user, in the account's muzzled bit; both change by
// compare-and-set against the state measured, so a concurrent change is
// never overwritten. One command task; no lock across a wait.
#pragma once

#include <expected>
#include <string>

#include "features/command/privileged_command.h"
#include "persistence/row_readers.h"

namespace brellix::features {

struct MuzzleOutcome {
  PrivilegedOutcome outcome;
  bool muzzled = false;  // the target's new state
};

runtime::Awaitable<MuzzleOutcome> muzzle_user(PrivilegedCommand command);

// The administration toggle, as the console user: the new state. The
// toggle needs the user online.
runtime::Awaitable<std::expected<bool, AdminActionError>> toggle_muzzle(CommandRuntime runtime, std::string name);
// The administration's muzzle (true) or unmuzzle, as the console user; also
// for a registered user who is offline (the stored flag). The new state.
runtime::Awaitable<std::expected<bool, AdminActionError>> set_muzzle_for_admin(CommandRuntime runtime,
                                                                               std::string name, bool muzzled);

}  // namespace brellix::features
