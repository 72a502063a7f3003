// The records of a login refused because the server admits registered users
// only: the operators' wallop (with its relay and dispatch counts) and the
// audit record with its operation event. The bootstrap makes one and builds
// the login services with it (`LoginReach::unregistered_records`).
// Shared by every login task; safe on any thread.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "features/command/command_runtime.h"
#include "features/login/login_greeting.h"
#include "registry/unregistered_notice.h"
#include "runtime/select.h"
#include "support/shared_handle.h"

namespace brellix::features {

class UnregisteredLoginRecords {
 public:
  // The hub's absent audit writer or pool count as a closed audit queue (the
  // operation event says so).
  UnregisteredLoginRecords(support::SharedHandle<registry::UnregisteredNoticeService> notices,
                           features::LoginObservationHub hub)
      : notices_(std::move(notices)), hub_(std::move(hub)) {}

  // Records the refusal, then tells the operators. `request_id` names the
  // login (its session id) in the records.
  runtime::Awaitable<void> record(features::CommandRuntime runtime, registry::UnregisteredLoginNotice notice,
                                  std::string request_id);

 private:
  support::SharedHandle<registry::UnregisteredNoticeService> notices_;
  features::LoginObservationHub hub_;
};

}  // namespace brellix::features
