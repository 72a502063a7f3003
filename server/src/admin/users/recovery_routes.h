// The password-recovery routes of a registered user: read, set and clear
// the recovery e-mail address, and reissue the password by mail (a
// temporary password mailed to that address). The store work and the mail
// exchange run on the blocking pool under a small shared set of permits;
// a request that finds none free is refused at once, never queued.
// Changes leave one audit event each; reads leave none.
// One request per task; the permits are safe from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

#include "admin/http/router.h"
#include "admin/management/management_routes.h"
#include "persistence/accounts/recovery.h"
#include "settings/settings_enums.h"
#include "settings/store/live_protocol_locale.h"

namespace brellix::admin {

// A fixed number of permits taken without waiting. A permit frees itself
// when it is destroyed, also when the job that holds it was never run.
class RecoveryPermits {
 public:
  class Permit {
   public:
    explicit Permit(std::shared_ptr<std::atomic<std::size_t>> free) : free_(std::move(free)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&&) noexcept = default;
    ~Permit() {
      if (free_) free_->fetch_add(1, std::memory_order_acq_rel);
    }

   private:
    std::shared_ptr<std::atomic<std::size_t>> free_;
  };

  explicit RecoveryPermits(std::size_t count) : free_(std::make_shared<std::atomic<std::size_t>>(count)) {}
  std::optional<Permit> try_acquire();

 private:
  std::shared_ptr<std::atomic<std::size_t>> free_;
};

inline constexpr std::size_t kRecoveryPermits = 4;

struct PasswordRecoveryState {
  persistence::RecoveryRouteState store;  // the audit recorder and main.sqlite
  std::shared_ptr<RecoveryPermits> permits = std::make_shared<RecoveryPermits>(kRecoveryPermits);
  // The language of the reissue mails: the server's language when a mail
  // is composed.
  settings::LiveProtocolLocale locale = settings::ProtocolLocale::JaJp;
  runtime::BlockingPool* pool = nullptr;
  runtime::Clock* clock = nullptr;
};

// The recovery state over the management state's database, recorder, pool
// and clock; none without a backend or a database.
std::optional<PasswordRecoveryState> recovery_state_of(const ManagementState& state);

// GET, PUT and DELETE /api/v1/admin/users/{id}/recovery-email and
// POST /api/v1/admin/users/{id}/password-reissue.
http::Router password_recovery_routes(PasswordRecoveryState state);

}  // namespace brellix::admin
