// The login check's audit records (a consumed password reissue, ...) as
// "audit.recorded" events of the operation log. Installed on the login
// authentication at start; safe on any thread.
#pragma once

#include <memory>

#include "observability/operation_log.h"
#include "registry/login_check.h"

namespace brellix::bootstrap {

// A refused event writes "BRELLIX_OPERATION_LOG_DEGRADED event=audit.recorded
// action=<action>" and never fails the login.
std::shared_ptr<registry::LoginAuditSink> make_login_audit_sink(observability::OperationRecorder recorder);

}  // namespace brellix::bootstrap
