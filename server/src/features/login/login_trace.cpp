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
  // One allocation: the words, the user's head (or "-"), a cut mark and the address.
  std::string shown;
  shown.reserve(17 + observability::client_text_head(user_).size() + address_.size());
  shown.append("user=");
  if (user_.empty()) {
    shown.push_back('-');
  } else {
    observability::append_bounded_client_text(shown, user_);
  }
  shown.append(" ip=").append(address_);
  return shown;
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
