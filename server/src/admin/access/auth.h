// Administrator authentication: the shared authentication state, the
// principal and lease that an authenticated request carries, the resolution
// of a request's peer, Host and cookie into a principal (a session, or the
// password-less local administrator on a loopback peer), the stored
// credential re-check of a session, and the lease checks that long-lived
// answers repeat.
// `AdminAuthState` is shared by every request; what it holds is safe from
// any thread (cells and store with their own locks, semaphores).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "admin/access/access.h"
#include "admin/access/sessions.h"
#include "features/administration/login_limiter.h"
#include "persistence/main_database.h"
#include "runtime/clock.h"
#include "runtime/scheduler.h"
#include "runtime/semaphore.h"

namespace brellix::admin {

// The acting administrator as handlers read it; no user name for the
// password-less local administrator ("loopback-admin" in audit records).
struct AuthenticatedAdmin {
  std::optional<std::string> username;
  Digest fingerprint{};
};

// Whether the request arrived over TLS.
struct SecureTransport {
  bool secure = false;
};

struct AdminAuthState;

// What a long-lived answer needs to re-check that its administrator may
// still be served.
struct AuthLease {
  enum class Kind : std::uint8_t { Passwordless, Session };
  Kind kind = Kind::Passwordless;
  std::string username;  // Session
  Digest fingerprint{};  // Session
  std::shared_ptr<SessionLeaseState> state;  // Session
  Endpoint peer;
  std::shared_ptr<const AdminAuthState> auth;
  runtime::SteadyTime check_time;
};

struct AdminAuthLimits {
  std::size_t max_sessions = kMaxAdminSessions;
  std::chrono::seconds lifetime = kAdminSessionLifetime;
  std::uint64_t lookup_slots = 4;
  std::chrono::seconds recheck_interval{2};
  std::uint64_t login_slots = 2;
};

struct AdminAuthState {
  persistence::MainDatabase database;
  runtime::BlockingPool* blocking = nullptr;
  runtime::Clock* clock = nullptr;
  std::chrono::seconds recheck_interval{2};
  runtime::Semaphore lookup_slots;
  std::shared_ptr<AdminAccessState> access;
  std::shared_ptr<AdminHttpsHosts> hosts;
  std::shared_ptr<AdminSessionStore> sessions;
  std::shared_ptr<features::AdminLoginAttempts> limiter;
  runtime::Semaphore login_slots;
};

std::shared_ptr<AdminAuthState> new_admin_auth_state(persistence::MainDatabase database,
                                                     runtime::BlockingPool& blocking, runtime::Clock& clock,
                                                     AdminAccessCells cells, AdminAuthLimits limits = {});

struct Principal {
  AuthenticatedAdmin admin;
  AuthLease lease;
  std::optional<Digest> session_key;  // a session principal
  std::optional<Digest> csrf;         // a session principal
};
enum class AuthFailure : std::uint8_t { NotAuthenticated, Unavailable };
using AuthOutcome = std::expected<Principal, AuthFailure>;

runtime::Awaitable<AuthOutcome> authenticate_admin_request(std::shared_ptr<const AdminAuthState> state,
                                                          std::optional<Endpoint> peer,
                                                          std::optional<std::string> cookie,
                                                          std::optional<std::string> host);

struct CheckedCredential {
  std::string username;
  std::uint64_t counter = 0;  // the change counter the check ran under
};
enum class CredentialFailure : std::uint8_t { Gone, Changed, Unavailable };
// How long a check that account writes keep overlapping goes on reading the
// credential again, and the pause before each new read.
inline constexpr std::chrono::milliseconds kOverlappedCheckBound{1000};
inline constexpr std::chrono::milliseconds kOverlappedCheckPause{10};
// `wait_for_slot`: an open stream's re-check queues for a lookup slot; a
// request's own check queues for one within `kOverlappedCheckBound` and is
// unavailable when none came free by then. A good check
// records the change counter it ran under in `lease`. A read that an
// account write overlapped, or that one followed before the counter was
// recorded, is taken again after a pause, for up to `kOverlappedCheckBound`;
// then the check is unavailable.
runtime::Awaitable<std::expected<CheckedCredential, CredentialFailure>> check_session_credentials(
    std::shared_ptr<const AdminAuthState> state, Digest fingerprint, std::shared_ptr<SessionLeaseState> lease,
    bool wait_for_slot = false);

bool admin_access_still_permitted(const AuthLease& lease);
bool admin_access_still_permitted_now(const AuthLease& lease);
runtime::Awaitable<std::expected<CheckedCredential, CredentialFailure>> recheck_lease_credentials(AuthLease lease);

}  // namespace brellix::admin
