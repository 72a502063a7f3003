#include "bootstrap/login_audit.h"

#include <string>

#include "observability/event_line.h"

namespace brellix::bootstrap {

namespace {

class OperationLogLoginAudit final : public registry::LoginAuditSink {
 public:
  explicit OperationLogLoginAudit(observability::OperationRecorder recorder) : recorder_(std::move(recorder)) {}

  void record_audit_recorded_event(std::string_view actor, std::string_view action, std::string_view target,
                                   std::string_view outcome) override {
    observability::OperationEvent event{"audit.recorded", observability::OperationCategory::Audit,
                                        std::string(actor), {}};
    event.with("action", std::string(action))
        .with("target", std::string(target))
        .with("outcome", std::string(outcome));
    if (observability::record_operation_event(recorder_, event) != observability::OperationQueueResult::Queued) {
      observability::write_event_line("BRELLIX_OPERATION_LOG_DEGRADED event=audit.recorded action={}", action);
    }
  }

 private:
  observability::OperationRecorder recorder_;
};

}  // namespace

std::shared_ptr<registry::LoginAuditSink> make_login_audit_sink(observability::OperationRecorder recorder) {
  return std::make_shared<OperationLogLoginAudit>(std::move(recorder));
}

}  // namespace brellix::bootstrap
