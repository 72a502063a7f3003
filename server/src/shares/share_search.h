// Searching the share store: the canonical keywords of a FILENAME CONTAINS or
// FILENAME EXCLUDES text, the search terms, and one page of a search as one
// SQL statement over `shares.sqlite` with keyword (LIKE, with katakana and
// full-width variants), media-class and comparison conditions, bounded by a
// watermark and paged by key.
// Keyword extraction is pure; search_shares blocks and runs on the blocking
// pool with a pooled reader of its own, any number side by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/search_query.h"
#include "protocol/shared_bytes.h"
#include "shares/share_error.h"
#include "shares/share_identity.h"
#include "shares/share_store.h"

namespace brellix::shares {

class ShareNameCounts;

// The numbers are those of the parsed request.
enum class SearchTermKind : std::uint8_t {
  FilenameContains = 0,
  FilenameExcludes = 1,
  MaxResults = 2,
  Type = 3,
  LineSpeed = 4,
  Bitrate = 5,
  Frequency = 6,
  Size = 7,
  Duration = 8,
  Local = 9,
  ShowSoftware = 10,
  ShowQueue = 11,
  WmaFile = 12,
  WmaMarker = 13,
};

// 0 none, 1 at least (">="), 2 equal ("="), 3 at most ("<=").
enum class SearchComparator : std::uint8_t { None = 0, AtLeast = 1, Equal = 2, AtMost = 3 };

struct ShareSearchTerm {
  SearchTermKind kind = SearchTermKind::FilenameContains;
  SearchComparator comparator = SearchComparator::None;
  std::uint64_t number = 0;
  std::string text;
  friend bool operator==(const ShareSearchTerm&, const ShareSearchTerm&) = default;
};

// One term of a parsed request, unchanged.
ShareSearchTerm search_term_of(const protocol::SearchClause& clause);

// The media_class column: 0 mp3, 1 audio, 2 video, 3 image, 4 text,
// 5 application, 6 cd, 7 other.
enum class MediaClass : std::uint8_t { Mp3 = 0, Audio, Video, Image, Text, Application, Cd, Other };

struct ShareSearchRow {
  std::uint64_t created_sequence = 0;
  ShareSessionIdentity session;
  // Shared by every copy of the row: the name mirror's row and each page
  // read from it hold the same bytes.
  protocol::SharedBytes filename;
  std::uint64_t size = 0;
  std::int64_t media_class = 0;
  std::optional<std::uint32_t> bitrate;
  std::optional<std::uint32_t> frequency;
  std::optional<std::uint32_t> duration;
  std::optional<ShareRoot> root;
  friend bool operator==(const ShareSearchRow&, const ShareSearchRow&) = default;
};

struct ShareSearchPage {
  std::vector<ShareSearchRow> rows;
  std::optional<std::uint64_t> next_cursor;  // the last row's sequence; none for an empty page
};

struct SearchTermSummary {
  std::optional<std::uint32_t> max_results;
  std::vector<std::string> include_texts;
  std::vector<std::string> exclude_texts;
  bool show_queue = false;
  bool show_software = false;
};
SearchTermSummary summarize_search_terms(const std::vector<ShareSearchTerm>& terms);

// The most keywords one search takes; the text beyond them is ignored, as an
// empty keyword is. Each keyword costs a LIKE condition per variant on every
// row, so this bounds what one request can make the share store do.
inline constexpr std::size_t kMaxSearchKeywords = 64;

// The distinct canonical keywords of a text, in order of first appearance
// (possibly none), at most `max_keywords` of them: the text after the last
// one taken is not read. Storage errors of class Transaction with the steps
// "encode-search-keywords", "canonicalize-share-keyword" and
// "decode-search-keyword"; they leave the store's health alone.
std::expected<std::vector<std::string>, ShareStoreError> encode_search_keywords(
    std::string_view text, std::size_t max_keywords = kMaxSearchKeywords);

// Every FILENAME CONTAINS and FILENAME EXCLUDES term replaced by one term
// per keyword, a keyword repeated under the same kind only once, and at
// most kMaxSearchKeywords keyword terms in all (later ones are dropped); the
// other terms unchanged, in order.
std::expected<std::vector<ShareSearchTerm>, ShareStoreError> expand_keyword_terms(
    const std::vector<ShareSearchTerm>& terms);

// SQL parameters: integers, texts and blobs, numbered from 1 by position.
struct SqlBlob {
  std::string bytes;
  friend bool operator==(const SqlBlob&, const SqlBlob&) = default;
};
using SqlParameter = std::variant<std::int64_t, std::string, SqlBlob>;
using SqlParameters = std::vector<SqlParameter>;

// The pieces of the statement (exposed for tests).
void build_share_search_sql(std::string& sql, SqlParameters& parameters, std::string_view keyword, bool negated);
void append_wma_marker_clause(std::string& sql, SqlParameters& parameters, bool exclude_marked);
std::expected<void, ShareStoreError> append_search_comparison(std::string& sql, SqlParameters& parameters,
                                                              std::string_view column, SearchComparator comparator,
                                                              std::uint64_t value);
std::string escape_like_pattern(std::string_view text);
std::string fold_halfwidth_katakana(std::string_view text);
std::string split_fullwidth_katakana(std::string_view text);

// The trigram index expression that every filename holding the keyword
// (under any of its LIKE candidates) matches: per candidate, the trigrams
// that cover it, all required; the candidates joined by OR. None when a
// candidate is shorter than three characters, or holds a NUL or bytes that
// are not UTF-8: the index could then miss names that the LIKE conditions
// accept.
// With complete trigram counts, each candidate asks for its rarest trigrams
// instead (a subset of its trigrams, so still every name it is in), and
// candidates that then ask the same are asked once.
std::optional<std::string> share_name_match(std::string_view keyword, const ShareNameCounts* counts = nullptr);

// How a page finds its rows. `NameIndex` walks the filenames whose trigrams
// match the FILENAME CONTAINS keywords it can serve, in sequence order, and
// tests each with the same conditions as `Scan`, which walks every row in
// sequence order; both give the same rows in the same order. Without such a
// keyword `NameIndex` is `Scan`. A page under `NameIndex` comes from the
// store's mirror when the mirror answers the search (read_mirrored_page).
enum class SearchPlan : std::uint8_t { NameIndex, Scan };

// The statement and parameters of one page, without running it.
struct SearchStatement {
  std::string sql;
  SqlParameters parameters;
  SearchPlan plan = SearchPlan::Scan;  // the plan the statement follows
};
std::expected<SearchStatement, ShareStoreError> build_search_statement(std::string_view owner_key,
                                                                       const std::vector<ShareSearchTerm>& terms,
                                                                       std::uint64_t cursor, std::uint64_t watermark,
                                                                       std::uint64_t limit,
                                                                       SearchPlan plan = SearchPlan::NameIndex,
                                                                       const ShareNameCounts* counts = nullptr);

// One page: rows at or below the watermark, of owners other than the
// searcher, after the cursor, at most `limit`. A search that SQLite refuses
// for its own size (too many keywords) answers an empty page and leaves the
// store healthy; one that it refuses only through the name index is run
// again as a scan.
std::expected<ShareSearchPage, ShareStoreError> search_shares(const ShareStore& store, std::string_view owner_key,
                                                              const std::vector<ShareSearchTerm>& terms,
                                                              std::uint64_t cursor, std::uint64_t watermark,
                                                              std::uint64_t limit,
                                                              SearchPlan plan = SearchPlan::NameIndex);

// The page of `search_shares` read from the store's mirror (the same rows
// in the same order), or nothing when the mirror does not answer this
// search: it is untrusted, the store is unhealthy, or a term is not a
// FILENAME CONTAINS keyword of three to 64 ASCII letters and digits (nor
// one that adds no condition). search_shares reads the mirror first under
// SearchPlan::NameIndex. A `budgeted` read (search_shares_within) walks a
// bounded number of index entries; a page that has not filled by then is
// `over_budget` and its rows are not the whole page.
struct MirroredPage {
  ShareSearchPage page;
  bool over_budget = false;
};
std::optional<MirroredPage> read_mirrored_page(const ShareStore& store, std::string_view owner_key,
                                               const std::vector<ShareSearchTerm>& terms, std::uint64_t cursor,
                                               std::uint64_t watermark, std::uint64_t limit, bool budgeted);
// MAX(created_sequence) from the mirror; nothing when it is not trusted.
std::optional<std::uint64_t> mirrored_share_watermark(const ShareStore& store);

// Reads one row of the search statement's ten columns (also used by the
// root lookup).
std::expected<ShareSearchRow, persistence::SqliteError> read_search_row(persistence::Statement& statement);

// Binds the parameters to ?1, ?2, ... in order.
persistence::SqliteResult<void> bind_parameters(persistence::Statement& statement, const SqlParameters& parameters);

}  // namespace brellix::shares
