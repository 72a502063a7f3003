#include "admin/access/auth.h"

#include <algorithm>
#include <mutex>
#include <thread>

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

// One credential read under the change counter's mutex: the counter before
// and after it (equal unless a holder skipped the mutex) and what was read
// (nothing while the counter was odd).
struct LockedCredentialRead {
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  persistence::PersistenceResult<std::optional<settings::StoredAdminCredential>> credential{std::nullopt};
};

// How often a read that waits for an account write to end looks again.
constexpr std::chrono::microseconds kCredentialLockPoll{500};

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
  runtime::Clock& clock = *state->clock;
  const runtime::SteadyTime give_up = clock.now() + kOverlappedCheckBound;
  if (wait_for_slot) {
    auto granted = co_await slots.acquire();
    if (granted) slot.emplace(std::move(*granted));
  } else if (auto taken = slots.try_acquire()) {
    slot.emplace(std::move(*taken));
  } else {
    // The slots are busy while account writes keep moving the change
    // counter: every open stream of a page checks its credential again
    // after each one. A request queues for a slot within the bound rather
    // than being refused while a page opens.
    auto waiting = runtime::with_deadline(clock, give_up, slots.acquire());
    auto granted = co_await std::move(waiting);
    if (granted && *granted) slot.emplace(std::move(**granted));
  }
  // Every account write holds the change counter and its mutex for the
  // whole transaction (a logout of a privileged user keeps its cloak state,
  // a level is set). The read takes the mutex too, waiting within the bound
  // for a write under way to end, so that the credential it reads is the one
  // of the counter value it records in the lease: a write that lands later
  // only makes the lease stale. A counter seen odd or moving all the same (a
  // holder that did not take the mutex) says nothing about the credential:
  // it is read again after a pause, within the bound.
  bool again = slot.has_value();
  while (again) {
    again = false;
    bool overlapped = true;
    const auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::max(give_up - clock.now(), runtime::SteadyTime::duration::zero()));
    auto job = [database = state->database, fingerprint, lease,
                until = std::chrono::steady_clock::now() + wait]() -> std::optional<LockedCredentialRead> {
      auto connection = persistence::lease_main_connection(database);
      if (!connection) return LockedCredentialRead{0, 0, std::unexpected(std::move(connection.error()))};
      std::unique_lock held(database.auth_revision_clock->mutex, std::defer_lock);
      while (!held.try_lock()) {
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(kCredentialLockPoll);
      }
      LockedCredentialRead read{database.auth_revision_clock->value.load(), 0, {}};
      if (read.before % 2 == 0) read.credential = settings::check_stored_credential(**connection);
      read.after = database.auth_revision_clock->value.load();
      if (read.credential && *read.credential && read.after == read.before &&
          credential_fingerprint((*read.credential)->password_hash) == fingerprint) {
        lease->recorded.store(read.before);
      }
      return read;
    };
    auto done = co_await runtime::run_blocking(*state->blocking, std::move(job));
    if (done && *done) {
      const LockedCredentialRead& read = **done;
      overlapped = read.before % 2 != 0 || read.after != read.before;
      if (!overlapped) {
        if (!read.credential) {
          // A store that failed is not read again.
        } else if (!*read.credential) {
          result = std::unexpected(CredentialFailure::Gone);
        } else if (credential_fingerprint((*read.credential)->password_hash) != fingerprint) {
          result = std::unexpected(CredentialFailure::Changed);
        } else {
          result = CheckedCredential{(*read.credential)->username, read.before};
        }
      }
    } else if (!done) {
      // The blocking task failed: not read again.
      overlapped = false;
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
