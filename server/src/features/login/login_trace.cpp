#include "features/login/login_trace.h"

#include <utility>

#include "observability/event_line.h"
#include "observability/operation_event.h"

namespace brellix::features {

LoginAttemptTrace::LoginAttemptTrace(std::string user, std::string client, std::string address,
                                     observability::OperationRecorder operation_log)
    : user_(std::move(user)),
      client_(std::move(client)),
      address_(std::move(address)),
      operation_log_(std::move(operation_log)) {}

std::string LoginAttemptTrace::display() const {
  return "user=" + (user_.empty() ? std::string("-") : observability::bounded_client_text(user_)) + " ip=" + address_;
}

void LoginAttemptTrace::abort(std::string_view stage, LoginAbortReason reason, std::string_view cause) {
  reason_ = reason;
  observability::write_event_line("BRELLIX_LOGIN_ABORTED {} stage={} reason={} cause={}", display(), stage,
                                  features::login_abort_word(reason), cause);
}

LoginAttemptTrace::~LoginAttemptTrace() {
  if (!armed_) return;
  if (!reason_) {
    observability::write_event_line("BRELLIX_LOGIN_REJECTION_UNCLASSIFIED {}", display());
    reason_ = LoginAbortReason::Other;
  }
  if (!operation_log_) return;
  observability::OperationEvent event;
  event.name = "login.rejected";
  event.category = observability::OperationCategory::Login;
  event.actor = user_;
  event.with("username", user_).with("client", client_).with("ip", address_).with("reason",
                                                                                  std::string(features::login_abort_word(*reason_)));
  if (observability::record_operation_event(operation_log_, event) != observability::OperationQueueResult::Queued) {
    observability::write_event_line("BRELLIX_OPERATION_LOG_DEGRADED event=login.rejected");
  }
}

}  // namespace brellix::features
