// The tests' reader of a connection pool: how many connections wait idle.
// Safe on any thread.
#pragma once

#include <cstddef>
#include <mutex>

#include "persistence/connection_pool.h"

namespace brellix::persistence {

struct MainConnectionPoolTesting {
  static std::size_t idle_count(const MainConnectionPool& pool) {
    std::lock_guard lock(pool.state_->mutex);
    return pool.state_->idle.size();
  }
};

}  // namespace brellix::persistence
