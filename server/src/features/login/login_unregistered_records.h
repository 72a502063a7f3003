// The records of a login refused because the server admits registered users
// only: the operators' wallop (with its relay and dispatch counts) and the
// audit record with its operation event. The bootstrap makes one and sets
// it as `LoginServices::unregistered_records`.
// Shared by every login task; safe on any thread.
#pragma once

#include <memory>

#include "features/login/login_greeting.h"
#include "features/login/login_services.h"
#include "registry/unregistered_notice.h"

namespace brellix::features {

// Without a notice service no wallop is sent; the hub's absent audit writer
// or pool count as a closed audit queue (the operation event says so).
std::shared_ptr<UnregisteredLoginRecords> make_unregistered_login_records(
    std::shared_ptr<registry::UnregisteredNoticeService> notices, features::LoginObservationHub hub);

}  // namespace brellix::features
