// A small pool of verified `main.sqlite` connections for the hot paths (the
// login decision), so that a login does not pay for opening a connection
// and verifying its settings each time. Connections are opened exactly as
// `open_main_database` opens them; an idle one is handed out again, and a
// lease that ends inside a transaction is rolled back (or, failing that,
// closed) before the connection goes back.
// The pool is a shared handle, safe on any thread; a leased connection
// belongs to the leasing thread until the lease ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/main_database.h"

namespace brellix::persistence {

class MainConnectionPool;

// A statement a lease keeps prepared, numbered once per process as it is
// defined, so that a lease finds its prepared copy by the number. Define each at namespace scope over a literal (the
// text is kept as a view, not copied); the numbers are dense, one slot per
// statement in each connection that prepared it. Safe on any thread.
class CachedStatement {
 public:
  explicit CachedStatement(std::string_view sql);
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;

  std::string_view sql() const { return sql_; }
  std::size_t slot() const { return slot_; }

 private:
  std::string_view sql_;
  std::size_t slot_;
};

// One open connection with the statements prepared on it so far, by slot;
// the statements go before the connection closes.
struct PooledEntry {
  Connection connection;
  // By CachedStatement::slot(); a slot not yet prepared is empty. Each
  // statement is held apart, so that growing the table leaves the statements
  // already handed out in place.
  std::vector<std::unique_ptr<Statement>> slots;
};

// One leased connection. Ending the lease resets those of its prepared
// statements still standing on a row (the only ones holding a read) and
// gives it back to the pool, unless `discard` was called (after an error
// that may have left it unusable).
class PooledConnection {
 public:
  PooledConnection(PooledConnection&& other) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) = delete;
  PooledConnection(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& operator*() { return entry_.connection; }
  Connection* operator->() { return &entry_.connection; }
  void discard() { discarded_ = true; }

  // A statement prepared once per connection and kept with it, found by its
  // slot; reset, so the caller binds and steps it afresh. Valid until the
  // lease ends.
  SqliteResult<Statement*> cached(const CachedStatement& statement);

 private:
  friend class MainConnectionPool;
  struct State;
  PooledConnection(std::shared_ptr<State> pool, PooledEntry entry, std::uint64_t generation)
      : pool_(std::move(pool)), entry_(std::move(entry)), generation_(generation) {}

  std::shared_ptr<State> pool_;
  PooledEntry entry_;
  std::uint64_t generation_ = 0;
  bool discarded_ = false;
};

// The pool's shared state: the idle connections, newest last.
struct PooledConnection::State {
  MainDatabase database;
  std::size_t max_idle = 0;
  std::mutex mutex;
  std::vector<PooledEntry> idle;
  std::uint64_t generation = 0;  // raised by clear(): older leases close
};

class MainConnectionPool {
 public:
  // At most `max_idle` connections are kept open while nobody uses them.
  MainConnectionPool(MainDatabase database, std::size_t max_idle);

  // An idle connection, or a new one opened and verified.
  PersistenceResult<PooledConnection> acquire() const;

  // Opens and verifies connections until `count` (at most the idle limit)
  // wait idle, so that the first leases of a serving thread find one ready.
  // Blocking. On an error the connections opened so far stay.
  PersistenceResult<void> open_ahead(std::size_t count) const;

  // Closes every idle connection (leased ones close when their lease ends
  // and the pool is full or cleared meanwhile).
  void clear() const;
  // Closes the idle connections beyond the `keep` used last: those a burst
  // opened, once it is over. Each holds its own copy of the schema and its
  // cache.
  void close_idle_beyond(std::size_t keep) const;
  const MainDatabase& database() const;

 private:
  friend struct MainConnectionPoolTesting;  // the tests' reader of the idle connections

  std::shared_ptr<PooledConnection::State> state_;
};

}  // namespace brellix::persistence
