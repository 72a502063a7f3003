// The refusals of a registered login that its checks decide on: a full
// server, the new-login rate limit, and each decision of the authentication
// that is not an activation (with the records, operator notices and link
// broadcasts that go with them). Internal to the login command; each runs on
// the login's own task.
#pragma once

#include <cstdint>

#include "features/login/login_run.h"
#include "registry/login_check.h"
#include "runtime/select.h"
#include "session_command/command_executor.h"

namespace brellix::features {

session_command::CommandOutcome refuse_server_full(LoginRun& run, std::uint64_t local_users);

// Key 48 with the count of local users, code 0; a registry failure ends the
// login without a verdict.
session_command::CommandOutcome refuse_rate_limited(LoginRun& run);

// The verdict for a decision that is not an activation.
// kept alive by: the login command, which owns the run and the decision and awaits this step
runtime::Awaitable<session_command::CommandOutcome> refuse_for_decision(LoginRun& run,
                                                                        // kept alive by: the login command, which owns the decision and awaits this step
                                                                        registry::LoginCheckOutcome& decision);

}  // namespace brellix::features
