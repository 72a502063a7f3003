// The cached statements of a leased hot-path connection (the lease itself
// and the attached pools are persistence/attached_pool.h).
// Safe on any thread for distinct leases.
#pragma once

#include <string_view>

#include "persistence/accounts/statement_helpers.h"
#include "persistence/attached_pool.h"
#include "persistence/connection_pool.h"

namespace brellix::persistence {

namespace detail {

// The lease's cached statement for `sql` (its text, or a CachedStatement),
// reset, with the arguments bound to ?1, ?2, ... A caller inside a
// transaction resets it once it has read what it needs, so that it holds no
// read while the transaction ends.
template <typename Sql, typename... Args>
PersistenceResult<Statement*> cached_bound(PooledConnection& lease, const Sql& sql, const Args&... args) {
  auto statement = lease.cached(sql);
  if (!statement) return std::unexpected(PersistenceError::from(std::move(statement.error())));
  int index = 0;
  SqliteResult<void> bound;
  ((bound ? (bound = bind_value(**statement, ++index, args)) : bound), ...);
  if (!bound) return std::unexpected(PersistenceError::from(std::move(bound.error())));
  return *statement;
}

// Resets a lease's cached statement when the reading scope ends, so that the
// connection goes back to the pool holding no read.
struct ResetAtEnd {
  Statement* statement;
  ~ResetAtEnd() { statement->reset(); }
};

// Runs the lease's cached statement to its end; the rows it changed.
template <typename... Args>
PersistenceResult<std::int64_t> run_cached(PooledConnection& lease, const CachedStatement& sql, const Args&... args) {
  auto statement = cached_bound(lease, sql, args...);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto changed = lift((*statement)->run());
  (*statement)->reset();
  return changed;
}

}  // namespace detail
}  // namespace brellix::persistence
