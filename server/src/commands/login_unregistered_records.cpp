#include "commands/login_unregistered_records.h"

#include <chrono>
#include <string>
#include <utility>

// GCC 12 reads the deallocation of Asio's recycled coroutine frames as a
// mismatch with their allocation; a false report in this file's coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace brellix::commands {

namespace {

class ObservedUnregisteredLogins final : public UnregisteredLoginRecords {
 public:
  ObservedUnregisteredLogins(std::shared_ptr<registry::UnregisteredNoticeService> notices,
                             handlers::LoginObservationHub hub)
      : notices_(std::move(notices)), hub_(std::move(hub)) {}

  runtime::Awaitable<void> record(effects::CommandRuntime runtime, registry::UnregisteredLoginNotice notice,
                                  std::string request_id) override {
    if (notices_) notices_->send_unregistered_login_notice(notice);
    registry::LoginObservation observation;
    observation.origin_server = std::move(notice.origin_server);
    observation.username = std::move(notice.username);
    observation.client_name = std::move(notice.client_software);
    observation.client_version = std::move(notice.client_version);
    observation.localized_reason = handlers::unregistered_login_reason(runtime);
    observation.source_ip = notice.client_address;
    observation.request_id = std::move(request_id);
    observation.observed_at = std::chrono::system_clock::now();
    auto recorded = handlers::record_unregistered_login_observation(std::move(observation), hub_);
    (void)co_await std::move(recorded);
  }

 private:
  std::shared_ptr<registry::UnregisteredNoticeService> notices_;
  handlers::LoginObservationHub hub_;
};

}  // namespace

std::shared_ptr<UnregisteredLoginRecords> make_unregistered_login_records(
    std::shared_ptr<registry::UnregisteredNoticeService> notices, handlers::LoginObservationHub hub) {
  return std::make_shared<ObservedUnregisteredLogins>(std::move(notices), std::move(hub));
}

}  // namespace brellix::commands
