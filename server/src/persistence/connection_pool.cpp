#include "persistence/connection_pool.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <iterator>
#include <utility>

namespace brellix::persistence {

// Lock: `mutex` guards `idle` and `generation`.
CachedStatement::CachedStatement(std::string_view sql) : sql_(sql) {
  static std::atomic<std::size_t> next{0};
  slot_ = next.fetch_add(1, std::memory_order_relaxed);
}

SqliteResult<Statement*> PooledConnection::cached(const CachedStatement& key) {
  auto& slots = entry_.slots;
  if (key.slot() >= slots.size()) slots.resize(key.slot() + 1);
  std::unique_ptr<Statement>& statement = slots[key.slot()];
  if (!statement) {
    auto prepared = entry_.connection.prepare(key.sql());
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    statement = std::make_unique<Statement>(std::move(*prepared));
  } else {
    statement->reset();
  }
  return statement.get();
}

PooledConnection::~PooledConnection() {
  if (!pool_ || !entry_.connection.is_open() || discarded_) return;
  // A statement left in the middle of its rows would hold its read snapshot;
  // the others hold none, and each is reset again when it is next handed out.
  for (auto& statement : entry_.slots) {
    if (statement && statement->busy()) statement->reset();
  }
  if (entry_.connection.in_transaction()) {
    roll_back_if_open(entry_.connection);
    if (entry_.connection.in_transaction()) return;  // closes with the lease
  }
  std::lock_guard lock(pool_->mutex);
  if (pool_->generation == generation_ && pool_->idle.size() < pool_->max_idle) {
    pool_->idle.push_back(std::move(entry_));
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
      PooledEntry entry = std::move(state_->idle.back());
      state_->idle.pop_back();
      return PooledConnection(state_, std::move(entry), generation);
    }
  }
  auto opened = open_main_database(state_->database);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return PooledConnection(state_, PooledEntry{std::move(*opened), {}}, generation);
}

PersistenceResult<void> MainConnectionPool::open_ahead(std::size_t count) const {
  for (;;) {
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->idle.size() >= std::min(count, state_->max_idle)) return {};
      generation = state_->generation;
    }
    auto opened = open_main_database(state_->database);
    if (!opened) return std::unexpected(std::move(opened.error()));
    std::lock_guard lock(state_->mutex);
    // Cleared meanwhile: the file may have been replaced under it.
    if (state_->generation != generation) return {};
    state_->idle.push_back(PooledEntry{std::move(*opened), {}});
  }
}

void MainConnectionPool::clear() const {
  std::vector<PooledEntry> closing;
  std::lock_guard lock(state_->mutex);
  closing.swap(state_->idle);
  ++state_->generation;
}

void MainConnectionPool::close_idle_beyond(std::size_t keep) const {
  std::vector<PooledEntry> closing;
  std::lock_guard lock(state_->mutex);
  auto& idle = state_->idle;
  if (idle.size() <= keep) return;
  // Newest last, and handed out from the back: the front ones waited longest.
  const auto beyond = idle.begin() + static_cast<std::ptrdiff_t>(idle.size() - keep);
  closing.assign(std::make_move_iterator(idle.begin()), std::make_move_iterator(beyond));
  idle.erase(idle.begin(), beyond);
}

const MainDatabase& MainConnectionPool::database() const { return state_->database; }

}  // namespace brellix::persistence
