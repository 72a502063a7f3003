#include "shares/share_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "shares/share_name_counts.h"
#include "shares/share_name_mirror.h"
#include "shares/share_writer.h"

namespace brellix::shares {
namespace {

namespace fs = std::filesystem;
using persistence::SqliteError;
using Class = ShareStorageClass;

constexpr std::string_view kDatabaseFileName = "shares.sqlite";
constexpr std::size_t kWriterStatementCache = 32;

std::expected<std::unique_ptr<ShareConnection>, ShareStoreError> open_share_connection(
    detail::ShareStoreState& state, bool writer, std::string_view step) {
  if (!state.access->acquire()) return std::unexpected(ShareStoreError::of(ShareStoreErrorKind::StorageClosed));
  const int flags = (writer ? persistence::kOpenReadWrite : persistence::kOpenReadOnly) | persistence::kOpenNoMutex;
  auto db = persistence::Connection::open(state.database_path, flags);
  if (db) {
    if (auto timeout = db->set_busy_timeout(5000); !timeout) db = std::unexpected(timeout.error());
  }
  if (db) {
    // Searches bind their LIKE patterns; without this every bind of such a
    // pattern throws the prepared plan away and the next step parses and
    // plans the statement again. Our patterns start with a wildcard, so the
    // planner could never use their value anyway.
    const int code = sqlite3_db_config(db->native_handle(), SQLITE_DBCONFIG_ENABLE_QPSG, 1, nullptr);
    if (code != SQLITE_OK) {
      SqliteError error;
      error.code = code;
      db = std::unexpected(std::move(error));
    }
  }
  if (!db) {
    const Class storage_class = share_storage_class(db.error(), Class::Io);
    mark_share_storage_unhealthy(state, storage_class);
    state.access->release();
    return std::unexpected(ShareStoreError::storage(step, storage_class));
  }
  return std::make_unique<ShareConnection>(std::move(*db), state.access, state.name_counts,
                                           writer ? kWriterStatementCache : ShareConnection::kDefaultStatementCache);
}

// Every connection maps the whole file: reads take its pages in place.
constexpr std::string_view kMapWholeFile = "PRAGMA mmap_size=9223372036854775807;";

std::expected<void, ShareStoreError> configure_share_pragmas(ShareConnection& connection, bool writer) {
  auto& db = connection.db();
  if (writer) {
    if (auto ok = db.execute_batch("PRAGMA journal_mode=WAL;"); !ok) {
      return std::unexpected(storage_failure("configure-journal-mode", ok.error(), Class::Io));
    }
  }
  const std::string_view batch = writer
                                     ? "PRAGMA synchronous=OFF;\nPRAGMA foreign_keys=ON;\nPRAGMA auto_vacuum=NONE;"
                                     : "PRAGMA synchronous=OFF;\nPRAGMA foreign_keys=ON;";
  if (auto ok = db.execute_batch(batch); !ok) {
    return std::unexpected(storage_failure("configure-connection-pragmas", ok.error(), Class::Io));
  }
  for (std::string_view pragma : {std::string_view("PRAGMA cache_size=-2147483647;"), kMapWholeFile}) {
    if (auto ok = db.execute_batch(pragma); !ok) {
      return std::unexpected(storage_failure("configure-memory-cache", ok.error(), Class::Io));
    }
  }
  auto journal = persistence::query_optional_text(db, "PRAGMA journal_mode");
  if (!journal) return std::unexpected(storage_failure("verify-journal-mode", journal.error(), Class::Schema));
  auto synchronous = persistence::query_int64(db, "PRAGMA synchronous");
  if (!synchronous) return std::unexpected(storage_failure("verify-synchronous", synchronous.error(), Class::Schema));
  auto foreign_keys = persistence::query_int64(db, "PRAGMA foreign_keys");
  if (!foreign_keys) {
    return std::unexpected(storage_failure("verify-foreign-keys", foreign_keys.error(), Class::Schema));
  }
  auto auto_vacuum = persistence::query_int64(db, "PRAGMA auto_vacuum");
  if (!auto_vacuum) return std::unexpected(storage_failure("verify-auto-vacuum", auto_vacuum.error(), Class::Schema));

  bool wal = false;
  if (*journal && journal->value().size() == 3) {
    const std::string& mode = **journal;
    wal = (mode[0] | 0x20) == 'w' && (mode[1] | 0x20) == 'a' && (mode[2] | 0x20) == 'l';
  }
  if (!wal || *synchronous != 0 || *foreign_keys != 1 || *auto_vacuum != 0) {
    return std::unexpected(ShareStoreError::storage("verify-pragmas", Class::Schema));
  }
  return {};
}

// Records the class of a Storage error in the store's health and passes the
// error on.
std::unexpected<ShareStoreError> recorded(detail::ShareStoreState& state, ShareStoreError error) {
  if (error.is_storage()) mark_share_storage_unhealthy(state, error.storage_class);
  return std::unexpected(std::move(error));
}

std::expected<void, ShareStoreError> ensure_healthy(detail::ShareStoreState& state) {
  std::shared_lock lock(state.health_mutex);
  if (state.health) return std::unexpected(ShareStoreError::storage("ensure-share-storage-healthy", *state.health));
  return {};
}

std::expected<std::unique_ptr<ShareConnection>, ShareStoreError> open_configured(detail::ShareStoreState& state,
                                                                                 bool writer) {
  auto connection = open_share_connection(state, writer, writer ? "open-writer" : "open-reader");
  if (!connection) return connection;
  if (auto ok = configure_share_pragmas(**connection, writer); !ok) return recorded(state, ok.error());
  if (auto ok = validate_share_schema(**connection, *state.catalogue); !ok) {
    return recorded(state, ok.error());
  }
  return connection;
}

std::expected<void, ShareStoreError> open_new_database(detail::ShareStoreState& state) {
  const int fd = ::open(state.database_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(ShareStoreError::storage("create-database", Class::Io));
  ::close(fd);
  auto connection = open_share_connection(state, true, "open-writer");
  if (!connection) return std::unexpected(connection.error());
  if (auto ok = configure_share_pragmas(**connection, true); !ok) return ok;
  if (auto ok = create_share_schema(**connection, *state.catalogue); !ok) return ok;
  if (auto ok = validate_share_schema(**connection, *state.catalogue); !ok) return ok;
  if (auto ok = run_share_quick_check(**connection); !ok) return ok;
  // The index starts empty here, so the counts follow every name it holds.
  state.name_counts->mark_complete();
  state.mirror->trust_from_empty();
  return {};
}

std::expected<void, ShareStoreError> open_existing_database(detail::ShareStoreState& state) {
  {
    auto reader = open_share_connection(state, false, "open-reader");
    if (!reader) return std::unexpected(reader.error());
    if (auto ok = configure_share_pragmas(**reader, false); !ok) return ok;
    if (auto ok = validate_share_schema(**reader, *state.catalogue); !ok) return ok;
    if (auto ok = run_share_quick_check(**reader); !ok) return ok;
  }
  if (auto ok = ensure_healthy(state); !ok) return ok;
  auto writer = open_configured(state, true);
  if (!writer) return std::unexpected(writer.error());
  return run_share_quick_check(**writer);
}

std::expected<void, ShareStoreError> open_database(detail::ShareStoreState& state) {
  const fs::path path(state.database_path);
  if (path.filename().native() != kDatabaseFileName) {
    return std::unexpected(ShareStoreError::storage("validate-database-path", Class::Schema));
  }
  const fs::path parent = path.parent_path();
  if (parent.empty()) return std::unexpected(ShareStoreError::storage("validate-generation-directory", Class::Schema));
  std::error_code error;
  const fs::file_status parent_status = fs::symlink_status(parent, error);
  if (error) return std::unexpected(ShareStoreError::storage("inspect-generation-directory", Class::Io));
  if (parent_status.type() != fs::file_type::directory) {
    return std::unexpected(ShareStoreError::storage("validate-generation-directory", Class::Schema));
  }
  const fs::file_status status = fs::symlink_status(path, error);
  if (status.type() == fs::file_type::not_found) return open_new_database(state);
  if (error || status.type() != fs::file_type::regular) {
    return std::unexpected(ShareStoreError::storage("inspect-database", Class::Io));
  }
  return open_existing_database(state);
}

std::expected<std::int64_t, SqliteError> read_integer(StatementLease& statement, int column) {
  return statement->column_int64(column);
}

}  // namespace

std::optional<ShareStorageClass> ShareStore::health() const {
  std::shared_lock lock(state_->health_mutex);
  return state_->health;
}

ShareReader::~ShareReader() {
  if (!connection_ || !state_) return;
  std::unique_ptr<ShareConnection> closing;
  {
    std::lock_guard pool(state_->pool_mutex);
    bool closed = false;
    {
      std::lock_guard access(state_->access->mutex);
      closed = state_->access->closed;
    }
    if (closed) {
      closing = std::move(connection_);
    } else {
      state_->idle.push_back(std::move(connection_));
    }
  }
  // Closed outside the pool lock: closing releases its access, which takes
  // the access lock.
  closing.reset();
}

void mark_share_storage_unhealthy(detail::ShareStoreState& state, ShareStorageClass storage_class) {
  std::unique_lock lock(state.health_mutex);
  if (!state.health) state.health = storage_class;
}

void mark_share_storage_unhealthy(const ShareStore& store, ShareStorageClass storage_class) {
  mark_share_storage_unhealthy(store.state(), storage_class);
}

ShareStoreError record_storage_failure(const ShareStore& store, std::string_view step,
                                       ShareStorageClass storage_class) {
  mark_share_storage_unhealthy(store, storage_class);
  return ShareStoreError::storage(step, storage_class);
}

ShareStoreError record_storage_failure(const ShareStore& store, std::string_view step, const SqliteError& error,
                                       ShareStorageClass step_default) {
  return record_storage_failure(store, step, share_storage_class(error, step_default));
}

std::expected<ShareStore, ShareStoreError> open_share_store(const std::string& database_path,
                                                            const protocol::ShareSchemaCatalogue& catalogue) {
  auto state = std::make_shared<detail::ShareStoreState>();
  state->database_path = database_path;
  state->catalogue = &catalogue;
  state->name_counts = std::make_shared<ShareNameCounts>();
  state->mirror = std::make_shared<ShareNameMirror>();
  state->mutation_publication = std::make_shared<MutationPublication>();
  if (auto ok = open_database(*state); !ok) return recorded(*state, ok.error());
  return ShareStore(std::move(state));
}

std::expected<ShareReader, ShareStoreError> open_share_reader(const ShareStore& store) {
  auto& state = store.state();
  if (auto ok = ensure_healthy(state); !ok) return std::unexpected(ok.error());
  std::unique_ptr<ShareConnection> connection;
  {
    std::lock_guard lock(state.pool_mutex);
    if (!state.idle.empty()) {
      connection = std::move(state.idle.back());
      state.idle.pop_back();
    }
  }
  if (!connection) {
    auto opened = open_configured(state, false);
    if (!opened) return std::unexpected(opened.error());
    connection = std::move(*opened);
  }
  return ShareReader(std::move(connection), store.handle());
}

std::expected<std::unique_ptr<ShareConnection>, ShareStoreError> open_share_writer(const ShareStore& store) {
  auto& state = store.state();
  if (auto ok = ensure_healthy(state); !ok) return std::unexpected(ok.error());
  auto writer = open_configured(state, true);
  if (writer && state.mirror) state.mirror->writer_opened();
  return writer;
}

bool release_share_pages(ShareConnection& connection) {
  auto& db = connection.db();
  // A smaller limit unmaps the file; the whole file's limit again leaves
  // it unmapped until a transaction reads it.
  const bool released = db.execute_batch("PRAGMA shrink_memory;").has_value();
  const bool unmapped = db.execute_batch("PRAGMA mmap_size=0;").has_value();
  const bool mapped = db.execute_batch(kMapWholeFile).has_value();
  return released && unmapped && mapped;
}

void close_share_store(const ShareStore& store) {
  auto& state = store.state();
  std::vector<std::unique_ptr<ShareConnection>> idle;
  {
    std::lock_guard pool(state.pool_mutex);
    {
      std::lock_guard access(state.access->mutex);
      state.access->closed = true;
    }
    idle.swap(state.idle);
  }
  idle.clear();
  std::unique_lock access(state.access->mutex);
  state.access->released.wait(access, [&] { return state.access->open == 0; });
}

std::expected<void, ShareStoreError> create_share_schema(ShareConnection& connection,
                                                         const protocol::ShareSchemaCatalogue& catalogue) {
  auto& db = connection.db();
  if (auto ok = db.execute_batch("BEGIN DEFERRED"); !ok) {
    return std::unexpected(storage_failure("begin-schema-transaction", ok.error(), Class::Transaction));
  }
  auto fail = [&](ShareStoreError error) -> std::expected<void, ShareStoreError> {
    if (db.in_transaction()) (void)db.execute_batch("ROLLBACK");
    return std::unexpected(std::move(error));
  };
  if (auto ok = db.execute_batch(catalogue.create_schema); !ok) {
    return fail(storage_failure("create-schema", ok.error(), Class::Schema));
  }
  if (auto ok = db.execute_batch(protocol::kShareCountsStatement); !ok) {
    return fail(storage_failure("create-share-counts", ok.error(), Class::Schema));
  }
  if (auto ok = db.execute_batch(protocol::kShareNamesStatement); !ok) {
    return fail(storage_failure("create-share-names", ok.error(), Class::Schema));
  }
  if (auto ok = db.execute_batch("PRAGMA user_version=" + std::to_string(catalogue.schema_version) + ";"); !ok) {
    return fail(storage_failure("write-schema-version", ok.error(), Class::Schema));
  }
  {
    auto insert = connection.statement(catalogue.insert_metadata);
    persistence::SqliteResult<void> bound = insert ? bind_all(**insert, static_cast<std::int64_t>(catalogue.schema_version),
                                                               blob_of(catalogue.fingerprint))
                                                   : persistence::SqliteResult<void>(std::unexpect, insert.error());
    persistence::SqliteResult<std::int64_t> ran =
        bound ? (*insert)->run() : persistence::SqliteResult<std::int64_t>(std::unexpect, bound.error());
    if (!ran) return fail(storage_failure("insert-schema-metadata", ran.error(), Class::Schema));
  }
  if (auto ok = db.execute_batch("COMMIT"); !ok) {
    return fail(storage_failure("commit-schema-transaction", ok.error(), Class::Commit));
  }
  return {};
}

std::expected<void, ShareStoreError> validate_share_schema(ShareConnection& connection,
                                                           const protocol::ShareSchemaCatalogue& catalogue) {
  auto version = persistence::query_int64(connection.db(), "PRAGMA user_version");
  if (!version) return std::unexpected(storage_failure("read-schema-version", version.error(), Class::Schema));
  if (*version != static_cast<std::int64_t>(catalogue.schema_version)) {
    return std::unexpected(ShareStoreError::storage("validate-schema-version", Class::Schema));
  }
  auto select = connection.statement(catalogue.select_metadata);
  if (!select) return std::unexpected(storage_failure("prepare-schema-metadata", select.error(), Class::Schema));
  if (auto ok = (*select)->expect_parameters(0); !ok) {
    return std::unexpected(storage_failure("read-schema-metadata", ok.error(), Class::Schema));
  }
  std::size_t rows = 0;
  bool matches = false;
  for (;;) {
    auto row = (*select)->step();
    if (!row) return std::unexpected(storage_failure("read-schema-metadata", row.error(), Class::Schema));
    if (!*row) break;
    auto singleton = read_integer(*select, 0);
    auto stored_version = read_integer(*select, 1);
    auto fingerprint = (*select)->column_blob(2);
    if (!singleton || !stored_version || !fingerprint || *stored_version < 0 || *stored_version > 0xffffffffLL) {
      return std::unexpected(ShareStoreError::storage("decode-schema-metadata", Class::Schema));
    }
    ++rows;
    matches = *singleton == 1 && *stored_version == *version && fingerprint->size() == 32 &&
              std::equal(fingerprint->begin(), fingerprint->end(), catalogue.fingerprint.begin());
  }
  if (rows != 1 || !matches) return std::unexpected(ShareStoreError::storage("validate-schema-metadata", Class::Schema));
  return {};
}

std::expected<void, ShareStoreError> run_share_quick_check(ShareConnection& connection) {
  auto check = connection.db().prepare("PRAGMA quick_check");
  if (!check) return std::unexpected(storage_failure("prepare-quick-check", check.error(), Class::Integrity));
  if (auto ok = check->expect_parameters(0); !ok) {
    return std::unexpected(storage_failure("run-quick-check", ok.error(), Class::Integrity));
  }
  std::size_t rows = 0;
  bool ok_text = false;
  for (;;) {
    auto row = check->step();
    if (!row) return std::unexpected(storage_failure("read-quick-check", row.error(), Class::Integrity));
    if (!*row) break;
    auto text = check->column_text(0);
    if (!text) return std::unexpected(storage_failure("decode-quick-check", text.error(), Class::Integrity));
    ++rows;
    ok_text = *text == "ok";
  }
  if (rows != 1 || !ok_text) return std::unexpected(ShareStoreError::storage("validate-quick-check", Class::Integrity));
  return {};
}

}  // namespace brellix::shares
