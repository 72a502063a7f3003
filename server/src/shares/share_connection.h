// One open SQLite connection of the share store with its prepared-statement
// cache, and the access record that counts the store's open connections so
// that closing the store can wait for the last one.
// A ShareConnection belongs to one thread at a time (it is opened without
// SQLite's mutex); ShareAccess is shared and safe on any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "persistence/sqlite.h"

namespace brellix::shares {

// Lock: `mutex` guards `open` and `closed`. Closing the store waits on
// `released` until `open` is 0.
struct ShareAccess {
  std::mutex mutex;
  std::condition_variable released;
  std::size_t open = 0;
  bool closed = false;

  // Counts one more connection; false (nothing counted) once closed.
  bool acquire();
  // Counts one connection less and wakes the closer at 0.
  void release();
};

class ShareConnection;
class ShareNameCounts;

// A statement taken out of a connection's cache for one use; it goes back,
// reset, when the lease ends. Leases may nest.
class StatementLease {
 public:
  StatementLease(ShareConnection& owner, std::string sql, persistence::Statement statement)
      : owner_(&owner), sql_(std::move(sql)), statement_(std::move(statement)) {}
  StatementLease(StatementLease&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)),
        sql_(std::move(other.sql_)),
        statement_(std::move(other.statement_)) {}
  StatementLease& operator=(StatementLease&&) = delete;
  ~StatementLease();

  persistence::Statement& operator*() { return statement_; }
  persistence::Statement* operator->() { return &statement_; }

 private:
  ShareConnection* owner_;
  std::string sql_;
  persistence::Statement statement_;
};

class ShareConnection {
 public:
  static constexpr std::size_t kDefaultStatementCache = 16;

  // `name_counts`: the trigram counts of the store's name index, shared by
  // all of the store's connections. `statement_cache`: how many prepared
  // statements are kept.
  ShareConnection(persistence::Connection db, std::shared_ptr<ShareAccess> access,
                  std::shared_ptr<ShareNameCounts> name_counts, std::size_t statement_cache = kDefaultStatementCache)
      : capacity_(statement_cache), db_(std::move(db)), access_(std::move(access)), name_counts_(std::move(name_counts)) {}
  ShareConnection(const ShareConnection&) = delete;
  ShareConnection& operator=(const ShareConnection&) = delete;
  // Closes the SQLite handle, then gives back its access.
  ~ShareConnection();

  persistence::Connection& db() { return db_; }

  // The cached statement for `sql`, or a newly prepared one.
  persistence::SqliteResult<StatementLease> statement(std::string_view sql);

  // The trigram counts of the store's name index.
  ShareNameCounts* name_counts() const { return name_counts_.get(); }

 private:
  friend class StatementLease;
  void give_back(std::string sql, persistence::Statement statement);

  // Most recently used first; at most `capacity_` entries. Destroyed before
  // the handle is closed.
  std::list<std::pair<std::string, persistence::Statement>> cache_;
  std::size_t capacity_ = kDefaultStatementCache;
  persistence::Connection db_;
  std::shared_ptr<ShareAccess> access_;
  std::shared_ptr<ShareNameCounts> name_counts_;
};

// Parameter values for bind_all: integers, text, blobs, optional integers
// (NULL when absent).
struct Blob {
  std::span<const std::uint8_t> bytes;
};
inline Blob blob_of(std::string_view text) {
  return Blob{{reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}};
}
template <std::size_t N>
Blob blob_of(const std::array<std::uint8_t, N>& bytes) {
  return Blob{{bytes.data(), N}};
}

persistence::SqliteResult<void> bind_value(persistence::Statement& statement, int index, std::int64_t value);
persistence::SqliteResult<void> bind_value(persistence::Statement& statement, int index, std::string_view value);
persistence::SqliteResult<void> bind_value(persistence::Statement& statement, int index, Blob value);
persistence::SqliteResult<void> bind_value(persistence::Statement& statement, int index,
                                           std::optional<std::int64_t> value);

// Binds the values to ?1, ?2, ... in order, after checking that the
// statement declares exactly that many parameters.
template <typename... Values>
persistence::SqliteResult<void> bind_all(persistence::Statement& statement, const Values&... values) {
  if (auto ok = statement.expect_parameters(static_cast<int>(sizeof...(Values))); !ok) return ok;
  persistence::SqliteResult<void> result;
  if constexpr (sizeof...(Values) > 0) {
    int index = 0;
    auto one = [&](const auto& value) {
      ++index;
      if (result) result = bind_value(statement, index, value);
    };
    (one(values), ...);
  }
  return result;
}

}  // namespace brellix::shares
