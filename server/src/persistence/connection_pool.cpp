#include "persistence/connection_pool.h"

#include <utility>

namespace brellix::persistence {

// Lock: `mutex` guards `idle` and `generation`.
struct PooledConnection::State {
  MainDatabase database;
  std::size_t max_idle = 0;
  std::mutex mutex;
  std::vector<Connection> idle;
  std::uint64_t generation = 0;  // raised by clear(): older leases close
};

PooledConnection::~PooledConnection() {
  if (!pool_ || !connection_.is_open() || discarded_) return;
  if (connection_.in_transaction()) {
    roll_back_if_open(connection_);
    if (connection_.in_transaction()) return;  // closes with the lease
  }
  std::lock_guard lock(pool_->mutex);
  if (pool_->generation == generation_ && pool_->idle.size() < pool_->max_idle) {
    pool_->idle.push_back(std::move(connection_));
  }
}

MainConnectionPool::MainConnectionPool(MainDatabase database, std::size_t max_idle)
    : state_(std::make_shared<PooledConnection::State>()) {
  state_->database = std::move(database);
  state_->max_idle = max_idle;
}

PersistenceResult<PooledConnection> MainConnectionPool::acquire() const {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state_->mutex);
    generation = state_->generation;
    if (!state_->idle.empty()) {
      Connection connection = std::move(state_->idle.back());
      state_->idle.pop_back();
      return PooledConnection(state_, std::move(connection), generation);
    }
  }
  auto opened = open_main_database(state_->database);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return PooledConnection(state_, std::move(*opened), generation);
}

std::size_t MainConnectionPool::idle_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle.size();
}

void MainConnectionPool::clear() const {
  std::vector<Connection> closing;
  std::lock_guard lock(state_->mutex);
  closing.swap(state_->idle);
  ++state_->generation;
}

const MainDatabase& MainConnectionPool::database() const { return state_->database; }

}  // namespace brellix::persistence
