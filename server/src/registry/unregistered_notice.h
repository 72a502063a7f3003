// What happens beside the refusal of an unregistered login on a server that
// admits registered users only: operators who have not hidden wallops get
// one server notice naming the user, the address, the client and the
// reason (counted in the wallop dispatch statistics), and the refusal is described as an audit record and an
// operation event.
// Shared service, safe on any thread; the registry lock is held only while
// the recipients are collected, and pushes never wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "observability/activity.h"
#include "observability/audit.h"
#include "observability/operation_event.h"
#include "observability/operation_log.h"
#include "protocol/shared_bytes.h"
#include "registry/peer_address.h"
#include "registry/session_registry.h"
#include "settings/settings_enums.h"
#include "settings/store/live_protocol_locale.h"

namespace brellix::registry {

struct UnregisteredLoginNotice {
  std::string username;
  std::string client_software;
  std::string origin_server;
  std::optional<std::string> client_version;
  PeerAddress client_address;
};

struct RenderedNotice {
  protocol::SharedBytes frame;  // type 404
  std::string text;             // the CP932 bytes of the notice
};

// Nothing when the text cannot be encoded in CP932 or the frame would
// exceed the maximum payload.
std::optional<RenderedNotice> render_unregistered_login_notice(settings::ProtocolLocale locale,
                                                                std::uint64_t max_payload,
                                                                const UnregisteredLoginNotice& notice);

class UnregisteredNoticeService {
 public:
  UnregisteredNoticeService(std::shared_ptr<observability::WallopDispatchCounters> statistics,
                            std::shared_ptr<SessionRegistry> registry, settings::LiveProtocolLocale locale,
                            std::uint64_t max_payload)
      : statistics_(std::move(statistics)), registry_(std::move(registry)), locale_(locale), max_payload_(max_payload) {}

  // Renders, delivers to the wallop recipients, counts. Never fails.
  // `recorded`: how the operation log took the refusal's event, when it was
  // recorded; a dispatch whose event the log did not queue counts as
  // degraded.
  void send_unregistered_login_notice(const UnregisteredLoginNotice& notice,
                                      std::optional<observability::OperationQueueResult> recorded = std::nullopt);

 private:
  std::shared_ptr<observability::WallopDispatchCounters> statistics_;
  std::shared_ptr<SessionRegistry> registry_;
  settings::LiveProtocolLocale locale_;
  std::uint64_t max_payload_;
};

// The refused login as the operator's records describe it.
struct LoginObservation {
  std::string origin_server;
  std::string username;
  std::string client_name;
  std::optional<std::string> client_version;
  std::string localized_reason;
  PeerAddress source_ip;
  std::string request_id;
  std::chrono::system_clock::time_point observed_at;
};

struct UnregisteredLoginAudit {
  observability::AuditRecord record;
  observability::OperationEvent event;
};

// Nothing when the observation time is not expressible in milliseconds since 1970.
std::optional<UnregisteredLoginAudit> build_unregistered_login_audit(const LoginObservation& observation);

}  // namespace brellix::registry
