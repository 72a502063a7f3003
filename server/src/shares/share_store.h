// The share store: the per-run database `shares.sqlite` that holds the
// shared-file lists of the users online now. Opening validates the folder and
// the file, creates or checks the fingerprinted schema and leaves no
// connection open; afterwards the store lends pooled reader connections to
// queries and opens the one writer connection for the writer task.
//
// The store has two one-way flags: unhealthy (the first storage failure
// anywhere, kept with its class for the rest of the run; lending then fails)
// and closed (set by close_share_store; opening then fails).
//
// A ShareStore is a cheap handle; copies share one state and may be used on
// any thread. Locks: `health` (read-write), `pool` and `access` (mutexes;
// where both are held, `pool` is taken first).
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "protocol/share_schema.h"
#include "shares/share_connection.h"
#include "shares/share_error.h"

namespace brellix::shares {

class ShareNameCounts;
class ShareNameMirror;
struct MutationPublication;

namespace detail {
struct ShareStoreState {
  std::string database_path;
  const protocol::ShareSchemaCatalogue* catalogue = nullptr;

  std::shared_mutex health_mutex;
  std::optional<ShareStorageClass> health;  // first failure wins, never cleared

  std::shared_ptr<ShareAccess> access = std::make_shared<ShareAccess>();
  // Handed to every connection; set when the store opens.
  std::shared_ptr<ShareNameCounts> name_counts;
  // Followed by the writer; set when the store opens.
  std::shared_ptr<ShareNameMirror> mirror;
  // The writer's publication word (the share epoch); set when the store
  // opens, so that readers of the store see the writer's rounds.
  std::shared_ptr<MutationPublication> mutation_publication;

  std::mutex pool_mutex;
  std::vector<std::unique_ptr<ShareConnection>> idle;  // a stack: last returned, first reused
};
}  // namespace detail

class ShareStore {
 public:
  explicit ShareStore(std::shared_ptr<detail::ShareStoreState> state) : state_(std::move(state)) {}

  const std::string& database_path() const { return state_->database_path; }
  const protocol::ShareSchemaCatalogue& catalogue() const { return *state_->catalogue; }
  // The recorded class of the first storage failure; nothing while healthy.
  std::optional<ShareStorageClass> health() const;
  detail::ShareStoreState& state() const { return *state_; }
  std::shared_ptr<detail::ShareStoreState> handle() const { return state_; }

 private:
  std::shared_ptr<detail::ShareStoreState> state_;
};

// A reader connection lent to one query; giving it back (destruction) pools
// it again, or closes it once the store is closed.
class ShareReader {
 public:
  ShareReader(std::unique_ptr<ShareConnection> connection, std::shared_ptr<detail::ShareStoreState> state)
      : connection_(std::move(connection)), state_(std::move(state)) {}
  ShareReader(ShareReader&&) noexcept = default;
  ShareReader& operator=(ShareReader&&) = delete;
  ~ShareReader();

  ShareConnection& connection() { return *connection_; }
  ShareConnection* operator->() { return connection_.get(); }

 private:
  std::unique_ptr<ShareConnection> connection_;
  std::shared_ptr<detail::ShareStoreState> state_;
};

// Validates the path (last component exactly "shares.sqlite", a parent that
// is a real folder, not a link), creates a new database with create-new
// semantics or validates an existing one, runs the quick check, and closes
// every connection it opened.
std::expected<ShareStore, ShareStoreError> open_share_store(const std::string& database_path,
                                                            const protocol::ShareSchemaCatalogue& catalogue);

std::expected<ShareReader, ShareStoreError> open_share_reader(const ShareStore& store);
std::expected<std::unique_ptr<ShareConnection>, ShareStoreError> open_share_writer(const ShareStore& store);

// Gives back what an open connection holds of the store's pages: its cache,
// and the pages of the file its map has read in (the map is made again, as
// needed, by the next transaction). Only on the connection's own thread,
// with no statement of it under way; false when SQLite refused a step.
bool release_share_pages(ShareConnection& connection);

// Refuses new connections, closes the idle readers and blocks until every
// connection (lent readers, the writer) is closed.
void close_share_store(const ShareStore& store);

// Records the class unless one is already recorded.
void mark_share_storage_unhealthy(const ShareStore& store, ShareStorageClass storage_class);
void mark_share_storage_unhealthy(detail::ShareStoreState& state, ShareStorageClass storage_class);

// A Storage error for `step`, its class recorded in the store's health first.
ShareStoreError record_storage_failure(const ShareStore& store, std::string_view step,
                                       ShareStorageClass storage_class);
ShareStoreError record_storage_failure(const ShareStore& store, std::string_view step,
                                       const persistence::SqliteError& error, ShareStorageClass step_default);

// The pieces of opening, for tests and the writer: schema creation and
// validation, the quick check.
std::expected<void, ShareStoreError> create_share_schema(ShareConnection& connection,
                                                         const protocol::ShareSchemaCatalogue& catalogue);
std::expected<void, ShareStoreError> validate_share_schema(ShareConnection& connection,
                                                           const protocol::ShareSchemaCatalogue& catalogue);
std::expected<void, ShareStoreError> run_share_quick_check(ShareConnection& connection);

}  // namespace brellix::shares
