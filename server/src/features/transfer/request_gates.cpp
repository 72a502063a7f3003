#include "features/transfer/request_gates.h"

#include <limits>
#include <utility>

#include "features/consent/login_consent.h"
#include "observability/event_line.h"
#include "persistence/accounts/small_lookups.h"
#include "persistence/consent_store.h"
#include "points/point_repository.h"
#include "runtime/scheduler.h"

namespace brellix::features {
namespace {

// Every step's failure lets the user through; at most one line per check.
runtime::Awaitable<PointsGateAnswer> check_points(std::shared_ptr<const persistence::MainDatabase> database,
                                                  std::shared_ptr<registry::LoginAuth> login_auth,
                                                  runtime::BlockingPool* pool, std::string user_name) {
  PointsGateAnswer answer;
  std::optional<settings::PointSettings> settings;
  if (database && pool) {
    auto job = [database] { return points::read_points_settings(*database); };
    auto read = co_await runtime::run_blocking(*pool, std::move(job));
    if (read && *read) {
      settings = (*read)->settings;
    } else {
      observability::write_event_line("BRELLIX_POINTS_DEGRADED error_id=transfer-gate-settings");
    }
  }
  std::optional<registry::AccountId> account;
  if (settings && settings->enabled) {
    if (!login_auth) {
      observability::write_event_line("BRELLIX_POINTS_DEGRADED error_id=transfer-gate-account");
    } else {
      auto lookup = login_auth->run_account_lookup_blocking(user_name);
      auto found = co_await std::move(lookup);
      if (!found) {
        observability::write_event_line("BRELLIX_POINTS_DEGRADED error_id=transfer-gate-account");
      } else if (*found) {
        account = (*found)->id;
      }
    }
  }
  if (account) {
    auto job = [database, id = *account] { return points::read_point_balance(*database, id); };
    auto read = co_await runtime::run_blocking(*pool, std::move(job));
    if (!read || !*read) {
      observability::write_event_line("BRELLIX_POINTS_DEGRADED error_id=transfer-gate-balance");
    } else if (**read) {
      // The limit is never negative in a valid document; the guard keeps the
      // negation defined whatever was stored.
      const std::int64_t limit = settings->negative_limit;
      const std::int64_t floor =
          limit == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max() : -limit;
      answer.shortage = (***read).balance <= floor;
      answer.credit = settings->channel_message_credit;
    }
  }
  co_return answer;
}

runtime::Awaitable<bool> consent_blocks(std::shared_ptr<const persistence::MainDatabase> database,
                                        settings::ConsentDocument consent, runtime::BlockingPool* pool,
                                        std::string user_name) {
  auto job = [database = std::move(database), consent = std::move(consent), name = std::move(user_name)] {
    return persistence::current_login_consent_state(*database, consent, name);
  };
  auto state = co_await runtime::run_blocking(*pool, std::move(job));
  const std::uint8_t value = state ? *state : persistence::kConsentStateUnreadable;
  co_return value == static_cast<std::uint8_t>(persistence::ConsentState::Required) ||
      value == static_cast<std::uint8_t>(persistence::ConsentState::Banned);
}

}  // namespace

runtime::Awaitable<PointsGateAnswer> PointsTransferGate::check(std::string user_name) const {
  return check_points(database_, login_auth_, pool_, std::move(user_name));
}

GateAnswer MembershipGate::check(const MembershipRequest& request, std::uint8_t kind) const {
  if (kind > 1 || request.remote || !channels_) return GateAnswer::Allowed;
  const auto settings = read_force_enter_settings(runtime_);
  if (!settings.membership_gate_enabled || request.level >= 2) return GateAnswer::Allowed;
  if (!request.session) return GateAnswer::Unreadable;
  return membership_gate_allows(runtime_, *channels_, *request.session, request.level);
}

runtime::Awaitable<bool> TransferConsentGate::blocks(std::string user_name) const {
  auto consent = consent_document_of(runtime_);
  if (!consent.enabled || !consent.transfer_block || !runtime_.database) return runtime::ready(false);
  return consent_blocks(runtime_.database, std::move(consent), pool_, std::move(user_name));
}

}  // namespace brellix::features
