// What the management routes' handlers share: the bare answer, the optional
// text of a read document, and the audit event of an attempt.
// Pure helpers; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "admin/documents/reader.h"
#include "admin/http/message.h"
#include "admin/management/management_routes.h"
#include "observability/audit.h"

namespace brellix::admin::management {

// A response with the status alone and an empty body.
http::Response bare_response(unsigned status);

// The text at `index`, or none for an absent or null field.
std::optional<std::string> optional_text(const documents::ReadDocument& document, std::size_t index);

// Records the audit event when the state has a recorder.
void record_audit(const ManagementState& state, std::string_view actor, observability::AuditAction action,
                  std::string_view target, observability::AuditOutcome outcome,
                  observability::AuditState on_off = observability::AuditState::None);

}  // namespace brellix::admin::management
