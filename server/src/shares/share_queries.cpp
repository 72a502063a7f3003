#include "shares/share_queries.h"

#include <limits>
#include <optional>
#include <span>
#include <string>

#include <sqlite3.h>

#include "observability/event_line.h"
#include "shares/share_mutations.h"
#include "shares/share_search.h"

namespace brellix::shares {
namespace {

using persistence::SqliteError;
using Class = ShareStorageClass;

template <typename T>
using Result = std::expected<T, ShareStoreError>;

constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr std::size_t kCountChunk = 256;

constexpr std::string_view kWatermark = "SELECT COALESCE(MAX(created_sequence), 0) FROM shares";
constexpr std::string_view kHolders =
    "SELECT ss.session_instance, ss.session_generation FROM share_sessions AS ss JOIN shares AS s ON "
    "s.session_key=ss.session_key WHERE ss.owner_key=?1 AND s.filename_hash=?2 AND s.filename=?3";
constexpr std::string_view kHolderRoot =
    "SELECT s.root FROM share_sessions AS ss JOIN shares AS s ON s.session_key=ss.session_key WHERE "
    "ss.owner_key=?1 AND s.filename_hash=?2 AND s.filename=?3 AND s.root IS NOT NULL ORDER BY ss.session_key LIMIT 1";
constexpr std::string_view kFindRoot =
    "SELECT DISTINCT v.created_sequence, vss.session_instance, vss.session_generation, v.filename, v.size, "
    "v.media_class, v.bitrate, v.frequency, v.duration, ?1 FROM shares AS h JOIN share_sessions AS hss ON "
    "hss.session_key=h.session_key JOIN share_sessions AS vss ON vss.owner_key=hss.owner_key JOIN shares AS v ON "
    "v.session_key=vss.session_key AND v.filename_hash=h.filename_hash AND v.filename=h.filename WHERE h.root=?1 AND "
    "hss.owner_key<>?2 AND v.counted=1 AND v.duplicate=0 AND v.created_sequence>?3 ORDER BY v.created_sequence "
    "LIMIT ?4";
constexpr std::string_view kShareSize =
    "SELECT s.size FROM share_sessions AS ss JOIN shares AS s ON s.session_key=ss.session_key WHERE "
    "ss.session_instance=?1 AND ss.session_generation=?2 AND s.filename_hash=?3 AND s.filename=?4";
constexpr std::string_view kGenerationTotals =
    "SELECT COALESCE(SUM(MAX(files-duplicate_files, 0)), 0), COALESCE(SUM(MAX(bytes-duplicate_bytes, 0)), 0) FROM "
    "share_counts WHERE session_instance=?1 AND session_generation=?2";
constexpr std::string_view kLinkSyncTotals =
    "SELECT COALESCE(SUM(MAX(files-duplicate_files, 0)), 0), COALESCE(SUM(MAX(bytes-duplicate_bytes, 0)), 0) FROM "
    "share_counts";
constexpr std::string_view kBlockedCounts =
    "SELECT ss.session_instance, COUNT(*) FROM shares AS s JOIN share_sessions AS ss ON ss.session_key=s.session_key "
    "WHERE s.counted = 0 GROUP BY ss.session_instance";

// One query on a lent reader: failures are recorded in the store's health.
class Query {
 public:
  explicit Query(const ShareStore& store) : store_(store) {}

  Result<void> lend() {
    auto reader = open_share_reader(store_);
    if (!reader) return std::unexpected(reader.error());
    reader_.emplace(std::move(*reader));
    return {};
  }
  std::unexpected<ShareStoreError> fail(std::string_view step, const SqliteError& error, Class step_default) {
    return std::unexpected(record_storage_failure(store_, step, error, step_default));
  }
  std::unexpected<ShareStoreError> fail(std::string_view step, Class storage_class = Class::Transaction) {
    return std::unexpected(record_storage_failure(store_, step, storage_class));
  }
  ShareConnection& connection() { return reader_->connection(); }

