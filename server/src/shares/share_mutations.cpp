#include "shares/share_mutations.h"

#include <chrono>
#include <limits>
#include <map>

#include "protocol/scalars.h"
#include "protocol/share_schema.h"
#include "shares/share_name_counts.h"

namespace brellix::shares {
namespace {

using persistence::SqliteError;
using Class = ShareStorageClass;
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

template <typename T>
using Result = std::expected<T, ShareStoreError>;

std::unexpected<ShareStoreError> fail(std::string_view step, const SqliteError& error) {
  return std::unexpected(storage_failure(step, error, Class::Transaction));
}
std::unexpected<ShareStoreError> fail(std::string_view step, Class storage_class = Class::Transaction) {
  return std::unexpected(ShareStoreError::storage(step, storage_class));
}

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? kI64Max : kI64Min;
}
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? kI64Max : kI64Min;
}
std::int64_t sat_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_mul_overflow(a, b, &out)) return out;
  return (a < 0) == (b < 0) ? kI64Max : kI64Min;
}
std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}
std::optional<std::int64_t> checked_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return std::nullopt;
  return out;
}
// An unsigned count moved by a signed delta, clamped to the unsigned range.
std::uint64_t clamp_add(std::uint64_t base, std::int64_t delta) {
  if (delta >= 0) {
    const auto up = static_cast<std::uint64_t>(delta);
    return base > kU64Max - up ? kU64Max : base + up;
  }
  const std::uint64_t down = delta == kI64Min ? (std::uint64_t{1} << 63) : static_cast<std::uint64_t>(-delta);
  return base < down ? 0 : base - down;
}
std::optional<std::uint64_t> checked_move(std::uint64_t base, std::int64_t delta) {
  if (delta >= 0) {
    const auto up = static_cast<std::uint64_t>(delta);
    if (base > kU64Max - up) return std::nullopt;
    return base + up;
  }
  const std::uint64_t down = delta == kI64Min ? (std::uint64_t{1} << 63) : static_cast<std::uint64_t>(-delta);
  if (base < down) return std::nullopt;
  return base - down;
}

// A statement leased, bound and ready to step, or the step's failure.
template <typename... Values>
Result<StatementLease> start(ShareConnection& connection, std::string_view sql, std::string_view step,
                             const Values&... values) {
  auto statement = connection.statement(sql);
  if (!statement) return fail(step, statement.error());
  if (auto ok = bind_all(**statement, values...); !ok) return fail(step, ok.error());
  return std::move(*statement);
}

// Steps to the next row: true with a row, false when done.
Result<bool> next_row(StatementLease& statement, std::string_view step) {
  auto row = statement->step();
  if (!row) return fail(step, row.error());
  return *row;
}

Result<std::int64_t> int_column(StatementLease& statement, int column, std::string_view step) {
  auto value = statement->column_int64(column);
  if (!value) return fail(step, value.error());
  return *value;
}

template <typename... Values>
Result<void> execute(ShareConnection& connection, std::string_view sql, std::string_view step,
                     const Values&... values) {
  auto statement = start(connection, sql, step, values...);
  if (!statement) return std::unexpected(statement.error());
  if (auto ran = (*statement)->run(); !ran) return fail(step, ran.error());
  return {};
}

// A statement answering two integers in one optional row.
struct Pair {
  std::int64_t first = 0;
  std::int64_t second = 0;
};
template <typename... Values>
Result<std::optional<Pair>> query_pair(ShareConnection& connection, std::string_view sql, std::string_view step,
                                       const Values&... values) {
  auto statement = start(connection, sql, step, values...);
  if (!statement) return std::unexpected(statement.error());
  auto row = next_row(*statement, step);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Pair>();
  auto a = int_column(*statement, 0, step);
  if (!a) return std::unexpected(a.error());
  auto b = int_column(*statement, 1, step);
  if (!b) return std::unexpected(b.error());
  // Drain, so that a RETURNING statement has finished its change.
  if (auto rest = (*statement)->run(); !rest) return fail(step, rest.error());
  return Pair{*a, *b};
}

template <typename... Values>
Result<bool> query_truth(ShareConnection& connection, std::string_view sql, std::string_view step,
                         const Values&... values) {
  auto statement = start(connection, sql, step, values...);
  if (!statement) return std::unexpected(statement.error());
  auto row = next_row(*statement, step);
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail(step);
  auto truth = (*statement)->column_truth(0);
  if (!truth) return fail(step, truth.error());
  return *truth;
}

struct Identity {
  std::array<std::uint8_t, 8> generation;
  Blob instance;
  Blob generation_blob;
  explicit Identity(const ShareSessionIdentity& id)
      : generation(generation_bytes(id.generation)),
        instance(blob_of(id.instance)),
        generation_blob(Blob{{generation.data(), generation.size()}}) {}
  Identity(const Identity&) = delete;
};

// Column values of one file's media description.
struct MediaColumns {
  std::int64_t media_class = 0;
  std::optional<std::int64_t> bitrate;
  std::optional<std::int64_t> frequency;
  std::optional<std::int64_t> duration;
};
MediaColumns media_columns(const ShareMedia& media) {
  if (const auto* mp3 = std::get_if<Mp3Attributes>(&media)) {
    return MediaColumns{0, mp3->bitrate, mp3->frequency, mp3->duration};
  }
  return MediaColumns{static_cast<std::int64_t>(std::get<MediaKind>(media).kind) + 1, {}, {}, {}};
}

constexpr std::string_view kProbeShare =
    "SELECT created_sequence, counted, size, duplicate FROM shares WHERE session_key=?1 AND filename_hash=?2 AND "
    "filename=?3";
constexpr std::string_view kUpdateShare =
    "UPDATE shares SET size=?2, media_class=?3, bitrate=?4, frequency=?5, duration=?6, counted=?7, root=NULL WHERE "
    "created_sequence=?1";
