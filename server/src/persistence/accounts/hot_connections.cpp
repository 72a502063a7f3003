#include "persistence/accounts/hot_connections.h"

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "persistence/accounts/pool_memos.h"

namespace brellix::persistence {
namespace {

// The memos of one attachment. Lock: `mutex` guards `memos`.
struct MemoTable {
  std::mutex mutex;
  std::unordered_map<const PoolMemoKey*, PoolMemo> memos;  // `table` unset in these
};

// What is attached to one path: the pool and the memos kept with it.
struct Attached {
  std::shared_ptr<MainConnectionPool> pool;
  std::shared_ptr<MemoTable> memos;
};

// Lock: `mutex` guards `pools`; a pool's own lock is never taken under it.
// `version` is raised under it by every change of `pools`.
struct Attachments {
  std::mutex mutex;
  std::unordered_map<std::string, Attached> pools;
  std::atomic<std::uint64_t> version{1};
};

// A thread's last lookup: the path as its handle spelled it, the version of
// the table then, and what was attached. Leases look up the same path many
// times a second; this spares them the table's lock while nothing changes.
struct LastLookup {
  std::string path;
  std::uint64_t version = 0;
  Attached attached;
};
thread_local LastLookup last_lookup;

Attachments& attachments() {
  static Attachments table;
  return table;
}

std::string key_of(const MainDatabase& database) { return normalize_database_path(database.path).lexically_normal().native(); }

void detach(const std::string& key, const std::shared_ptr<MainConnectionPool>& pool) {
  if (!pool) return;
  {
    auto& table = attachments();
    std::lock_guard lock(table.mutex);
    auto it = table.pools.find(key);
    if (it != table.pools.end() && it->second.pool == pool) {
      table.pools.erase(it);
      table.version.fetch_add(1, std::memory_order_release);
    }
  }
  pool->clear();
}

const Attached& attached_to(const MainDatabase& database) {
  auto& table = attachments();
  const std::uint64_t version = table.version.load(std::memory_order_acquire);
  LastLookup& last = last_lookup;
  if (last.version == version && last.path == database.path.native()) return last.attached;
  const std::string key = key_of(database);
  std::lock_guard lock(table.mutex);
  auto it = table.pools.find(key);
  last.path = database.path.native();
  last.version = table.version.load(std::memory_order_relaxed);
  last.attached = it == table.pools.end() ? Attached{} : it->second;
  return last.attached;
}

}  // namespace

AttachedPool::AttachedPool(AttachedPool&& other) noexcept
    : key_(std::move(other.key_)), pool_(std::exchange(other.pool_, nullptr)) {}

AttachedPool& AttachedPool::operator=(AttachedPool&& other) noexcept {
  if (this != &other) {
    detach(key_, pool_);
    key_ = std::move(other.key_);
    pool_ = std::exchange(other.pool_, nullptr);
  }
  return *this;
}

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
    // A new attachment starts without memos: they may describe the old file.
    replaced = std::exchange(slot, Attached{attached.pool_, std::make_shared<MemoTable>()}).pool;
    table.version.fetch_add(1, std::memory_order_release);
  }
  if (replaced) replaced->clear();
  return attached;
}

std::shared_ptr<MainConnectionPool> attached_connection_pool(const MainDatabase& database) {
  return attached_to(database).pool;
}

PersistenceResult<PooledConnection> lease_main_connection(const MainDatabase& database) {
  if (const auto& pool = attached_to(database).pool) return pool->acquire();
  // A pool that keeps nothing: the lease closes its connection when it ends.
  return MainConnectionPool(database, 0).acquire();
}

PoolMemo attached_memo(const MainDatabase& database, const PoolMemoKey& key) {
  const auto memos = attached_to(database).memos;
  if (!memos) return {};
  std::lock_guard lock(memos->mutex);
  PoolMemo read = memos->memos[&key];
  read.table = memos;
  return read;
}

void keep_attached_memo(const PoolMemo& read, const PoolMemoKey& key, std::shared_ptr<const void> value) {
  auto* memos = static_cast<MemoTable*>(read.table.get());
  if (!memos) return;
  std::lock_guard lock(memos->mutex);
  PoolMemo& memo = memos->memos[&key];
  if (memo.version == read.version) memo.value = std::move(value);
}

void outdate_attached_memo(const MainDatabase& database, const PoolMemoKey& key) {
  const auto memos = attached_to(database).memos;
  if (!memos) return;
  std::lock_guard lock(memos->mutex);
  PoolMemo& memo = memos->memos[&key];
  memo.value.reset();
  ++memo.version;
}

void change_attached_memo(const MainDatabase& database, const PoolMemoKey& key,
                          const std::function<void(const void* value)>& change) {
  const auto memos = attached_to(database).memos;
  if (!memos) return;
  std::lock_guard lock(memos->mutex);
  PoolMemo& memo = memos->memos[&key];
  if (memo.value) {
    change(memo.value.get());
  } else {
    ++memo.version;
  }
}

}  // namespace brellix::persistence
