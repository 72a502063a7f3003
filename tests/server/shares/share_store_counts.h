// The tests' readers of a share store's connections, through its state:
// the idle pooled readers, and the connections open now (idle, lent and
// the writer).
#pragma once

#include <cstddef>
#include <mutex>

#include "shares/share_connection.h"
#include "shares/share_store.h"

namespace brellix::shares::test {

inline std::size_t idle_readers(const ShareStore& store) {
  std::lock_guard lock(store.state().pool_mutex);
  return store.state().idle.size();
}

inline std::size_t open_connections(const ShareStore& store) {
  std::lock_guard lock(store.state().access->mutex);
  return store.state().access->open;
}

}  // namespace brellix::shares::test