constexpr std::string_view kProbeSibling =
    "SELECT EXISTS(SELECT 1 FROM share_sessions AS ss JOIN shares AS s ON s.session_key=ss.session_key WHERE "
    "ss.owner_key=?1 AND ss.session_key<>?2 AND s.filename_hash=?3 AND s.filename=?4 AND s.duplicate=0 AND "
    "s.counted=1)";
constexpr std::string_view kProbeSiblingDuplicate =
    "SELECT EXISTS(SELECT 1 FROM share_sessions AS ss JOIN shares AS s ON s.session_key=ss.session_key WHERE "
    "ss.owner_key=?1 AND ss.session_key<>?2 AND s.filename_hash=?3 AND s.filename=?4 AND s.duplicate=1 AND "
    "s.counted=1)";
constexpr std::string_view kMarkDuplicate = "UPDATE shares SET duplicate=1 WHERE created_sequence=?1";
// The name index (`share_names`) follows every insert and delete of
// `shares` through these statements of the writer's own, not through
// triggers: SQLite opens a savepoint for each statement that fires a
// trigger, and FTS5 writes out the names it holds at every savepoint, which
// would cost a write per row instead of one per round. A delete hands the
// index the name as stored, which a contentless index needs.
constexpr std::string_view kIndexShareName = "INSERT INTO share_names(rowid, filename) VALUES (?1, ?2)";
constexpr std::string_view kUnindexShare =
    "INSERT INTO share_names(share_names, rowid, filename) SELECT 'delete', created_sequence, filename FROM shares "
    "WHERE created_sequence=?1";
constexpr std::string_view kUnindexSessionShares =
    "INSERT INTO share_names(share_names, rowid, filename) SELECT 'delete', created_sequence, filename FROM shares "
    "WHERE session_key=?1";
constexpr std::string_view kSessionNames = "SELECT filename FROM shares WHERE session_key=?1";
constexpr std::string_view kPromoteOne =
    "UPDATE shares SET duplicate=0 WHERE created_sequence=(SELECT s.created_sequence FROM share_sessions AS ss JOIN "
    "shares AS s ON s.session_key=ss.session_key WHERE ss.owner_key=?1 AND ss.session_key<>?2 AND "
    "s.filename_hash=?3 AND s.filename=?4 AND s.duplicate=1 AND NOT EXISTS(SELECT 1 FROM share_sessions AS vss JOIN "
    "shares AS v ON v.session_key=vss.session_key WHERE vss.owner_key=?1 AND vss.session_key<>?2 AND "
    "v.filename_hash=?3 AND v.filename=?4 AND v.duplicate=0 AND v.counted=1) ORDER BY s.counted DESC, "
    "ss.session_key, s.created_sequence LIMIT 1) RETURNING session_key, counted, size";
constexpr std::string_view kPromoteAll =
    "UPDATE shares SET duplicate=0 WHERE created_sequence IN (SELECT (SELECT o.created_sequence FROM share_sessions "
    "AS oss JOIN shares AS o ON o.session_key=oss.session_key WHERE oss.owner_key=?2 AND oss.session_key<>?1 AND "
    "o.filename_hash=s.filename_hash AND o.filename=s.filename AND o.duplicate=1 ORDER BY o.counted DESC, "
    "oss.session_key, o.created_sequence LIMIT 1) FROM shares AS s WHERE s.session_key=?1 AND s.duplicate=0 AND NOT "
    "EXISTS(SELECT 1 FROM share_sessions AS vss JOIN shares AS v ON v.session_key=vss.session_key WHERE "
    "vss.owner_key=?2 AND vss.session_key<>?1 AND v.filename_hash=s.filename_hash AND v.filename=s.filename AND "
    "v.duplicate=0 AND v.counted=1)) RETURNING session_key, counted, size";
constexpr std::string_view kPromotedSession =
    "SELECT session_instance, session_generation FROM share_sessions WHERE session_key=?1";
constexpr std::string_view kAddShareCount =
    "UPDATE share_counts SET files=files+?3, bytes=bytes+?4, updated_at_ms=?5 WHERE session_instance=?1 AND "
    "session_generation=?2 RETURNING MAX(files-duplicate_files, 0), MAX(files-?3-duplicate_files, 0)";
constexpr std::string_view kInsertShareCount =
    "INSERT INTO share_counts (session_instance, session_generation, files, bytes, updated_at_ms) VALUES (?1, ?2, "
    "?3, ?4, ?5) RETURNING files, 0";
constexpr std::string_view kAdjustDuplicateCount =
    "UPDATE share_counts SET duplicate_files=duplicate_files+?3, duplicate_bytes=duplicate_bytes+?4 WHERE "
    "session_instance=?1 AND session_generation=?2 RETURNING MAX(files-duplicate_files, 0), "
    "MAX(files-(duplicate_files-?3), 0)";
constexpr std::string_view kInsertDuplicateCount =
    "INSERT INTO share_counts (session_instance, session_generation, files, bytes, updated_at_ms, duplicate_files, "
    "duplicate_bytes) VALUES (?1, ?2, 0, 0, ?5, ?3, ?4) RETURNING MAX(files-duplicate_files, 0), 0";
constexpr std::string_view kTakeShareCount =
    "DELETE FROM share_counts WHERE session_instance=?1 AND session_generation=?2 RETURNING files, "
    "MAX(files-duplicate_files, 0)";
constexpr std::string_view kReadShareTotals =
    "SELECT COALESCE(SUM(files), 0), COALESCE(SUM(bytes), 0) FROM share_counts WHERE session_instance=?1 AND "
    "session_generation=?2";
constexpr std::string_view kUserVisibleCount =
    "SELECT COALESCE((SELECT duplicate_files FROM share_counts WHERE session_instance=?1 AND session_generation=?2), "
    "0), COALESCE((SELECT SUM(MAX(c.files-c.duplicate_files, 0)) FROM share_sessions AS ss JOIN share_counts AS c "
    "ON c.session_instance=ss.session_instance AND c.session_generation=ss.session_generation WHERE "
    "ss.owner_key=?3 AND NOT (ss.session_instance=?1 AND ss.session_generation=?2)), 0)";
