// The tests' reader of a connection permit pool: the capacity it was
// created or last resized with.
#pragma once

#include <cstdint>
#include <mutex>

#include "listener/permit_pool.h"

namespace brellix::listener {

struct ConnectionPermitPoolTesting {
  static std::uint64_t capacity(const ConnectionPermitPool& pool) {
    std::lock_guard lock(pool.capacity_mutex_);
    return pool.capacity_;
  }
};

}  // namespace brellix::listener
