// The tests' reader of a duplicate-notice gate: the notices it has held
// back since start.
#pragma once

#include <cstdint>
#include <mutex>

#include "registry/duplicate_notice_gate.h"

namespace brellix::registry {

struct DuplicateNoticeGateTesting {
  static std::uint64_t held(const DuplicateNoticeGate& gate) {
    std::lock_guard lock(gate.mutex_);
    return gate.held_;
  }
};

}  // namespace brellix::registry