constexpr std::string_view kCountRemoveAll =
    "SELECT COALESCE(SUM(counted), 0), COALESCE(SUM(CASE WHEN counted=1 THEN size ELSE 0 END), 0) FROM shares WHERE "
    "session_key=?1";
constexpr std::string_view kCountRemoveAllVisible =
    "SELECT COUNT(*) FROM shares AS s WHERE s.session_key=?1 AND s.counted=1 AND s.duplicate=0 AND NOT "
    "EXISTS(SELECT 1 FROM share_sessions AS oss JOIN shares AS o ON o.session_key=oss.session_key WHERE "
    "oss.owner_key=?2 AND oss.session_key<>?1 AND o.filename_hash=s.filename_hash AND o.filename=s.filename AND "
    "o.duplicate=1 AND o.counted=1)";
constexpr std::string_view kCountRooted = "SELECT COUNT(*) FROM shares WHERE session_key=?1 AND root IS NOT NULL";
constexpr std::string_view kPickRoot =
    "SELECT root, size FROM shares WHERE session_key=?1 AND root IS NOT NULL ORDER BY root, created_sequence LIMIT 1 "
    "OFFSET ?2";
constexpr std::string_view kAttachRoot = "UPDATE shares SET root=?2 WHERE created_sequence=?1";
constexpr std::string_view kRemoveRoot = "UPDATE shares SET root=NULL WHERE session_key=?1 AND root=?2";
constexpr std::string_view kSelectSessionKey =
    "SELECT session_key FROM share_sessions WHERE session_instance=?1 AND session_generation=?2";
constexpr std::string_view kSessionOwner = "SELECT owner_key FROM share_sessions WHERE session_key=?1";
constexpr std::string_view kProbeSiblings =
    "SELECT EXISTS(SELECT 1 FROM share_sessions WHERE owner_key=?1 AND session_key<>?2)";
constexpr std::string_view kInsertSessionKey =
    "INSERT INTO share_sessions (session_instance, session_generation, owner_key) VALUES (?1, ?2, ?3) RETURNING "
    "session_key";
constexpr std::string_view kPeekOwnDuplicates =
    "SELECT duplicate_files, duplicate_bytes FROM share_counts WHERE session_instance=?1 AND session_generation=?2";
constexpr std::string_view kRemoveSessionKey = "DELETE FROM share_sessions WHERE session_key=?1";

// One existing row of a file: sequence, counted, size, duplicate.
struct ShareRow {
  std::int64_t sequence = 0;
  std::int64_t counted = 0;
  std::int64_t size = 0;
  bool duplicate = false;
};
Result<std::optional<ShareRow>> probe_share(ShareConnection& connection, std::int64_t key, std::int64_t hash,
                                            std::string_view name, std::string_view step) {
  auto statement = start(connection, kProbeShare, step, key, hash, name);
  if (!statement) return std::unexpected(statement.error());
  auto row = next_row(*statement, step);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<ShareRow>();
  ShareRow out;
  for (int column = 0; column < 4; ++column) {
    auto value = int_column(*statement, column, step);
    if (!value) return std::unexpected(value.error());
    if (column == 0) out.sequence = *value;
    if (column == 1) out.counted = *value;
    if (column == 2) out.size = *value;
    if (column == 3) out.duplicate = *value == 1;
  }
  return std::optional<ShareRow>(out);
}

Result<std::vector<PromotedRow>> collect_promoted(StatementLease& statement, std::string_view step) {
  std::vector<PromotedRow> rows;
  for (;;) {
    auto row = next_row(statement, step);
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    PromotedRow promoted;
    auto key = int_column(statement, 0, step);
    auto counted = int_column(statement, 1, step);
    auto size = int_column(statement, 2, step);
    if (!key) return std::unexpected(key.error());
    if (!counted) return std::unexpected(counted.error());
    if (!size) return std::unexpected(size.error());
    rows.push_back(PromotedRow{*key, *counted, *size});
  }
  return rows;
}

// Books a visible (after, before) pair into the accumulator.
Result<void> book_visible(VisibleAccumulator& accumulator, const ShareSessionIdentity& identity, Pair pair,
                          std::string_view negative_step, std::string_view sum_step) {
  if (pair.first < 0 || pair.second < 0) return fail(negative_step);
  auto delta = checked_sub(pair.first, pair.second);
  auto total = delta ? checked_add(accumulator.delta, *delta) : std::nullopt;
  if (!total) return fail(sum_step);
  accumulator.delta = *total;
  accumulator.changes.push_back({identity, static_cast<std::uint64_t>(pair.first)});
  return {};
}

// Takes the names of a session's rows out of the trigram counts, before the
// rows leave the index.
Result<void> uncount_session_names(ShareConnection& connection, ShareNameCounts& counts, std::int64_t key) {
  auto statement = start(connection, kSessionNames, "unindex-session-shares", key);
  if (!statement) return std::unexpected(statement.error());
  for (;;) {
    auto row = next_row(*statement, "unindex-session-shares");
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    auto name = (*statement)->column_text(0);
    if (!name) return fail("unindex-session-shares", name.error());
    counts.remove(*name);
  }
}

