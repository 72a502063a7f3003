#include "registry/login_audit.h"

#include <string>
#include <utility>

#include "observability/event_line.h"
#include "observability/operation_log.h"

namespace brellix::registry {

LoginAuditSink::LoginAuditSink(std::shared_ptr<observability::OperationLog> log) : log_(std::move(log)) {}

void LoginAuditSink::record_audit_recorded_event(std::string_view actor, std::string_view action,
                                                 std::string_view target, std::string_view outcome) const {
  observability::OperationEvent event{"audit.recorded", observability::OperationCategory::Audit, std::string(actor),
                                      {}};
  event.with("action", std::string(action)).with("target", std::string(target)).with("outcome", std::string(outcome));
  if (observability::record_operation_event(log_, event) != observability::OperationQueueResult::Queued) {
    observability::write_event_line("BRELLIX_OPERATION_LOG_DEGRADED event=audit.recorded action={}", action);
  }
}

}  // namespace brellix::registry
