// The verified connections of the serving hot paths (searches, logins, point
// charges, settings loads): the running service attaches one connection pool
// to the path of its main database, and every lease for that path comes from
// it, so that a hot path neither opens a connection nor parses the schema
// again. Without
// an attached pool (tools, most tests) a lease opens a connection of its own
// that closes when the lease ends.
// Safe on any thread. Lock: the attachment table's own mutex, taken alone
// and never while a pool's lock is held.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "persistence/connection_pool.h"

namespace brellix::persistence {

// Keeps a pool attached to a path; detaches it when dropped. Move-only.
class AttachedPool {
 public:
  AttachedPool() = default;
  AttachedPool(AttachedPool&& other) noexcept;
  AttachedPool(const AttachedPool&) = delete;
  AttachedPool& operator=(const AttachedPool&) = delete;
  ~AttachedPool();

  const std::shared_ptr<MainConnectionPool>& pool() const { return pool_; }

 private:
  friend AttachedPool attach_connection_pool(const MainDatabase& database, std::size_t max_idle);
  std::string key_;
  std::shared_ptr<MainConnectionPool> pool_;
};

// Attaches a new pool of at most `max_idle` idle connections to the
// database's path, replacing (and clearing) one attached before. Whatever
// replaces the file under a running pool must clear it, so that no later
// lease reads the old file: the server attaches its pool only after a
// pending restore has been swapped in.
AttachedPool attach_connection_pool(const MainDatabase& database, std::size_t max_idle);

// The pool attached to the database's path, or empty.
std::shared_ptr<MainConnectionPool> attached_connection_pool(const MainDatabase& database);

// A connection of the attached pool, or one of its own. Blocking.
PersistenceResult<PooledConnection> lease_main_connection(const MainDatabase& database);

}  // namespace brellix::persistence