Result<RemovalResult> remove_session_with_key(ShareConnection& connection, const ShareSessionIdentity& identity,
                                              std::int64_t key, VisibleAccumulator& accumulator) {
  Identity id(identity);
  auto own = query_pair(connection, kPeekOwnDuplicates, "peek-own-duplicates", id.instance, id.generation_blob);
  if (!own) return std::unexpected(own.error());
  if (*own) {
    if (auto ok = adjust_duplicate_count(connection, identity, sat_sub(0, (*own)->first),
                                         sat_sub(0, (*own)->second), accumulator);
        !ok) {
      return std::unexpected(ok.error());
    }
  }
  auto owner = read_session_owner(connection, key);
  if (!owner) return std::unexpected(owner.error());
  auto siblings = query_truth(connection, kProbeSiblings, "probe-siblings", blob_of(*owner), key);
  if (!siblings) return std::unexpected(siblings.error());
  if (*siblings) {
    std::vector<PromotedRow> promoted;
    {
      auto statement = start(connection, kPromoteAll, "promote-all", key, blob_of(*owner));
      if (!statement) return std::unexpected(statement.error());
      auto rows = collect_promoted(*statement, "promote-all");
      if (!rows) return std::unexpected(rows.error());
      promoted = std::move(*rows);
    }
    if (auto ok = apply_promoted_rows(connection, promoted, accumulator); !ok) return std::unexpected(ok.error());
  }
  auto sums = query_pair(connection, kCountRemoveAll, "peek-remove-all", key);
  if (!sums) return std::unexpected(sums.error());
  if (!*sums) return fail("peek-remove-all");
  if (auto* counts = connection.name_counts()) {
    if (auto ok = uncount_session_names(connection, *counts, key); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = execute(connection, kUnindexSessionShares, "unindex-session-shares", key); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = execute(connection, protocol::get_share_schema_catalogue().delete_session_shares, "remove-all", key);
      !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = execute(connection, kRemoveSessionKey, "remove-session-key", key); !ok) {
    return std::unexpected(ok.error());
  }
  return RemovalResult{(*sums)->first, (*sums)->second};
}

// ------------------------------------------------------------ request kinds

Result<ApplyOutcome> apply_read_totals(ShareConnection& connection, ReadTotalsRequest& request) {
  Identity id(request.identity);
  auto totals = query_pair(connection, kReadShareTotals, "read-share-totals", id.instance, id.generation_blob);
  if (!totals) return std::unexpected(totals.error());
  if (!*totals) return fail("read-share-totals");
  if ((*totals)->first < 0 || (*totals)->second < 0) return fail("negative-share-totals");
  if (request.result) {
    request.result->put(ShareTotals{static_cast<std::uint64_t>((*totals)->first),
                                    static_cast<std::uint64_t>((*totals)->second)});
  }
  return ApplyOutcome{};
}

Result<ApplyOutcome> apply_attach_roots(ShareConnection& connection, AttachRootsRequest& request) {
  auto key = select_session_key(connection, request.identity);
  if (!key) return std::unexpected(key.error());
  std::vector<std::uint8_t> codes;
  codes.reserve(request.items.size());
  for (const AttachItem& item : request.items) {
    if (!*key) {
      codes.push_back(1);
      continue;
    }
    auto row = probe_share(connection, **key, filename_hash(item.filename), item.filename, "probe-attach");
    if (!row) return std::unexpected(row.error());
    if (!*row) {
      codes.push_back(1);
    } else if ((*row)->size < 0 || (*row)->size != item.expected_size) {
      codes.push_back(2);
    } else {
      if (auto ok = execute(connection, kAttachRoot, "attach-root", (*row)->sequence, blob_of(item.root)); !ok) {
        return std::unexpected(ok.error());
      }
      codes.push_back(0);
    }
  }
  if (request.result) request.result->put(std::move(codes));
  return ApplyOutcome{};
}

Result<ApplyOutcome> apply_pick_root(ShareConnection& connection, PickRootRequest& request) {
  std::optional<PickedRoot> picked;
  auto key = select_session_key(connection, request.identity);
  if (!key) return std::unexpected(key.error());
  if (*key) {
    auto count = start(connection, kCountRooted, "count-rooted", **key);
    if (!count) return std::unexpected(count.error());
    auto row = next_row(*count, "count-rooted");
    if (!row) return std::unexpected(row.error());
    if (!*row) return fail("count-rooted");
    auto n = int_column(*count, 0, "count-rooted");
    if (!n) return std::unexpected(n.error());
    if (*n > 0) {
      const auto offset = static_cast<std::int64_t>(request.seed % static_cast<std::uint64_t>(*n));
      auto pick = start(connection, kPickRoot, "pick-root", **key, offset);
      if (!pick) return std::unexpected(pick.error());
      auto found = next_row(*pick, "pick-root");
      if (!found) return std::unexpected(found.error());
      if (!*found) return fail("pick-root");
      auto root = (*pick)->column_blob(0);
      if (!root || root->size() != 32) return fail("convert-root");
      auto size = int_column(*pick, 1, "pick-root");
      if (!size) return std::unexpected(size.error());
      if (*size < 0) return fail("convert-root-size");
      PickedRoot value;
      std::copy(root->begin(), root->end(), value.root.begin());
      value.size = static_cast<std::uint64_t>(*size);
      picked = value;
    }
  }
  if (request.result) request.result->put(picked);
  return ApplyOutcome{};
}

Result<ApplyOutcome> apply_remove_root(ShareConnection& connection, RemoveRootRequest& request) {
  auto key = select_session_key(connection, request.identity);
  if (!key) return std::unexpected(key.error());
  std::uint64_t cleared = 0;
  const bool failed_proof = request.result_code >= 1 && request.result_code <= 3;
  if (*key && failed_proof) {
    if (auto ok = execute(connection, kRemoveRoot, "remove-root", **key, blob_of(request.root)); !ok) {
      return std::unexpected(ok.error());
    }
    cleared = static_cast<std::uint64_t>(connection.db().changes());
  }
  if (request.result) request.result->put(cleared);
  return ApplyOutcome{};
}

Result<ApplyOutcome> apply_remove_session(ShareConnection& connection, RemoveSessionRequest& request) {
  VisibleAccumulator accumulator;
  auto key = select_session_key(connection, request.identity);
  if (!key) return std::unexpected(key.error());
  if (*key) {
    if (auto removed = remove_session_with_key(connection, request.identity, **key, accumulator); !removed) {
      return std::unexpected(removed.error());
    }
  }
  Identity id(request.identity);
  auto taken = query_pair(connection, kTakeShareCount, "take-share-count", id.instance, id.generation_blob);
  if (!taken) return std::unexpected(taken.error());
  const std::int64_t files = *taken ? (*taken)->first : 0;
  const std::int64_t visible = *taken ? (*taken)->second : 0;
  ApplyOutcome outcome;
  if (*taken || *key) outcome.removed_owner = request.owner ? request.owner : make_owner_key({});
  outcome.changed_session = request.identity;
  outcome.counted_delta = sat_sub(0, files);
  auto delta = checked_sub(accumulator.delta, visible);
  if (!delta) return fail("sum-count-delta");
  outcome.visible_delta = *delta;
  outcome.visible_changes = std::move(accumulator.changes);
  outcome.visible_changes.push_back({request.identity, std::nullopt});
  return outcome;
}

enum class MemoState : std::uint8_t { Visible, Duplicate, Absent };
struct MemoEntry {
  std::int64_t counted = 0;
  std::int64_t size = 0;
  MemoState state = MemoState::Absent;
};

// One spool's admission: what each name of the session holds as the spool
// is walked, and the running deltas of its files, visible files and bytes.
struct SpoolAdmission {
  ShareConnection& connection;
  const ApplyInputs& inputs;
  std::string_view owner;
  std::optional<std::int64_t> key{};
  // The owner has other sessions: a name one of them shares is a duplicate.
  bool siblings = false;
  // The owner's visible files and the server's counted files before the spool.
  std::uint64_t owner_visible = 0;
  std::uint64_t server_total = 0;
  std::int64_t files_delta = 0;
  std::int64_t visible_delta = 0;
  std::int64_t bytes_delta = 0;
  std::map<std::string, MemoEntry, std::less<>> memo{};
  bool removed_all = false;
  std::optional<Pair> remove_all_sums{};
  std::int64_t remove_all_visible = 0;

  // The session's key (made when the per-user cap needs one), whether the
  // owner has siblings, and the totals the caps are checked against.
  Result<void> read_totals(const ShareSessionIdentity& identity, const Identity& id) {
    std::uint64_t committed = 0;
    if (inputs.committed_session_counts) {
      if (auto it = inputs.committed_session_counts->find(identity); it != inputs.committed_session_counts->end()) {
        committed = it->second;
      }
    }
    std::int64_t round_delta = 0;
    if (inputs.round_session_deltas) {
      if (auto it = inputs.round_session_deltas->find(identity); it != inputs.round_session_deltas->end()) {
        round_delta = it->second;
      }
    }
    auto own_total = checked_move(committed, round_delta);
    if (!own_total) return fail("apply-share-count-delta", Class::Commit);
    server_total = clamp_add(inputs.committed_counted_total, inputs.round_counted_delta);

    auto selected = select_session_key(connection, identity);
    if (!selected) return std::unexpected(selected.error());
    key = *selected;
    if (!inputs.limits.per_user_cap) return {};
    if (!key) {
      auto created = insert_session_key(connection, identity, owner);
      if (!created) return std::unexpected(created.error());
      key = *created;
    }
    auto probed = probe_owner_siblings(connection, owner, key);
    if (!probed) return std::unexpected(probed.error());
    siblings = *probed;
    auto counts = query_pair(connection, kUserVisibleCount, "user-visible-count", id.instance, id.generation_blob,
                             blob_of(owner));
    if (!counts) return std::unexpected(counts.error());
    if (!*counts) return fail("user-visible-count");
    owner_visible = clamp_add(*own_total, sat_sub((*counts)->second, (*counts)->first));
    return {};
  }

  Result<MemoEntry> current_state(const std::string& name, std::int64_t hash) {
    if (auto it = memo.find(name); it != memo.end()) return it->second;
    if (removed_all || !key) return MemoEntry{};
    auto row = probe_share(connection, *key, hash, name, "probe-spool-share");
    if (!row) return std::unexpected(row.error());
    if (!*row) return MemoEntry{};
    return MemoEntry{(*row)->counted, (*row)->size, (*row)->duplicate ? MemoState::Duplicate : MemoState::Visible};
  }

  // Every share of the session goes; the stored sums are read once.
  Result<void> remove_all() {
    if (!remove_all_sums) {
      Pair sums;
      if (key) {
        auto counted = query_pair(connection, kCountRemoveAll, "count-remove-all", *key);
        if (!counted) return std::unexpected(counted.error());
        if (!*counted) return fail("count-remove-all");
        sums = **counted;
        remove_all_visible = sums.first;
        if (siblings) {
          auto visible = start(connection, kCountRemoveAllVisible, "count-remove-all-visible", *key, blob_of(owner));
          if (!visible) return std::unexpected(visible.error());
          auto row = next_row(*visible, "count-remove-all-visible");
          if (!row) return std::unexpected(row.error());
          if (!*row) return fail("count-remove-all-visible");
          auto n = int_column(*visible, 0, "count-remove-all-visible");
          if (!n) return std::unexpected(n.error());
          remove_all_visible = *n;
        }
      }
      remove_all_sums = sums;
    }
    memo.clear();
    files_delta = sat_sub(0, remove_all_sums->first);
    bytes_delta = sat_sub(0, remove_all_sums->second);
    visible_delta = sat_sub(0, remove_all_visible);
    removed_all = true;
    return {};
  }

  // One name goes; a sibling's duplicate of it becomes visible in its place.
  Result<void> remove(const SpoolRemove& entry) {
    const std::int64_t hash = filename_hash(entry.filename);
    auto state = current_state(entry.filename, hash);
    if (!state) return std::unexpected(state.error());
    if (state->state != MemoState::Absent) {
      files_delta = sat_sub(files_delta, state->counted);
      bytes_delta = sat_sub(bytes_delta, sat_mul(state->counted, state->size));
      if (state->state == MemoState::Duplicate) {
        // a duplicate was never visible
      } else if (siblings && state->counted == 1) {
        auto promoted = query_truth(connection, kProbeSiblingDuplicate, "probe-sibling-duplicate", blob_of(owner),
                                    key.value_or(0), hash, std::string_view(entry.filename));
        if (!promoted) return std::unexpected(promoted.error());
        if (!*promoted) visible_delta = sat_sub(visible_delta, 1);
      } else {
        visible_delta = sat_sub(visible_delta, state->counted);
      }
    }
    memo[entry.filename] = MemoEntry{};
    return {};
  }

  // One name is added or replaced: a new visible name unless a sibling
  // shares it (a duplicate) or a cap refuses it (`outcome` lists it).
  Result<void> add(SpoolAdd& entry, ApplyOutcome& outcome) {
    if (entry.size < 0) return fail("convert-share-size");
    const std::int64_t counted = entry.counted ? 1 : 0;
    const std::int64_t hash = filename_hash(entry.filename);
    auto state = current_state(entry.filename, hash);
    if (!state) return std::unexpected(state.error());
    entry.rejected = false;
    if (state->state != MemoState::Absent) {
      memo[entry.filename] = MemoEntry{counted, entry.size, state->state};
      files_delta = sat_add(files_delta, counted - state->counted);
      if (state->state != MemoState::Duplicate) visible_delta = sat_add(visible_delta, counted - state->counted);
      bytes_delta = sat_add(bytes_delta, sat_sub(sat_mul(counted, entry.size), sat_mul(state->counted, state->size)));
      return {};
    }
    if (siblings) {
      auto held = query_truth(connection, kProbeSibling, "probe-sibling-limit", blob_of(owner), key.value_or(0), hash,
                              std::string_view(entry.filename));
      if (!held) return std::unexpected(held.error());
      if (*held) {
        memo[entry.filename] = MemoEntry{counted, entry.size, MemoState::Duplicate};
        files_delta = sat_add(files_delta, counted);
        bytes_delta = sat_add(bytes_delta, sat_mul(counted, entry.size));
        return {};
      }
    }
    std::optional<ShareRejectionReason> refusal;
    if (inputs.limits.per_user_cap && clamp_add(owner_visible, visible_delta) >= *inputs.limits.per_user_cap) {
      refusal = ShareRejectionReason::PerUserCap;
    } else if (inputs.limits.server_total_cap &&
               clamp_add(server_total, files_delta) >= *inputs.limits.server_total_cap) {
      refusal = ShareRejectionReason::ServerTotalCap;
    }
    if (refusal) {
      outcome.rejected.push_back({*refusal, entry.filename});
      entry.rejected = true;
      return {};
    }
    visible_delta = sat_add(visible_delta, counted);
    memo[entry.filename] = MemoEntry{counted, entry.size, MemoState::Visible};
    files_delta = sat_add(files_delta, counted);
    bytes_delta = sat_add(bytes_delta, sat_mul(counted, entry.size));
    return {};
  }

  // The session's stored count takes the deltas; the outcome the visible
  // change that follows.
  Result<void> book_counts(const ShareSessionIdentity& identity, const Identity& id, ApplyOutcome& outcome) {
    if (files_delta == 0 && bytes_delta == 0) return {};
    const std::int64_t now = share_now_ms();
    auto pair = query_pair(connection, kAddShareCount, "add-share-count", id.instance, id.generation_blob,
                           files_delta, bytes_delta, now);
    if (!pair) return std::unexpected(pair.error());
    if (!*pair) {
      pair = query_pair(connection, kInsertShareCount, "insert-share-count", id.instance, id.generation_blob,
                        files_delta, bytes_delta, now);
      if (!pair) return std::unexpected(pair.error());
      if (!*pair) return fail("insert-share-count");
    }
    VisibleAccumulator accumulator;
    if (auto ok = book_visible(accumulator, identity, **pair, "negative-share-count", "sum-count-delta"); !ok) {
      return std::unexpected(ok.error());
    }
    outcome.visible_delta = accumulator.delta;
    outcome.visible_changes = std::move(accumulator.changes);
    return {};
  }
};

Result<ApplyOutcome> apply_admit_spool(ShareConnection& connection, AdmitSpoolRequest& request,
                                       const ApplyInputs& inputs) {
  const ShareSessionIdentity& identity = request.identity;
  const std::string_view owner = request.owner ? std::string_view(*request.owner) : std::string_view();
  Identity id(identity);
  SpoolAdmission admission{connection, inputs, owner};
  if (auto read = admission.read_totals(identity, id); !read) return std::unexpected(read.error());

  ApplyOutcome outcome;
  for (SpoolEntry& entry : *request.entries) {
    Result<void> applied;
    if (std::holds_alternative<SpoolRemoveAll>(entry)) {
      applied = admission.remove_all();
    } else if (auto* remove = std::get_if<SpoolRemove>(&entry)) {
      applied = admission.remove(*remove);
    } else {
      applied = admission.add(std::get<SpoolAdd>(entry), outcome);
    }
    if (!applied) return std::unexpected(applied.error());
  }

  outcome.changed_session = identity;
  outcome.counted_delta = admission.files_delta;
  if (auto booked = admission.book_counts(identity, id, outcome); !booked) return std::unexpected(booked.error());
  return outcome;
}

Result<ApplyOutcome> apply_write_spool(ShareConnection& connection, WriteSpoolRequest& request) {
  const ShareSessionIdentity& identity = request.identity;
  const std::string_view owner = request.owner ? std::string_view(*request.owner) : std::string_view();
  auto key_result = select_session_key(connection, identity);
  if (!key_result) return std::unexpected(key_result.error());
  std::optional<std::int64_t> key = *key_result;
  auto siblings = probe_owner_siblings(connection, owner, key);
  if (!siblings) return std::unexpected(siblings.error());
  VisibleAccumulator accumulator;

  auto& entries = *request.entries;
  const std::size_t end = std::min(request.end, entries.size());
  for (std::size_t i = request.start; i < end; ++i) {
    SpoolEntry& entry = entries[i];
    if (auto* add = std::get_if<SpoolAdd>(&entry)) {
      if (add->rejected) continue;
      const std::int64_t hash = filename_hash(add->filename);
      std::optional<ShareRow> existing;
      if (key) {
        auto row = probe_share(connection, *key, hash, add->filename, "probe-share-key");
        if (!row) return std::unexpected(row.error());
        existing = *row;
      }
      if (add->size < 0) return fail("convert-share-size");
      const MediaColumns media = media_columns(add->media);
      const std::int64_t counted = add->counted ? 1 : 0;
      if (existing) {
        if (auto ok = execute(connection, kUpdateShare, "update-share", existing->sequence, add->size,
                              media.media_class, media.bitrate, media.frequency, media.duration, counted);
            !ok) {
          return std::unexpected(ok.error());
        }
        if (existing->duplicate) {
          if (auto ok = adjust_duplicate_count(
                  connection, identity, counted - existing->counted,
                  sat_sub(sat_mul(counted, add->size), sat_mul(existing->counted, existing->size)), accumulator);
              !ok) {
            return std::unexpected(ok.error());
          }
        }
        continue;
      }
      if (!key) {
        auto created = insert_session_key(connection, identity, owner);
        if (!created) return std::unexpected(created.error());
        key = *created;
      }
      if (auto ok = execute(connection, protocol::get_share_schema_catalogue().insert_share, "insert-share", *key,
                            hash, std::string_view(add->filename), add->size, media.media_class, media.bitrate,
                            media.frequency, media.duration, counted);
          !ok) {
        return std::unexpected(ok.error());
      }
      const std::int64_t sequence = connection.db().last_insert_rowid();
      if (auto ok = execute(connection, kIndexShareName, "index-share-name", sequence, std::string_view(add->filename));
          !ok) {
        return std::unexpected(ok.error());
      }
      if (auto* counts = connection.name_counts()) counts->add(add->filename);
      if (*siblings) {
        auto held = query_truth(connection, kProbeSibling, "probe-sibling", blob_of(owner), *key, hash,
                                std::string_view(add->filename));
        if (!held) return std::unexpected(held.error());
        if (*held) {
          if (auto ok = execute(connection, kMarkDuplicate, "mark-duplicate", sequence); !ok) {
            return std::unexpected(ok.error());
          }
          if (counted == 1) {
            if (auto ok = adjust_duplicate_count(connection, identity, 1, add->size, accumulator); !ok) {
              return std::unexpected(ok.error());
            }
          }
        }
      }
      continue;
    }
    if (auto* remove = std::get_if<SpoolRemove>(&entry)) {
      if (!key) continue;
      const std::int64_t hash = filename_hash(remove->filename);
      auto row = probe_share(connection, *key, hash, remove->filename, "peek-remove-one");
      if (!row) return std::unexpected(row.error());
      if (!*row) continue;
      const ShareRow found = **row;
      if (found.duplicate) {
        if (auto ok = adjust_duplicate_count(connection, identity, sat_sub(0, found.counted),
                                             sat_sub(0, sat_mul(found.counted, found.size)), accumulator);
            !ok) {
          return std::unexpected(ok.error());
        }
      } else if (*siblings) {
        auto session_owner = read_session_owner(connection, *key);
        if (!session_owner) return std::unexpected(session_owner.error());
        std::vector<PromotedRow> promoted;
        {
          auto statement = start(connection, kPromoteOne, "promote-one", blob_of(*session_owner), *key, hash,
                                 std::string_view(remove->filename));
          if (!statement) return std::unexpected(statement.error());
          auto rows = collect_promoted(*statement, "promote-one");
          if (!rows) return std::unexpected(rows.error());
          promoted = std::move(*rows);
        }
        if (auto ok = apply_promoted_rows(connection, promoted, accumulator); !ok) return std::unexpected(ok.error());
      }
      if (auto ok = execute(connection, kUnindexShare, "unindex-share", found.sequence); !ok) {
        return std::unexpected(ok.error());
      }
      if (auto* counts = connection.name_counts()) counts->remove(remove->filename);
      if (auto ok = execute(connection, protocol::get_share_schema_catalogue().delete_share_by_sequence, "remove-one",
                            found.sequence);
          !ok) {
        return std::unexpected(ok.error());
      }
      continue;
    }
    // RemoveAll: the session's rows go; its count row stays (admission
    // already brought its totals down).
    if (key) {
      if (auto removed = remove_session_shares(connection, identity, accumulator); !removed) {
        return std::unexpected(removed.error());
      }
      key.reset();
    }
  }
  ApplyOutcome outcome;
  outcome.visible_changes = std::move(accumulator.changes);
  outcome.visible_delta = accumulator.delta;
  return outcome;
}

}  // namespace