 private:
  const ShareStore& store_;
  std::optional<ShareReader> reader_;
};

struct IdentityBlobs {
  std::array<std::uint8_t, 8> generation;
  Blob instance;
  Blob generation_blob;
  explicit IdentityBlobs(const ShareSessionIdentity& id)
      : generation(generation_bytes(id.generation)),
        instance(blob_of(id.instance)),
        generation_blob(Blob{{generation.data(), generation.size()}}) {}
  IdentityBlobs(const IdentityBlobs&) = delete;
};

// Two non-negative integers of one row.
Result<ShareTotals> read_totals_row(Query& query, std::string_view sql, std::string_view prepare_step,
                                    std::string_view query_step, std::string_view files_step,
                                    std::string_view bytes_step, const IdentityBlobs* identity) {
  auto statement = query.connection().statement(sql);
  if (!statement) return query.fail(prepare_step, statement.error(), Class::Transaction);
  persistence::SqliteResult<void> bound =
      identity ? bind_all(**statement, identity->instance, identity->generation_blob) : bind_all(**statement);
  if (!bound) return query.fail(query_step, bound.error(), Class::Transaction);
  auto row = (*statement)->step();
  if (!row) return query.fail(query_step, row.error(), Class::Transaction);
  if (!*row) return query.fail(query_step);
  auto files = (*statement)->column_int64(0);
  if (!files) return query.fail(query_step, files.error(), Class::Transaction);
  auto bytes = (*statement)->column_int64(1);
  if (!bytes) return query.fail(query_step, bytes.error(), Class::Transaction);
  if (*files < 0) return query.fail(files_step);
  if (*bytes < 0) return query.fail(bytes_step);
  return ShareTotals{static_cast<std::uint64_t>(*files), static_cast<std::uint64_t>(*bytes)};
}

Result<std::optional<std::uint32_t>> optional_u32(persistence::Statement& statement, int column) {
  auto value = statement.column_optional_int64(column);
  if (!value || (*value && (**value < 0 || **value > 0xFFFFFFFFLL))) {
    return std::unexpected(ShareStoreError::storage("read-browse", Class::Transaction));
  }
  if (!*value) return std::optional<std::uint32_t>();
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(**value));
}

}  // namespace

Result<std::uint64_t> read_share_watermark(const ShareStore& store) {
  // The mirror holds the rows of the last committed round, as a read
  // transaction begun now would see them.
  if (auto mirrored = mirrored_share_watermark(store)) return *mirrored;
  Query query(store);
  if (auto ok = query.lend(); !ok) return std::unexpected(ok.error());
  auto statement = query.connection().statement(kWatermark);
  if (!statement) return query.fail("read-share-watermark", statement.error(), Class::Transaction);
  auto row = (*statement)->step();
  if (!row) return query.fail("read-share-watermark", row.error(), Class::Transaction);
  if (!*row) return query.fail("read-share-watermark");
  auto value = (*statement)->column_int64(0);
  if (!value) return query.fail("read-share-watermark", value.error(), Class::Transaction);
  if (*value < 0) return query.fail("convert-share-watermark");
  return static_cast<std::uint64_t>(*value);
}

Result<std::vector<ShareBrowseRow>> browse_shares(const ShareStore& store, const ShareSessionIdentity& session) {
  Query query(store);
  if (auto ok = query.lend(); !ok) return std::unexpected(ok.error());
  auto statement = query.connection().statement(store.catalogue().browse_select);
  if (!statement) return query.fail("prepare-browse", statement.error(), Class::Schema);
  IdentityBlobs id(session);
  if (auto bound = bind_all(**statement, id.instance, id.generation_blob); !bound) {
    return query.fail("query-browse", bound.error(), Class::Transaction);
  }
  std::vector<ShareBrowseRow> rows;
  for (;;) {
    auto row = (*statement)->step();
    if (!row) return query.fail("read-browse", row.error(), Class::Transaction);
    if (!*row) break;
    auto& st = **statement;
    ShareBrowseRow browse;
    auto sequence = st.column_int64(0);
    auto filename = st.column_text(1);
    auto size = st.column_int64(2);
    auto media = st.column_int64(3);
    if (!sequence || !filename || !size || !media || *sequence < 0 || *size < 0) return query.fail("read-browse");
    browse.created_sequence = static_cast<std::uint64_t>(*sequence);
    browse.filename = std::move(*filename);
    browse.size = static_cast<std::uint64_t>(*size);
    browse.media_class = *media;
    auto bitrate = optional_u32(st, 4);
    auto frequency = optional_u32(st, 5);
    auto duration = optional_u32(st, 6);
    if (!bitrate || !frequency || !duration) return query.fail("read-browse");
    browse.bitrate = *bitrate;
    browse.frequency = *frequency;
    browse.duration = *duration;
    rows.push_back(std::move(browse));
  }
  return rows;
}

