#include "observability/recorders.h"

#include "observability/event_line.h"
#include "protocol/user_mode.h"

namespace brellix::observability {

void record_audit_recorded_event(const OperationRecorder& recorder, std::string_view actor, AuditAction action,
                                 std::string_view target, AuditOutcome outcome, AuditState state) {
  if (!recorder) return;
  OperationEvent event{"audit.recorded", OperationCategory::Audit, std::string(actor), {}};
  event.with("action", std::string(audit_action_text(action)))
      .with("target", std::string(target))
      .with("outcome", std::string(audit_outcome_text(outcome)));
  if (state != AuditState::None) event.with("state", std::string(state == AuditState::On ? "on" : "off"));
  if (recorder->record(event) != OperationQueueResult::Queued) {
    write_event_line("BRELLIX_OPERATION_LOG_DEGRADED event=audit.recorded action={}", audit_action_text(action));
  }
}

std::string_view guild_link_event_name(GuildLinkEventKind kind) {
  switch (kind) {
    case GuildLinkEventKind::Dialing:
      return "guild.dialing";
    case GuildLinkEventKind::Connected:
      return "guild.connected";
    case GuildLinkEventKind::Refused:
      return "guild.refused";
    case GuildLinkEventKind::Disconnected:
      return "guild.disconnected";
    case GuildLinkEventKind::Failed:
      return "guild.failed";
  }
  return "guild.failed";
}

void record_guild_link_event(const OperationRecorder& recorder, bool recording_enabled, GuildLinkEventKind kind,
                             std::string_view local_server, std::string_view peer, std::string_view direction,
                             std::vector<std::pair<std::string, OperationValue>> details) {
  if (!recorder || !recording_enabled) return;
  const std::string_view name = guild_link_event_name(kind);
  OperationEvent event{std::string(name), OperationCategory::Guild, std::nullopt, {}};
  event.with("localServer", std::string(local_server))
      .with("peer", std::string(peer))
      .with("direction", std::string(direction));
  for (auto& detail : details) event.fields.push_back(std::move(detail));
  if (recorder->record(event) != OperationQueueResult::Queued) {
    write_event_line("BRELLIX_OPERATION_LOG_DEGRADED event={}", name);
  }
}

void record_admin_action_event(const OperationRecorder& recorder, std::string_view actor, const AdminNotice& notice,
                               const std::optional<AdminActionRecord>& record) {
  if (!recorder) return;
  OperationEvent event{"admin.action", OperationCategory::Admin, std::string(actor), {}};
  event.with("notice", notice.text);
  if (notice.user_mode) {
    auto mode = protocol::user_mode_name(notice.bits);
    if (!mode) {
      write_event_line("BRELLIX_OPERATION_LOG_DEGRADED event=admin.action reason=unknown-user-mode");
      return;
    }
    event.with("mode", std::string(*mode));
  }
  if (record) event.with("display", JsonText{admin_action_json(*record)});
  if (recorder->record(event) != OperationQueueResult::Queued) {
    write_event_line("BRELLIX_OPERATION_LOG_DEGRADED event=admin.action");
  }
}

void record_local2global_event(const OperationRecorder& recorder, std::string_view event_name,
                               std::string_view username, std::string_view client_address,
                               std::optional<std::string_view> global_address) {
  if (!recorder) return;
  OperationEvent event{std::string(event_name), OperationCategory::Local2Global, std::nullopt, {}};
  event.fields.reserve(3);
  event.with("username", std::string(username)).with("clientAddress", std::string(client_address));
  if (global_address) event.with("globalAddress", std::string(*global_address));
  if (recorder->record(event) != OperationQueueResult::Queued) {
    write_event_line("BRELLIX_OPERATION_LOG_DEGRADED event={}", event_name);
  }
}

OperationQueueResult queue_operation_event(const OperationRecorder& recorder, OperationEvent event,
                                           std::optional<AuditHandOver> audit_outcome) {
  if (audit_outcome) event.with("auditWrite", std::string(audit_write_word(*audit_outcome)));
  return record_operation_event(recorder, event);
}

}  // namespace brellix::observability