std::int64_t filename_hash(std::string_view filename) {
  return static_cast<std::int64_t>(protocol::hash_fnv1a64(filename));
}

std::int64_t share_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

Result<std::optional<std::int64_t>> select_session_key(ShareConnection& connection,
                                                       const ShareSessionIdentity& identity) {
  Identity id(identity);
  auto statement = start(connection, kSelectSessionKey, "select-session-key", id.instance, id.generation_blob);
  if (!statement) return std::unexpected(statement.error());
  auto row = next_row(*statement, "select-session-key");
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::int64_t>();
  auto key = int_column(*statement, 0, "select-session-key");
  if (!key) return std::unexpected(key.error());
  return std::optional<std::int64_t>(*key);
}

Result<RemovalResult> remove_session_shares(ShareConnection& connection, const ShareSessionIdentity& identity,
                                            VisibleAccumulator& accumulator) {
  auto key = select_session_key(connection, identity);
  if (!key) return std::unexpected(key.error());
  if (!*key) return RemovalResult{};
  return remove_session_with_key(connection, identity, **key, accumulator);
}

Result<void> adjust_duplicate_count(ShareConnection& connection, const ShareSessionIdentity& identity,
                                    std::int64_t files_delta, std::int64_t bytes_delta,
                                    VisibleAccumulator& accumulator) {
  if (files_delta == 0 && bytes_delta == 0) return {};
  Identity id(identity);
  auto pair = query_pair(connection, kAdjustDuplicateCount, "adjust-duplicate-count", id.instance, id.generation_blob,
                         files_delta, bytes_delta);
  if (!pair) return std::unexpected(pair.error());
  if (!*pair) {
    if (files_delta < 0 || bytes_delta < 0) return fail("missing-duplicate-count");
    pair = query_pair(connection, kInsertDuplicateCount, "insert-duplicate-count", id.instance, id.generation_blob,
                      files_delta, bytes_delta, share_now_ms());
    if (!pair) return std::unexpected(pair.error());
    if (!*pair) return fail("insert-duplicate-count");
  }
  return book_visible(accumulator, identity, **pair, "negative-duplicate-count", "sum-duplicate-delta");
}