Result<std::vector<ShareSessionIdentity>> find_share_holders(const ShareStore& store, std::string_view owner_key,
                                                             std::string_view filename) {
  Query query(store);
  if (auto ok = query.lend(); !ok) return std::unexpected(ok.error());
  auto statement = query.connection().statement(kHolders);
  if (!statement) return query.fail("prepare-holders", statement.error(), Class::Schema);
  if (auto bound = bind_all(**statement, blob_of(owner_key), filename_hash(filename), filename); !bound) {
    return query.fail("query-holders", bound.error(), Class::Transaction);
  }
  std::vector<ShareSessionIdentity> holders;
  for (;;) {
    auto row = (*statement)->step();
    if (!row) return query.fail("read-holders", row.error(), Class::Transaction);
    if (!*row) break;
    auto instance = (*statement)->column_blob(0);
    auto generation = (*statement)->column_blob(1);
    if (!instance || !generation) return query.fail("read-holders");
    auto id = instance_from_bytes(*instance);
    auto gen = generation_from_bytes(*generation);
    if (!id || !gen) return query.fail("read-holders");
    holders.push_back(ShareSessionIdentity{*id, *gen});
  }
  return holders;
}

Result<std::optional<ShareRoot>> find_holder_root(const ShareStore& store, std::string_view owner_key,
                                                  std::string_view filename) {
  Query query(store);
  if (auto ok = query.lend(); !ok) return std::unexpected(ok.error());
  auto statement = query.connection().statement(kHolderRoot);
  if (!statement) return query.fail("prepare-holder-root", statement.error(), Class::Schema);
  if (auto bound = bind_all(**statement, blob_of(owner_key), filename_hash(filename), filename); !bound) {
    return query.fail("query-holder-root", bound.error(), Class::Transaction);
  }
  auto row = (*statement)->step();
  if (!row) return query.fail("query-holder-root", row.error(), Class::Transaction);
  if (!*row) return std::optional<ShareRoot>();
  auto root = (*statement)->column_blob(0);
  if (!root) return query.fail("query-holder-root", root.error(), Class::Transaction);
  if (root->size() != 32) return query.fail("convert-holder-root");
  ShareRoot value{};
  std::copy(root->begin(), root->end(), value.begin());
  return std::optional<ShareRoot>(value);
}

Result<ShareSearchPage> find_shares_by_root(const ShareStore& store, const ShareRoot& root,
                                            std::string_view asker_owner_key, std::uint64_t cursor,
                                            std::uint64_t limit) {
  Query query(store);
  if (auto ok = query.lend(); !ok) return std::unexpected(ok.error());
  auto statement = query.connection().statement(kFindRoot);
  if (!statement) return query.fail("prepare-find-root", statement.error(), Class::Schema);
  if (cursor > kI64Max) return query.fail("convert-find-cursor");
  if (limit > kI64Max) return query.fail("convert-find-limit");
  if (auto bound = bind_all(**statement, blob_of(root), blob_of(asker_owner_key), static_cast<std::int64_t>(cursor),
                            static_cast<std::int64_t>(limit));
      !bound) {
    return query.fail("query-find-root", bound.error(), Class::Transaction);
  }
  ShareSearchPage page;
  for (;;) {
    auto row = (*statement)->step();
    if (!row) return query.fail("read-find-root", row.error(), Class::Transaction);
    if (!*row) break;
    auto read = read_search_row(**statement);
    if (!read) return query.fail("read-find-root", read.error(), Class::Transaction);
    page.rows.push_back(std::move(*read));
  }
  if (!page.rows.empty()) page.next_cursor = page.rows.back().created_sequence;
  return page;
}

