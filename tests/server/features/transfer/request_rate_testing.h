// The tests' reader of a transfer-request limiter's table: the entries it
// holds now.
#pragma once

#include <cstddef>
#include <mutex>

#include "features/transfer/request_rate.h"

namespace brellix::features {

struct TransferRequestLimiterTesting {
  static std::size_t tracked_users(TransferRequestLimiter& limiter) {
    std::lock_guard lock(limiter.users_mutex_);
    return limiter.users_.entries.size();
  }
};

}  // namespace brellix::features
