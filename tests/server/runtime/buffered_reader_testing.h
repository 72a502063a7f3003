// The tests' reader of a buffered reader's buffers: whether it holds the
// chunk-sized block, and whether it holds any read buffer at all. Safe on
// any thread.
#pragma once

#include <mutex>

#include "runtime/buffered_reader.h"
#include "runtime/buffered_reader_state.h"

namespace brellix::runtime {

struct BufferedReaderTesting {
  // A burst is being read.
  static bool holds_block(const BufferedReader& reader) {
    std::lock_guard lock(reader.state_->mutex);
    return reader.state_->buffer != nullptr && reader.state_->is_block;
  }
  // None while a readiness wait is quiet.
  static bool holds_buffer(const BufferedReader& reader) {
    std::lock_guard lock(reader.state_->mutex);
    return reader.state_->buffer != nullptr;
  }
};

}  // namespace brellix::runtime