Result<std::optional<std::uint64_t>> lookup_share_size(const ShareStore& store, const ShareSessionIdentity& session,
                                                       std::string_view filename) {
  Query query(store);
  if (auto ok = query.lend(); !ok) return std::unexpected(ok.error());
  auto statement = query.connection().statement(kShareSize);
  if (!statement) return query.fail("lookup-share-size", statement.error(), Class::Transaction);
  IdentityBlobs id(session);
  if (auto bound = bind_all(**statement, id.instance, id.generation_blob, filename_hash(filename), filename); !bound) {
    return query.fail("lookup-share-size", bound.error(), Class::Transaction);
  }
  auto row = (*statement)->step();
  if (!row) return query.fail("lookup-share-size", row.error(), Class::Transaction);
  if (!*row) return std::optional<std::uint64_t>();
  auto size = (*statement)->column_int64(0);
  if (!size) return query.fail("lookup-share-size", size.error(), Class::Transaction);
  if (*size < 0) return query.fail("convert-share-size");
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*size));
}

namespace {

// The counts statement of a chunk of `keys` keys: the keys as a table walked
// in order, each one looked up by the primary key. An OR of the keys would
// make SQLite gather and dedupe the matches of every term first, which the
// distinct keys never need.
// The asked keys are the outer loop of the join (CROSS JOIN keeps that
// order), so the rows answer in the order the keys were bound.
std::string generation_counts_sql(std::size_t keys) {
  std::string sql = "WITH wanted(instance, generation) AS (VALUES ";
  for (std::size_t position = 0; position < keys; ++position) {
    if (position > 0) sql += ',';
    sql += "(?" + std::to_string(2 * position + 1) + ",?" + std::to_string(2 * position + 2) + ")";
  }
  sql +=
      ") SELECT session_instance, session_generation, MAX(files-duplicate_files, 0) FROM wanted CROSS JOIN "
      "share_counts ON session_instance=wanted.instance AND session_generation=wanted.generation";
  return sql;
}

// A blob column read in place; nothing for another storage class.
std::optional<std::span<const std::uint8_t>> blob_column(persistence::Statement& statement, int index) {
  sqlite3_stmt* native = statement.native_handle();
  if (sqlite3_column_type(native, index) != SQLITE_BLOB) return std::nullopt;
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(native, index));
  return std::span<const std::uint8_t>(data, static_cast<std::size_t>(sqlite3_column_bytes(native, index)));
}

// One read transaction around every chunk of a lookup, so that all of its
// counts come from one state of the store; ended on every path.
class ReadTransaction {
 public:
  explicit ReadTransaction(persistence::Connection& db) : db_(db) {}
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  ~ReadTransaction() {
    if (open_ && db_.in_transaction()) (void)db_.execute_batch("ROLLBACK");
  }
  persistence::SqliteResult<void> begin() {
    auto begun = db_.execute_batch("BEGIN");
    if (begun) open_ = true;
    return begun;
  }
  persistence::SqliteResult<void> end() {
    open_ = false;
    return db_.execute_batch("COMMIT");
  }

 private:
  persistence::Connection& db_;
  bool open_ = false;
};

}  // namespace

