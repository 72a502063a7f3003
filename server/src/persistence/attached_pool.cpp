#include "persistence/attached_pool.h"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace brellix::persistence {
namespace {

// Lock: `mutex` guards `pools`; a pool's own lock is never taken under it.
struct Attachments {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<MainConnectionPool>> pools;
};

Attachments& attachments() {
  static Attachments table;
  return table;
}

// The table key of the database's path. A pure function of the path text,
// remembered per thread for the last path asked: the serving threads lease
// for the same path at every login and search, and normalising it allocates
// for each of its parts. The reference stays valid until the thread's next call.
const std::string& key_of(const MainDatabase& database) {
  thread_local std::string last_path;
  thread_local std::string last_key;
  thread_local bool known = false;
  if (!known || database.path.native() != last_path) {
    last_key = normalize_database_path(database.path).lexically_normal().native();
    last_path = database.path.native();
    known = true;
  }
  return last_key;
}

void detach(const std::string& key, const std::shared_ptr<MainConnectionPool>& pool) {
  if (!pool) return;
  {
    auto& table = attachments();
    std::lock_guard lock(table.mutex);
    auto it = table.pools.find(key);
    if (it != table.pools.end() && it->second == pool) table.pools.erase(it);
  }
  pool->clear();
}

}  // namespace

AttachedPool::AttachedPool(AttachedPool&& other) noexcept
    : key_(std::move(other.key_)), pool_(std::exchange(other.pool_, nullptr)) {}

AttachedPool::~AttachedPool() { detach(key_, pool_); }

AttachedPool attach_connection_pool(const MainDatabase& database, std::size_t max_idle) {
  AttachedPool attached;
  attached.key_ = key_of(database);
  attached.pool_ = std::make_shared<MainConnectionPool>(database, max_idle);
  std::shared_ptr<MainConnectionPool> replaced;
  {
    auto& table = attachments();
    std::lock_guard lock(table.mutex);
    auto& slot = table.pools[attached.key_];
    replaced = std::exchange(slot, attached.pool_);
  }
  if (replaced) replaced->clear();
  return attached;
}

std::shared_ptr<MainConnectionPool> attached_connection_pool(const MainDatabase& database) {
  const std::string& key = key_of(database);
  auto& table = attachments();
  std::lock_guard lock(table.mutex);
  auto it = table.pools.find(key);
  return it == table.pools.end() ? nullptr : it->second;
}

PersistenceResult<PooledConnection> lease_main_connection(const MainDatabase& database) {
  if (auto pool = attached_connection_pool(database)) return pool->acquire();
  // A pool that keeps nothing: the lease closes its connection when it ends.
  return MainConnectionPool(database, 0).acquire();
}

}  // namespace brellix::persistence