Result<void> apply_promoted_rows(ShareConnection& connection, const std::vector<PromotedRow>& rows,
                                 VisibleAccumulator& accumulator) {
  std::map<std::int64_t, Pair> groups;
  for (const PromotedRow& row : rows) {
    Pair& group = groups[row.session_key];
    group.first = sat_add(group.first, row.counted);
    group.second = sat_add(group.second, sat_mul(row.counted, row.size));
  }
  for (const auto& [session_key, sums] : groups) {
    auto statement = start(connection, kPromotedSession, "promoted-session", session_key);
    if (!statement) return std::unexpected(statement.error());
    auto row = next_row(*statement, "promoted-session");
    if (!row) return std::unexpected(row.error());
    if (!*row) return fail("promoted-session");
    auto instance_blob = (*statement)->column_blob(0);
    if (!instance_blob) return fail("promoted-session", instance_blob.error());
    auto generation_blob = (*statement)->column_blob(1);
    if (!generation_blob) return fail("promoted-session", generation_blob.error());
    auto instance = instance_from_bytes(*instance_blob);
    if (!instance) return fail("promoted-session-id");
    auto generation = generation_from_bytes(*generation_blob);
    if (!generation) return fail("promoted-session-generation");
    const ShareSessionIdentity promoted{*instance, *generation};
    if (auto ok = adjust_duplicate_count(connection, promoted, sat_sub(0, sums.first), sat_sub(0, sums.second),
                                         accumulator);
        !ok) {
      return ok;
    }
  }
  return {};
}

