// Values derived from the main database by a read and kept with the pool
// attached to its path, so that the hot paths (every login) need not read
// them again. A reader takes attached_memo(); without a value it reads the
// store and keeps what it read through that answer, which keeps it only
// under the version read before the store was. Every writer of what a memo
// derives from outdates it after its commit, so a value read before a write
// is never handed out after it. Without an attached pool (tools, most tests)
// nothing is kept; a pool attached anew (after a file was swapped in) starts
// without memos.
// Safe on any thread. Lock: each attachment's memo table has its own mutex,
// taken alone (a change function runs under it and takes only its value's).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "persistence/main_database.h"

namespace brellix::persistence {

// Names one kind of kept value: one static object per kind; its address is
// the key.
struct PoolMemoKey {
  const char* name;
};

// A memo as read: its value (empty when nothing is kept or a writer has
// outdated it), and what a fresh value is kept under.
struct PoolMemo {
  std::shared_ptr<const void> value;
  std::uint64_t version = 0;
  std::shared_ptr<void> table;  // the attachment's memo table; empty without an attached pool
};

PoolMemo attached_memo(const MainDatabase& database, const PoolMemoKey& key);

// Keeps `value` where `read` was read, unless a writer has outdated the memo
// since (or nothing is attached).
void keep_attached_memo(const PoolMemo& read, const PoolMemoKey& key, std::shared_ptr<const void> value);

// After a write's commit.
void outdate_attached_memo(const MainDatabase& database, const PoolMemoKey& key);

// For a memo that a writer keeps in step itself, after its commit: `change`
// runs on the kept value under the table's lock; without a kept value the
// memo is outdated instead, so that a value being read meanwhile is not kept.
void change_attached_memo(const MainDatabase& database, const PoolMemoKey& key,
                          const std::function<void(const void* value)>& change);

}  // namespace brellix::persistence
