// The recorders that other subsystems call to put one operation event of a
// known kind into the operation log. Each writes its own
// "BRELLIX_OPERATION_LOG_DEGRADED ..." line when the log refuses the event
// and never fails its caller; a missing recorder records nothing.
// Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "observability/admin_action.h"
#include "observability/audit.h"
#include "observability/operation_log.h"

namespace brellix::observability {

// One audit.recorded event: actor, action, target, outcome and, unless None,
// the state "on"/"off".
void record_audit_recorded_event(const OperationRecorder& recorder, std::string_view actor, AuditAction action,
                                 std::string_view target, AuditOutcome outcome, AuditState state = AuditState::None);

enum class GuildLinkEventKind : std::uint8_t { Dialing, Connected, Refused, Disconnected, Failed };

// "guild.dialing", "guild.connected", "guild.refused", "guild.disconnected", "guild.failed".
std::string_view guild_link_event_name(GuildLinkEventKind kind);

// Does nothing while the guild service's event recording is off.
void record_guild_link_event(const OperationRecorder& recorder, bool recording_enabled, GuildLinkEventKind kind,
                             std::string_view local_server, std::string_view peer, std::string_view direction,
                             std::vector<std::pair<std::string, OperationValue>> details = {});

// How an operator notice names its audience: a plain kind, or one user-mode
// category bit whose keyword is written as `mode`.
struct AdminNotice {
  bool user_mode = false;
  std::uint64_t bits = 0;
  std::string text;
};

// One admin.action event with the notice, the mode keyword and the record
// as `display`. A user-mode notice whose bit has no keyword records nothing
// and writes "... event=admin.action reason=unknown-user-mode".
void record_admin_action_event(const OperationRecorder& recorder, std::string_view actor, const AdminNotice& notice,
                               const std::optional<AdminActionRecord>& record);

// One local2global event (name as given) about a user and addresses.
void record_local2global_event(const OperationRecorder& recorder, std::string_view event_name,
                               std::string_view username, std::string_view client_address,
                               std::optional<std::string_view> global_address);

// Queues an event that carries the audit hand-over's outcome as
// `auditWrite`; the answer is the log's.
OperationQueueResult queue_operation_event(const OperationRecorder& recorder, OperationEvent event,
                                           std::optional<AuditHandOver> audit_outcome);

}  // namespace brellix::observability
