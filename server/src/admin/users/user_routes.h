// The registered-user routes of the management pages: create an account
// (with a generated password when none is given), delete one, set its level,
// and add or remove it on the friend list. Every change runs as the
// operator console through the command effects, and every attempt that
// reached its operation leaves one audit event.
// Handlers run one request per task; blocking reads go to the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "admin/http/router.h"
#include "admin/management/management_routes.h"
#include "features/command/privileged_command.h"
#include "observability/audit.h"

namespace brellix::admin {

// The failure of a per-user or ban operation, with its result word.
enum class UserOperationFailure : std::uint8_t { Unavailable, NotFound, Rejected, Conflict };
// "unavailable", "not_found", "rejected", "conflict".
std::string_view describe(UserOperationFailure failure);
UserOperationFailure failure_of(features::AdminActionError error);
UserOperationFailure failure_of(features::ManagementCode code);
// success; rejected for not_found, rejected and conflict; failure for unavailable.
observability::AuditOutcome audit_outcome_of(const std::optional<UserOperationFailure>& failure);

// The administrator's user name, or "loopback-admin"; none without one.
std::optional<std::string> request_actor(const http::Request& request);

// The account's password: the given one, or (when empty) the one derived
// from the stored secret and the name. `generated` tells which. Blocking.
struct ChosenPassword {
  std::string password;
  bool generated = false;
};
std::expected<ChosenPassword, UserOperationFailure> choose_account_password(const persistence::MainDatabase& database,
                                                                            std::string_view user_name,
                                                                            std::string password);

// The name of a present registration, read on the blocking pool.
runtime::Awaitable<std::expected<std::string, UserOperationFailure>> lookup_registered_username(ManagementState state,
                                                                                              persistence::Blob id);
// Removes the registration, then closes the sessions of its name; the
// audit events of each step that ran. None: success.
runtime::Awaitable<std::optional<UserOperationFailure>> delete_registered_with_audit(ManagementState state,
                                                                                  std::string actor,
                                                                                  persistence::Blob id);
// The console's level change of the account, with its audit event.
runtime::Awaitable<std::optional<UserOperationFailure>> set_registered_level_with_audit(ManagementState state,
                                                                                     std::string actor,
                                                                                     persistence::Blob id,
                                                                                     std::uint8_t level);

// Adds the five registered-user routes over `state`.
void add_registered_user_routes(http::Router& router, const ManagementState& state);

}  // namespace brellix::admin
