#include "registry/unregistered_notice.h"

#include <nlohmann/json.hpp>

#include "encoding/cp932.h"
#include "protocol/frame.h"
#include "protocol/text_payload.h"
#include "registry/fanout.h"
#include "texts/composite_renderers.h"
#include "texts/protocol_text.h"

namespace brellix::registry {

std::optional<RenderedNotice> render_unregistered_login_notice(settings::ProtocolLocale locale,
                                                                std::uint64_t max_payload,
                                                                const UnregisteredLoginNotice& notice) {
  std::string_view reason = texts::lookup_protocol_text(texts::Key::UNREGISTERED_AUTH_REJECTION, locale);
  std::optional<std::string_view> version;
  if (notice.client_version) version = *notice.client_version;
  std::string text =
      texts::render_unregistered_login_wallop(locale, notice.origin_server, notice.username,
                                              notice.client_address.text(), notice.client_software, version, reason);
  auto encoded = protocol::encode_text(text, protocol::Encoding::Cp932);
  if (!encoded) return std::nullopt;
  auto frame = protocol::error_frame(encoded->view(), max_payload);
  if (!frame) return std::nullopt;
  return RenderedNotice{std::move(*frame), encoded->to_string()};
}

void UnregisteredNoticeService::send_unregistered_login_notice(
    const UnregisteredLoginNotice& notice, std::optional<observability::OperationQueueResult> recorded) {
  auto rendered = render_unregistered_login_notice(locale_, max_payload_, notice);
  if (!rendered) return;
  auto recipients = registry_->collect_wallop_recipients();
  if (!recipients) {
    if (statistics_) statistics_->count_snapshot_failure();
  } else {
    auto counts = broadcast_frames_to_terminals(*recipients, {rendered->frame});
    if (statistics_) {
      const bool degraded = recorded && *recorded != observability::OperationQueueResult::Queued;
      statistics_->add_delivery(
          {counts.attempted, counts.enqueued, counts.stale, counts.full, counts.closed, degraded});
    }
  }
}

std::optional<UnregisteredLoginAudit> build_unregistered_login_audit(const LoginObservation& observation) {
  auto since_epoch = observation.observed_at.time_since_epoch();
  if (since_epoch.count() < 0) return std::nullopt;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();

  nlohmann::json details = nlohmann::json::object();
  details["requestId"] = observation.request_id;
  details["originServer"] = observation.origin_server;
  details["username"] = observation.username;
  details["sourceIp"] = observation.source_ip.text();
  details["clientName"] = observation.client_name;
  details["clientVersion"] = observation.client_version ? nlohmann::json(*observation.client_version) : nullptr;
  details["reasonKey"] = "unregistered_login_not_allowed";
  details["localizedReason"] = observation.localized_reason;
  std::string details_text;
  try {
    details_text = details.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return std::nullopt;
  }

  UnregisteredLoginAudit audit;
  audit.record.occurred_at_ms = ms;
  audit.record.actor = "anonymous";
  audit.record.action = observability::AuditAction::AuthenticationLoginUnregisteredRejected;
  audit.record.target = observation.username;
  audit.record.outcome = observability::AuditOutcome::Rejected;
  audit.record.details_json = observability::redact_audit_details(details_text);

  audit.event.name = "login.unregistered_rejected";
  audit.event.category = observability::OperationCategory::Login;
  audit.event.with("requestId", observation.request_id)
      .with("originServer", observation.origin_server)
      .with("username", observation.username)
      .with("sourceIp", observation.source_ip.text())
      .with("clientName", observation.client_name)
      .with("clientVersion", observation.client_version ? observability::OperationValue(*observation.client_version)
                                                        : observability::OperationValue(nullptr))
      .with("reasonKey", std::string("unregistered_login_not_allowed"))
      .with("localizedReason", observation.localized_reason);
  return audit;
}

}  // namespace brellix::registry
