// Password claims after a login: the password the user typed is stored for
// an account whose stored password was unset (null-password claim) or that
// came from an imported server with its own credential form (cryptid
// claim). The login stands whatever happens here; a failure is one event
// line and nothing is sent to the user.
// Runs in the session's command task; the store work runs on the blocking
// pool under a password permit.
#pragma once

#include <cstdint>
#include <string>

#include "features/command/command_runtime.h"
#include "registry/secret_bytes.h"
#include "runtime/select.h"

namespace brellix::features {

enum class PasswordClaimKind : std::uint8_t { NullPassword, Cryptid };

// How a failed claim is classed: the store refused the password, the
// account is not in a claimable state, or anything else.
enum class PasswordClaimFailure : std::uint8_t { InvalidPassword, AccountState, Infrastructure };

// On success, unless the store left the password as it was, the user name
// goes as one line to the runtime's reply lines. A failure writes
// "BRELLIX_NULL_PASSWORD_CLAIM_DEGRADED <class>" or
// "BRELLIX_TOLVANE_CRYPTID_CLAIM_DEGRADED <class>". The password is never
// written anywhere but the store.
runtime::Awaitable<void> password_claim(features::CommandRuntime runtime, std::string name, registry::SharedSecret password, PasswordClaimKind kind);

}  // namespace brellix::features
