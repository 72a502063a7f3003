#include "admin/access/auth.h"

#include "persistence/accounts/hot_connections.h"
#include "runtime/timer.h"
#include "settings/store/admin_access.h"

namespace brellix::admin {
namespace {

bool passwordless_admits(const AdminAccessValues& values, const boost::asio::ip::address& peer) {
  // The password-less administrator is a local one: whatever the exposure,
  // only a loopback peer is admitted without a password.
  return !values.password_configured && values.exposure != AdminExposure::External && is_strict_loopback(peer);
}

std::uint64_t counter_now(const AdminAuthState& state) { return state.database.auth_revision_clock->value.load(); }

}  // namespace

std::shared_ptr<AdminAuthState> new_admin_auth_state(persistence::MainDatabase database,
                                                     runtime::BlockingPool& blocking, runtime::Clock& clock,
                                                     AdminAccessCells cells, AdminAuthLimits limits) {
  auto counter = database.auth_revision_clock;
  return std::make_shared<AdminAuthState>(AdminAuthState{
      std::move(database), &blocking, &clock, limits.recheck_interval,
      *runtime::Semaphore::create(limits.lookup_slots), std::move(cells.access), std::move(cells.hosts),
      std::make_shared<AdminSessionStore>(std::move(counter), limits.max_sessions, limits.lifetime),
      std::make_shared<features::AdminLoginAttempts>(), *runtime::Semaphore::create(limits.login_slots)});
}

runtime::Awaitable<std::expected<CheckedCredential, CredentialFailure>> check_session_credentials(
    std::shared_ptr<const AdminAuthState> state, Digest fingerprint, std::shared_ptr<SessionLeaseState> lease,
    bool wait_for_slot) {
  std::expected<CheckedCredential, CredentialFailure> result(std::unexpect, CredentialFailure::Unavailable);
  std::optional<runtime::SemaphorePermit> slot;
  runtime::Semaphore slots = state->lookup_slots;
  if (wait_for_slot) {
    auto granted = co_await slots.acquire();
    if (granted) slot.emplace(std::move(*granted));
  } else if (auto taken = slots.try_acquire()) {
    slot.emplace(std::move(*taken));
  }
  // Every account write holds the change counter (a logout of a privileged
  // user keeps its cloak state, a level is set), so a read that such a
  // write overlapped says nothing about the credential: it is read again
  // once the write is over, within the bound. A write that lands after the
  // read but before the lease has recorded the counter it was read under
  // leaves the lease as stale, and is treated the same way.
  runtime::Clock& clock = *state->clock;
  const runtime::SteadyTime give_up = clock.now() + kOverlappedCheckBound;
  bool again = slot.has_value();
  while (again) {
    again = false;
    bool overlapped = true;
    const std::uint64_t before = counter_now(*state);
    if (before % 2 == 0) {
      auto job = [database = state->database]()
          -> persistence::PersistenceResult<std::optional<settings::StoredAdminCredential>> {
        auto connection = persistence::lease_main_connection(database);
        if (!connection) return std::unexpected(std::move(connection.error()));
        return settings::check_stored_credential(**connection);
      };
      auto read = co_await runtime::run_blocking(*state->blocking, std::move(job));
      const std::uint64_t after = counter_now(*state);
      overlapped = after != before;
      if (read && *read && !overlapped) {
        if (!**read) {
          result = std::unexpected(CredentialFailure::Gone);
        } else if (credential_fingerprint((**read)->password_hash) != fingerprint) {
          result = std::unexpected(CredentialFailure::Changed);
        } else {
          lease->recorded.store(before);
          overlapped = counter_now(*state) != before;
          if (!overlapped) result = CheckedCredential{(**read)->username, before};
        }
      }
      // A store that failed is not read again.
      if (!read || !*read) overlapped = false;
    }
    if (overlapped && clock.now() < give_up) {
      // No slot is held while nothing is read; the next read queues for
      // one within the bound.
      slot.reset();
      auto pause = runtime::sleep_for(clock, kOverlappedCheckPause);
      co_await std::move(pause);
      auto waiting = runtime::with_deadline(clock, give_up, slots.acquire());
      auto granted = co_await std::move(waiting);
      if (granted && *granted) {
        slot.emplace(std::move(**granted));
        again = true;
      }
    }
  }
  co_return result;
}

runtime::Awaitable<AuthOutcome> authenticate_admin_request(std::shared_ptr<const AdminAuthState> state,
                                                          std::optional<Endpoint> peer,
                                                          std::optional<std::string> cookie,
                                                          std::optional<std::string> host) {
  AuthOutcome outcome(std::unexpect, AuthFailure::NotAuthenticated);
  const AdminAccessValues values = peer ? state->access->read() : AdminAccessValues{};
  const auto now = state->clock->now();
  const bool admitted = peer && peer_allowed_by_exposure(values.exposure, peer->address());
  if (admitted && passwordless_admits(values, peer->address()) && host_allows_passwordless(host)) {
    Principal principal;
    principal.lease = AuthLease{AuthLease::Kind::Passwordless, {}, {}, nullptr, *peer, state, now};
    outcome = std::move(principal);
  } else if (admitted && cookie) {
    auto found = find_admin_session(*state->sessions, now, *cookie);
    if (!found) {
      if (found.error() == FindFailure::Unavailable) outcome = std::unexpected(AuthFailure::Unavailable);
    } else {
      auto checking = check_session_credentials(state, found->session.fingerprint, found->session.state);
      auto checked = co_await std::move(checking);
      auto& lease_state = *found->session.state;
      if (!checked) {
        if (checked.error() == CredentialFailure::Unavailable) {
          outcome = std::unexpected(AuthFailure::Unavailable);
        } else {
          lease_state.active.store(false);
        }
      } else {
        const auto checked_at = state->clock->now();
        if (lease_state.active.load() && lease_state.expiry > checked_at) {
          Principal principal;
          principal.admin = AuthenticatedAdmin{checked->username, found->session.fingerprint};
          principal.lease = AuthLease{AuthLease::Kind::Session, checked->username, found->session.fingerprint,
                                      found->session.state, *peer, state, checked_at};
          principal.session_key = found->key;
          principal.csrf = found->session.csrf;
          outcome = std::move(principal);
        }
      }
    }
  }
  co_return outcome;
}

bool admin_access_still_permitted(const AuthLease& lease) {
  const AdminAccessValues values = lease.auth->access->read();
  if (lease.kind == AuthLease::Kind::Session) {
    if (!lease.state || !lease.state->active.load() || lease.state->expiry <= lease.auth->clock->now()) return false;
    return peer_allowed_by_exposure(values.exposure, lease.peer.address());
  }
  return peer_allowed_by_exposure(values.exposure, lease.peer.address()) &&
         passwordless_admits(values, lease.peer.address());
}

bool admin_access_still_permitted_now(const AuthLease& lease) {
  if (!admin_access_still_permitted(lease)) return false;
  if (lease.kind == AuthLease::Kind::Passwordless) return true;
  const std::uint64_t current = counter_now(*lease.auth);
  return current % 2 == 0 && current == lease.state->recorded.load();
}

runtime::Awaitable<std::expected<CheckedCredential, CredentialFailure>> recheck_lease_credentials(AuthLease lease) {
  std::expected<CheckedCredential, CredentialFailure> result(std::unexpect, CredentialFailure::Unavailable);
  if (lease.kind == AuthLease::Kind::Session) {
    auto checking = check_session_credentials(lease.auth, lease.fingerprint, lease.state, true);
    result = co_await std::move(checking);
    if (!result && result.error() != CredentialFailure::Unavailable) {
      lease.state->active.store(false);
    }
  }
  co_return result;
}

}  // namespace brellix::admin
