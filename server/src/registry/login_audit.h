// The login check's audit records (a consumed password reissue, a reissue
// mailed by an operator, ...) as "audit.recorded" events of the operation
// log. Given to the login authentication when it is created; a record is
// queued on the log without waiting. Safe on any thread.
#pragma once

#include <memory>
#include <string_view>

namespace brellix::observability {
class OperationLog;
}

namespace brellix::registry {

class LoginAuditSink {
 public:
  explicit LoginAuditSink(std::shared_ptr<observability::OperationLog> log);

  // A refused event writes "BRELLIX_OPERATION_LOG_DEGRADED
  // event=audit.recorded action=<action>" and never fails the login.
  void record_audit_recorded_event(std::string_view actor, std::string_view action, std::string_view target,
                                   std::string_view outcome) const;

 private:
  std::shared_ptr<observability::OperationLog> log_;
};

}  // namespace brellix::registry
