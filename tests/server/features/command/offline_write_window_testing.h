// The tests' reader of an offline-write window's table: the senders it
// tracks now.
#pragma once

#include <cstddef>
#include <mutex>

#include "features/command/offline_write_window.h"

namespace brellix::features {

struct OfflineWriteWindowTesting {
  static std::size_t tracked(const OfflineWriteWindow& window) {
    std::lock_guard lock(window.mutex_);
    return window.order_.size();
  }
};

}  // namespace brellix::features
