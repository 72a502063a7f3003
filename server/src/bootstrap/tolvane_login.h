// The login compatibility of accounts imported from a Tolvane server, as the
// login check asks it after an account's own password did not verify: the
// `tolvane_compat` settings section, read afresh at every call, decides
// whether the password is accepted as the cryptid of the account's name.
// Installed on the login authentication at start. Blocking (one connection
// per call): the login check calls it on the blocking pool. Safe on any
// thread.
#pragma once

#include <memory>

#include "persistence/main_database.h"
#include "registry/login_check.h"

namespace brellix::bootstrap {

// A store or key failure writes "BRELLIX_TOLVANE_CRYPTID_DEGRADED
// error_id=storage" and refuses the password.
std::shared_ptr<registry::CompatibilityLogin> make_tolvane_compatibility_login(persistence::MainDatabase database);

}  // namespace brellix::bootstrap