Result<std::string> read_session_owner(ShareConnection& connection, std::int64_t session_key) {
  auto statement = start(connection, kSessionOwner, "session-owner", session_key);
  if (!statement) return std::unexpected(statement.error());
  auto row = next_row(*statement, "session-owner");
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail("session-owner");
  auto owner = (*statement)->column_blob(0);
  if (!owner) return fail("session-owner", owner.error());
  return std::string(owner->begin(), owner->end());
}

Result<bool> probe_owner_siblings(ShareConnection& connection, std::string_view owner_key,
                                  std::optional<std::int64_t> session_key) {
  return query_truth(connection, kProbeSiblings, "probe-siblings", blob_of(owner_key), session_key.value_or(0));
}

Result<std::int64_t> insert_session_key(ShareConnection& connection, const ShareSessionIdentity& identity,
                                        std::string_view owner_key) {
  Identity id(identity);
  auto statement =
      start(connection, kInsertSessionKey, "insert-session-key", id.instance, id.generation_blob, blob_of(owner_key));
  if (!statement) return std::unexpected(statement.error());
  auto row = next_row(*statement, "insert-session-key");
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail("insert-session-key");
  auto key = int_column(*statement, 0, "insert-session-key");
  if (!key) return std::unexpected(key.error());
  if (auto rest = (*statement)->run(); !rest) return fail("insert-session-key", rest.error());
  return *key;
}

