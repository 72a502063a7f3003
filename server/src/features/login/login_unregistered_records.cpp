#include "features/login/login_unregistered_records.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace brellix::features {

runtime::Awaitable<void> UnregisteredLoginRecords::record(features::CommandRuntime runtime,
                                                          registry::UnregisteredLoginNotice notice,
                                                          std::string request_id) {
  // The refusal is recorded first; the operators' notice follows with the
  // operation log's answer. Without an operation log nothing is recorded.
  std::optional<observability::OperationQueueResult> recorded;
  if (hub_.operation_log) {
    registry::LoginObservation observation;
    observation.origin_server = notice.origin_server;
    observation.username = notice.username;
    observation.client_name = notice.client_software;
    observation.client_version = notice.client_version;
    observation.localized_reason = features::unregistered_login_reason(runtime);
    observation.source_ip = notice.client_address;
    observation.request_id = std::move(request_id);
    observation.observed_at = std::chrono::system_clock::now();
    auto recording = features::record_unregistered_login_observation(std::move(observation), hub_);
    recorded = co_await std::move(recording);
  }
  notices_->send_unregistered_login_notice(notice, recorded);
}

}  // namespace brellix::features