Result<GenerationCounts> read_generation_counts(const ShareStore& store,
                                                const std::vector<ShareSessionIdentity>& sessions) {
  GenerationCounts counts;
  if (sessions.empty()) return counts;
  Query query(store);
  if (auto ok = query.lend(); !ok) return std::unexpected(ok.error());
  counts.reserve(sessions.size());
  // The generations as stored, bound in place: they outlive every step.
  std::vector<std::array<std::uint8_t, 8>> generations;
  generations.reserve(sessions.size());
  for (const auto& session : sessions) generations.push_back(generation_bytes(session.generation));
  // Every full chunk runs the same statement, which the connection keeps.
  const std::string full_chunk_sql = generation_counts_sql(std::min(sessions.size(), kCountChunk));
  ReadTransaction transaction(query.connection().db());
  if (auto begun = transaction.begin(); !begun) {
    return query.fail("query-generation-counts", begun.error(), Class::Transaction);
  }
  for (std::size_t begin = 0; begin < sessions.size(); begin += kCountChunk) {
    const std::size_t end = std::min(sessions.size(), begin + kCountChunk);
    const std::size_t size = end - begin;
    auto statement = query.connection().statement(
        size == kCountChunk || size == sessions.size() ? full_chunk_sql : generation_counts_sql(size));
    if (!statement) return query.fail("prepare-generation-counts", statement.error(), Class::Transaction);
    if (auto ok = (*statement)->expect_parameters(static_cast<int>(2 * size)); !ok) {
      return query.fail("query-generation-counts", ok.error(), Class::Transaction);
    }
    sqlite3_stmt* native = (*statement)->native_handle();
    for (std::size_t i = begin; i < end; ++i) {
      const int position = static_cast<int>(i - begin);
      int code = sqlite3_bind_blob(native, 2 * position + 1, sessions[i].instance.data(),
                                   static_cast<int>(sessions[i].instance.size()), SQLITE_STATIC);
      if (code == SQLITE_OK) {
        code = sqlite3_bind_blob(native, 2 * position + 2, generations[i].data(),
                                 static_cast<int>(generations[i].size()), SQLITE_STATIC);
      }
      if (code != SQLITE_OK) {
        return query.fail("query-generation-counts",
                          SqliteError{persistence::SqliteErrorKind::Sqlite, code,
                                      sqlite3_errmsg(query.connection().db().native_handle())},
                          Class::Transaction);
      }
    }
    for (;;) {
      auto row = (*statement)->step();
      if (!row) return query.fail("query-generation-counts", row.error(), Class::Transaction);
      if (!*row) break;
      auto instance = blob_column(**statement, 0);
      auto generation = blob_column(**statement, 1);
      auto count = (*statement)->column_int64(2);
      if (!instance || !generation || !count) return query.fail("read-generation-counts");
      auto id = instance_from_bytes(*instance);
      auto gen = generation_from_bytes(*generation);
      if (!id || !gen || *count < 0) return query.fail("read-generation-counts");
      counts.emplace_back(ShareSessionIdentity{*id, *gen}, static_cast<std::uint64_t>(*count));
    }
  }
  if (auto ended = transaction.end(); !ended) {
    return query.fail("query-generation-counts", ended.error(), Class::Transaction);
  }
  return counts;
}

Result<ShareTotals> read_generation_totals(const ShareStore& store, const ShareSessionIdentity& session) {
  Query query(store);
  if (auto ok = query.lend(); !ok) return std::unexpected(ok.error());
  IdentityBlobs id(session);
  return read_totals_row(query, kGenerationTotals, "prepare-generation-totals", "query-generation-totals",
                         "read-generation-total-count", "read-generation-total-bytes", &id);
}

Result<ShareTotals> read_link_sync_totals(const ShareStore& store) {
  Query query(store);
  if (auto ok = query.lend(); !ok) return std::unexpected(ok.error());
  return read_totals_row(query, kLinkSyncTotals, "link-sync-totals", "link-sync-totals", "link-sync-files",
                         "link-sync-bytes", nullptr);
}

Result<BlockedCounts> read_blocked_counts(const ShareStore& store) {
  Query query(store);
  if (auto ok = query.lend(); !ok) return std::unexpected(ok.error());
  auto statement = query.connection().statement(kBlockedCounts);
  if (!statement) return query.fail("blocked-counts-prepare", statement.error(), Class::Transaction);
  if (auto ok = (*statement)->expect_parameters(0); !ok) {
    return query.fail("blocked-counts-query", ok.error(), Class::Transaction);
  }
  BlockedCounts counts;
  for (;;) {
    auto row = (*statement)->step();
    if (!row) return query.fail("blocked-counts-row", row.error(), Class::Transaction);
    if (!*row) break;
    auto instance = (*statement)->column_blob(0);
    if (!instance) return query.fail("blocked-counts-row", instance.error(), Class::Transaction);
    auto count = (*statement)->column_int64(1);
    if (!count) return query.fail("blocked-counts-row", count.error(), Class::Transaction);
    auto id = instance_from_bytes(*instance);
    if (!id) return query.fail("blocked-counts-instance");
    if (*count < 0) return query.fail("blocked-counts-value");
    counts[*id] = static_cast<std::uint64_t>(*count);
  }
  return counts;
}

std::optional<GenerationCounts> read_share_counts_or_log(const ShareStore& store,
                                                         const std::vector<ShareSessionIdentity>& sessions) {
  auto counts = read_generation_counts(store, sessions);
  if (!counts) {
    observability::write_event_line("BRELLIX_SHARE_COUNT_DEGRADED read-share-counts error_id={}",
                                    share_error_id(counts.error()));
    return std::nullopt;
  }
  return std::move(*counts);
}

}  // namespace brellix::shares