Result<ApplyOutcome> apply_writer_request(ShareConnection& connection, ShareWriterBody& body,
                                          const ApplyInputs& inputs) {
  struct Visitor {
    ShareConnection& connection;
    const ApplyInputs& inputs;
    Result<ApplyOutcome> operator()(AttachRootsRequest& r) { return apply_attach_roots(connection, r); }
    Result<ApplyOutcome> operator()(PickRootRequest& r) { return apply_pick_root(connection, r); }
    Result<ApplyOutcome> operator()(RemoveRootRequest& r) { return apply_remove_root(connection, r); }
    Result<ApplyOutcome> operator()(ShutdownRequest&) { return fail("shutdown-in-batch"); }
    Result<ApplyOutcome> operator()(RemoveSessionRequest& r) { return apply_remove_session(connection, r); }
    Result<ApplyOutcome> operator()(AdmitSpoolRequest& r) { return apply_admit_spool(connection, r, inputs); }
    Result<ApplyOutcome> operator()(WriteSpoolRequest& r) { return apply_write_spool(connection, r); }
    Result<ApplyOutcome> operator()(ReadTotalsRequest& r) { return apply_read_totals(connection, r); }
  };
  return std::visit(Visitor{connection, inputs}, body);
}

const ShareSessionIdentity* request_identity(const ShareWriterBody& body) {
  return std::visit(
      [](const auto& request) -> const ShareSessionIdentity* {
        if constexpr (requires { request.identity; }) {
          return &request.identity;
        } else {
          return nullptr;
        }
      },
      body);
}

}  // namespace brellix::shares
